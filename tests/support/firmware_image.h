#pragma once
// Firmware image bytes for upgrade tests: no two packets alike (the i / 256
// term shifts each 256-byte piece), so a packet sent twice, skipped or out of
// order shows in the installed image and its CRC.

#include <QByteArray>

inline QByteArray test_image(int size, int seed = 0)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 31 + i / 256 + seed) & 0xFF);
    return out;
}
