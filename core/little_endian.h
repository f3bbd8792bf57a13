#pragma once
// Little-endian integers, the byte order of every wire format of the device.
// The readers here are unchecked: for callers that have tested the length
// themselves (ByteReader checks every read).

#include <QByteArray>
#include <cstdint>

inline uint16_t le16(const char* p)
{
    return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8));
}
inline uint32_t le32(const char* p)
{
    return uint32_t(uint8_t(p[0])) | (uint32_t(uint8_t(p[1])) << 8) | (uint32_t(uint8_t(p[2])) << 16) |
           (uint32_t(uint8_t(p[3])) << 24);
}

inline void put_u8(QByteArray& out, uint8_t v)
{
    out.append(char(v));
}
inline void put_u16(QByteArray& out, uint16_t v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}
inline void put_u32(QByteArray& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}
