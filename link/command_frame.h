#pragma once
// The command frame of the TCP command link: a 14-byte header, the payload and
// a CRC-16/MODBUS over both.

#include "core/crc.h"  // crc16_modbus, the frame's checksum

#include <QByteArray>
#include <QMetaType>
#include <cstdint>

constexpr uint32_t TCP_PROTOCOL_HEADER = 0xAA55AA55u;
constexpr uint8_t TCP_PROTOCOL_VERSION = 1;
constexpr int COMMAND_HEADER_SIZE = 14;
constexpr int COMMAND_CRC_SIZE = 2;
constexpr int COMMAND_MAX_PAYLOAD = 65535;

// Header fields of one received command frame, as read.
struct PacketInfo {
    uint32_t header = 0;
    uint8_t version = 0;
    uint8_t cmd = 0;
    uint16_t length = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint16_t checksum = 0;
    // What the receiver found besides the fields: whether `checksum` is the
    // CRC-16 of the header and payload as received, and how many bytes that
    // were no frame it skipped to find this frame's sync word.
    bool crc_ok = true;
    uint32_t skipped_bytes = 0;
    // When the link read the frame's last bytes off the socket, on the steady
    // clock (core/clock.h, nanoseconds); 0 when not known (a frame not read
    // by the link).
    int64_t received_ns = 0;
};
Q_DECLARE_METATYPE(PacketInfo)

// Milliseconds since the epoch reduced modulo 2^32.
uint32_t frame_timestamp(int64_t epoch_ms);

// Builds header + payload + CRC. Throws std::invalid_argument when the code is
// outside 0..255 or the payload does not fit the 16-bit length field.
QByteArray build_command_frame(int cmd, const QByteArray& payload, uint32_t timestamp, uint16_t sequence);

// Decodes the six header fields from exactly COMMAND_HEADER_SIZE bytes at `p`.
PacketInfo parse_command_header(const char* p);
