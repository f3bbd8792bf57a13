#pragma once
// Small builders for version and product payloads.

#include <QByteArray>
#include <cstdint>

// A 16-byte version record; `type` fills bytes 12-15 little-endian.
inline QByteArray version_record(int major, int minor, int patch, int build, uint32_t date = 0, uint32_t hash = 0,
                                 uint32_t type = 0)
{
    QByteArray r;
    r.append(char(major)).append(char(minor)).append(char(patch)).append(char(build));
    for (uint32_t v : {date, hash, type})
        for (int i = 0; i < 4; ++i)
            r.append(char((v >> (8 * i)) & 0xFF));
    return r;
}

// A fixed-width text field: the bytes, then NUL padding to `width`.
inline QByteArray text_field(const QByteArray& text, int width)
{
    return text + QByteArray(width - text.size(), '\0');
}
