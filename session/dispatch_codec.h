#pragma once
// Texts the communication log writes for every received reply: the packet
// line, the hex dump and the line of a NACK/ERROR reply.

#include "link/command_frame.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

// The device's error reply (NACK or ERROR): a result byte and a u16 error code.
struct ErrorReply {
    int result = 255;         // 255 when the payload is empty
    uint16_t error_code = 0;  // 0 when the payload has fewer than 3 bytes
};
ErrorReply parse_error_reply(const QByteArray& payload);

// The known error codes; any other code is described as "未知错误 0x{code:04X}".
struct ErrorCodeName {
    uint16_t code;
    const char* description;  // UTF-8
};
extern const ErrorCodeName ERROR_CODE_NAMES[1];
QString error_code_description(uint16_t code);

// "[NACK] result={result}, error=0x{error_code:04X}: {error_desc}"
QString nack_line(const QByteArray& payload);

// "RX Data ({n} bytes): {hex}" with at most the first 128 bytes in upper case.
constexpr int RX_DUMP_MAX_BYTES = 128;
QString rx_dump_line(const QByteArray& payload);

// A received frame whose CRC-16 does not match its bytes (it is handled all
// the same): "CRC mismatch in {cmd_name}: received 0x{checksum:04X}, computed
// 0x{crc:04X}; frame ({n} bytes): {hex}", the whole frame as received, at most
// its first RX_DUMP_MAX_BYTES bytes.
QString crc_mismatch_line(const QString& cmd_name, const QByteArray& payload, const PacketInfo& info);

// "← {cmd_name} (seq={sequence}, len={length})", the part after the time stamp.
QString packet_line(const QString& cmd_name, const PacketInfo& info);
