#include "link/command_frame.h"

#include "core/bytes.h"

#include <array>
#include <stdexcept>
#include <string>

namespace {
std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t v = uint16_t(i);
        for (int b = 0; b < 8; ++b)
            v = (v & 1) ? uint16_t((v >> 1) ^ 0xA001) : uint16_t(v >> 1);
        t[size_t(i)] = v;
    }
    return t;
}
}  // namespace

uint16_t crc16_modbus(const char* data, size_t len)
{
    static const std::array<uint16_t, 256> table = make_crc16_table();
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i)
        crc = uint16_t((crc >> 8) ^ table[(crc ^ uint8_t(data[i])) & 0xFF]);
    return crc;
}

uint32_t frame_timestamp(int64_t epoch_ms)
{
    return uint32_t(uint64_t(epoch_ms) & 0xFFFFFFFFull);
}

QByteArray build_command_frame(int cmd, const QByteArray& payload, uint32_t timestamp, uint16_t sequence)
{
    if (cmd < 0 || cmd > 255)
        throw std::invalid_argument("command code " + std::to_string(cmd) + " does not fit in one byte (0-255)");
    if (payload.size() > COMMAND_MAX_PAYLOAD)
        throw std::invalid_argument("payload of " + std::to_string(payload.size()) +
                                    " bytes exceeds the 65535-byte frame limit");
    QByteArray frame;
    frame.reserve(COMMAND_HEADER_SIZE + payload.size() + COMMAND_CRC_SIZE);
    put_u32(frame, TCP_PROTOCOL_HEADER);
    put_u8(frame, TCP_PROTOCOL_VERSION);
    put_u8(frame, uint8_t(cmd));
    put_u16(frame, uint16_t(payload.size()));
    put_u32(frame, timestamp);
    put_u16(frame, sequence);
    frame.append(payload);
    put_u16(frame, crc16_modbus(frame));
    return frame;
}

PacketInfo parse_command_header(const char* p)
{
    PacketInfo info;
    info.header = le32(p);
    info.version = uint8_t(p[4]);
    info.cmd = uint8_t(p[5]);
    info.length = le16(p + 6);
    info.timestamp = le32(p + 8);
    info.sequence = le16(p + 12);
    return info;
}
