/*
 * Turns received replies into the text lines of the communication log. An error payload is first
 * parsed into an ErrorReply, whose code is then looked up for the NACK line; the other lines are
 * built straight from the payload and the header fields. Nothing is kept between calls, so their
 * order is free.
 */
#include "session/dispatch_codec.h"

#include "core/bytes.h"

const ErrorCodeName ERROR_CODE_NAMES[1] = {
    {4, "UNKNOWN_COMMAND — 未知命令"},
};

static QString hex4(uint32_t v)
{
    // Pads to four digits but does not cut: 0x1F gives "001F".
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

ErrorReply parse_error_reply(const QByteArray& payload)
{
    ErrorReply r;
    if (!payload.isEmpty())
        r.result = uint8_t(payload[0]);
    if (payload.size() >= 3)
        r.error_code = le16(payload.constData() + 1);
    return r;
}

QString error_code_description(uint16_t code)
{
    for (const ErrorCodeName& e : ERROR_CODE_NAMES) {
        if (e.code == code)
            return QString::fromUtf8(e.description);
    }
    return QStringLiteral("未知错误 0x") + hex4(code);
}

QString nack_line(const QByteArray& payload)
{
    const ErrorReply r = parse_error_reply(payload);
    // The last two texts go in with one arg() call, so a % in the description is not taken for a
    // placeholder.
    return QStringLiteral("[NACK] result=%1, error=0x%2: %3")
        .arg(r.result)
        .arg(hex4(r.error_code), error_code_description(r.error_code));
}

QString rx_dump_line(const QByteArray& payload)
{
    // The count is that of the whole payload: 200 bytes are announced as 200, though 128 are
    // dumped.
    return QStringLiteral("RX Data (%1 bytes): ").arg(payload.size()) + hex_upper(payload.left(RX_DUMP_MAX_BYTES));
}

QString crc_mismatch_line(const QString& cmd_name, const QByteArray& payload, const PacketInfo& info)
{
    // The frame as it came: its header fields were read as they stood.
    QByteArray frame;
    frame.reserve(COMMAND_HEADER_SIZE + payload.size() + COMMAND_CRC_SIZE);
    // Low byte first: put(0x1234, 2) appends 34 12.
    auto put = [&frame](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            frame.append(char((v >> (8 * i)) & 0xFF));
    };
    put(info.header, 4);
    put(info.version, 1);
    put(info.cmd, 1);
    put(info.length, 2);
    put(info.timestamp, 4);
    put(info.sequence, 2);
    frame.append(payload);
    // Taken before the received checksum is appended, since the CRC covers header and payload
    // alone.
    const uint16_t computed = crc16_modbus(frame);
    put(info.checksum, 2);
    auto hex4 = [](uint16_t v) { return QString::number(v, 16).toUpper().rightJustified(4, QLatin1Char('0')); };
    return QStringLiteral("CRC mismatch in %1: received 0x%2, computed 0x%3; frame (%4 bytes): ")
               .arg(cmd_name, hex4(info.checksum), hex4(computed))
               .arg(frame.size()) +
           hex_upper(frame.left(RX_DUMP_MAX_BYTES));
}

QString packet_line(const QString& cmd_name, const PacketInfo& info)
{
    return QStringLiteral("← %1 (seq=%2, len=%3)").arg(cmd_name).arg(info.sequence).arg(info.length);
}
