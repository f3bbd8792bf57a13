/*
 * Computes both checksums one byte at a time from tables built at compile time, where each entry
 * holds the result of eight single-bit steps for one byte value.
 */
#include "core/crc.h"

#include <array>

namespace {
constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t v = uint16_t(i);
        // Reflected form: bits leave at the low end, so the polynomial is applied when bit 0 was
        // set.
        for (int b = 0; b < 8; ++b)
            v = (v & 1) ? uint16_t((v >> 1) ^ 0xA001) : uint16_t(v >> 1);
        t[size_t(i)] = v;
    }
    return t;
}
constexpr std::array<uint16_t, 256> CRC16_TABLE = make_crc16_table();

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> CRC32_TABLE = make_crc32_table();
}  // namespace

uint16_t crc16_modbus(const char* data, size_t len)
{
    uint16_t crc = 0xFFFF;
    // The low byte of crc and the data byte pick the entry; the high byte moves down. Empty input
    // returns 0xFFFF.
    for (size_t i = 0; i < len; ++i)
        crc = uint16_t((crc >> 8) ^ CRC16_TABLE[(crc ^ uint8_t(data[i])) & 0xFF]);
    return crc;
}

uint32_t crc32_ieee(const char* data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        crc = CRC32_TABLE[(crc ^ uint8_t(data[i])) & 0xFF] ^ (crc >> 8);
    // The inversion makes the checksum of empty input 0.
    return crc ^ 0xFFFFFFFFu;
}
