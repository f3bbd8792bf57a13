/*
 * Serialises a command into wire bytes and reads a received header back; the parser's fixed
 * offsets must match the order in which the builder appends the fields.
 */
#include "link/command_frame.h"

#include "core/bytes.h"

#include <stdexcept>
#include <string>

uint32_t frame_timestamp(int64_t epoch_ms)
{
    // Wraps about every 49.7 days; -1 becomes 4294967295.
    return uint32_t(uint64_t(epoch_ms) & 0xFFFFFFFFull);
}

QByteArray build_command_frame(int cmd, const QByteArray& payload, uint32_t timestamp, uint16_t sequence)
{
    if (cmd < 0 || cmd > 255)
        throw std::invalid_argument("command code " + std::to_string(cmd) + " does not fit in one byte (0-255)");
    // Checked before the cast below, which would turn 65536 into length 0.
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
    // Computed before its own two bytes are appended, so a 3-byte payload is summed over 17 bytes
    // and yields a 19-byte frame.
    put_u16(frame, crc16_modbus(frame));
    return frame;
}

PacketInfo parse_command_header(const char* p)
{
    // The checksum stays 0 and crc_ok true until the assembler has the whole frame.
    PacketInfo info;
    info.header = le32(p);
    info.version = uint8_t(p[4]);
    info.cmd = uint8_t(p[5]);
    info.length = le16(p + 6);
    info.timestamp = le32(p + 8);
    info.sequence = le16(p + 12);
    return info;
}
