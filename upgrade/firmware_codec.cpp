/*
 * Builds the frames for the bootloader, reassembles its replies and words the results for the log.
 * A payload from one of the build functions goes through build_packet(), which puts the header in
 * front; BootReplyReader gathers the answer and the boot_reply functions judge it. Replies to the
 * TcpCommand OTA commands take another path: parse_ota_reply() sorts them and ota_reply_line()
 * turns the outcome into a log line, if it deserves one.
 */
#include "upgrade/firmware_codec.h"

#include "core/bytes.h"
#include "core/crc.h"
#include "link/tcp_command.h"

#include <algorithm>

namespace {
QString hex_padded(uint32_t v, int digits)
{
    return QStringLiteral("%1").arg(v, digits, 16, QLatin1Char('0')).toUpper();
}

// The code follows the result byte, low byte first: 01 05 00 gives 5. A reply under 3 bytes gives
// 0, so 0 can also mean that no code was sent.
int error_code_of(const QByteArray& data)
{
    return data.size() >= 3 ? int(le16(data.constData() + 1)) : 0;
}
}  // namespace

uint32_t ota_calc_crc32(const QByteArray& data)
{
    return crc32_ieee(data);
}

int ota_packet_count(qint64 size)
{
    // Rounds up: with 256-byte packets, 256 bytes need 1 packet and 257 need 2.
    return size <= 0 ? 0 : int((size + OTA_PACKET_SIZE - 1) / OTA_PACKET_SIZE);
}

QString firmware_size_text(qint64 size)
{
    return QStringLiteral("%1 bytes (%2 KB)").arg(size).arg(double(size) / 1024.0, 0, 'f', 2);
}

QByteArray build_ota_start_payload(uint32_t size, uint16_t packet_count, uint32_t crc)
{
    QByteArray out;
    out.reserve(12);
    put_u32(out, size);
    put_u16(out, OTA_PACKET_SIZE);
    put_u16(out, packet_count);
    put_u32(out, crc);
    return out;
}

// The payload has the same length for every index. Of a 600-byte image, packet 2 starts at 512 and
// holds 88 image bytes and 168 of fill. The size field still says 256; the true image size is sent
// only in START.
QByteArray build_ota_data_payload(const QByteArray& image, int index, char fill)
{
    QByteArray out;
    out.reserve(4 + OTA_PACKET_SIZE);
    put_u16(out, uint16_t(index));
    put_u16(out, OTA_PACKET_SIZE);
    const qint64 from = qint64(index) * OTA_PACKET_SIZE;
    QByteArray chunk;
    if (index >= 0 && from < image.size())
        chunk = image.mid(int(from), OTA_PACKET_SIZE);
    out += chunk;
    out += QByteArray(OTA_PACKET_SIZE - chunk.size(), fill);
    return out;
}

QByteArray build_packet(uint8_t cmd, const QByteArray& data)
{
    QByteArray out;
    out.reserve(BOOT_HEADER_SIZE + data.size());
    put_u32(out, BOOT_FRAME_MAGIC);
    put_u8(out, BOOT_FRAME_VERSION);
    put_u8(out, cmd);
    // The length counts the payload without the header; VERIFY has no payload and sends 0.
    put_u16(out, uint16_t(data.size()));
    out += data;
    return out;
}

QString ota_start_error_name(int code)
{
    static const char* const NAMES[] = {"INVALID_SIZE", "INVALID_CRC",     "FLASH_ERASE", "FLASH_WRITE", "TIMEOUT",
                                        "SEQUENCE",     "ALREADY_RUNNING", "NOT_STARTED", "VERIFICATION"};
    // Codes start at 1 and the table at 0, hence the shift; code 0 is reported as UNKNOWN_0.
    if (code >= 1 && code <= 9)
        return QString::fromLatin1(NAMES[code - 1]);
    return QStringLiteral("UNKNOWN_%1").arg(code);
}

QString ota_status_name(int status)
{
    static const char* const NAMES[] = {"IDLE",    "STARTED",  "RECEIVING", "VERIFYING",
                                        "WRITING", "COMPLETE", "ERROR",     "ABORTED"};
    if (status >= 0 && status <= 7)
        return QString::fromLatin1(NAMES[status]);
    return QStringLiteral("UNKNOWN_%1").arg(status);
}

OtaReply parse_ota_reply(int cmd, const QByteArray& data)
{
    OtaReply r;
    if (data.isEmpty())
        return r;
    r.result = uint8_t(data[0]);
    r.error_code = error_code_of(data);
    // A status reply has its own layout, so the result and error code filled in above mean nothing
    // for it: 02 00 32 reads as RECEIVING, error 0, progress 50%.
    if (cmd == TcpCommand::OTA_STATUS) {  // status, error number, progress
        if (data.size() < 3) {
            r.kind = OtaReply::Kind::Ignored;
            return r;
        }
        r.kind = OtaReply::Kind::Status;
        r.status_line = QStringLiteral("OTA Status: %1, Error: %2, Progress: %3%")
                            .arg(ota_status_name(uint8_t(data[0])))
                            .arg(int(uint8_t(data[1])))
                            .arg(int(uint8_t(data[2])));
        return r;
    }
    if (cmd != TcpCommand::OTA_START && cmd != TcpCommand::OTA_DATA && cmd != TcpCommand::OTA_VERIFY) {
        r.kind = OtaReply::Kind::Ignored;
        return r;
    }
    r.kind = r.result == 0 ? OtaReply::Kind::Accepted : OtaReply::Kind::Refused;
    return r;
}

std::optional<LogLine> ota_reply_line(int cmd, const OtaReply& r)
{
    if (r.kind == OtaReply::Kind::Empty)
        return LogLine{Level::Error, QStringLiteral("Empty OTA response")};
    if (r.kind == OtaReply::Kind::Status)
        return LogLine{Level::Info, r.status_line};
    const bool accepted = r.kind == OtaReply::Kind::Accepted;
    if (cmd == TcpCommand::OTA_START && r.kind != OtaReply::Kind::Ignored)
        return accepted ? LogLine{Level::Success, QStringLiteral("OTA started successfully")}
                        : LogLine{Level::Error,
                                  QStringLiteral("OTA start failed: %1").arg(ota_start_error_name(r.error_code))};
    if (cmd == TcpCommand::OTA_VERIFY && r.kind != OtaReply::Kind::Ignored)
        return accepted ? LogLine{Level::Success, QStringLiteral("Firmware verified successfully!")}
                        : LogLine{Level::Error, QStringLiteral("Verification failed: error %1").arg(r.error_code)};
    // OTA_DATA replies, accepted or refused, and ignored ones give no line.
    return std::nullopt;
}

int BootReplyReader::missing() const
{
    if (buf_.size() < BOOT_HEADER_SIZE)
        return BOOT_HEADER_SIZE - buf_.size();
    // Counted from taken_, not from buf_, which stops growing at BOOT_REPLY_MAX; otherwise a
    // longer reply would never be complete. With 5 bytes announced and 10 taken, 13 - 10 = 3 are
    // missing.
    const qint64 wanted = BOOT_HEADER_SIZE + qint64(le16(buf_.constData() + BOOT_HEADER_LENGTH_OFFSET));
    return int(std::max<qint64>(0, wanted - taken_));
}

int BootReplyReader::announced() const
{
    return has_header() ? int(le16(buf_.constData() + BOOT_HEADER_LENGTH_OFFSET)) : 0;
}

void BootReplyReader::keep(const char* data, int size)
{
    const int room = std::max(0, BOOT_REPLY_MAX - int(buf_.size()));
    buf_.append(data, std::min(size, room));
    taken_ += size;
}

// Stops at the end of the reply and returns how much it used: given 20 bytes that begin with a
// 13-byte reply, it takes 8, then 5, and returns 13.
int BootReplyReader::feed(const char* data, int size)
{
    int taken = 0;
    // Two rounds at most: the header first, then the payload it announces.
    while (taken < size && !complete()) {
        const int n = std::min(size - taken, missing());
        keep(data + taken, n);
        taken += n;
    }
    return taken;
}

void BootReplyReader::feed_trailing(const char* data, int size)
{
    if (size > 0)
        keep(data, size);
}

QString boot_command_name(uint8_t cmd)
{
    switch (cmd) {
    case OTA_CMD_START: return QStringLiteral("OTA_START");
    case OTA_CMD_DATA: return QStringLiteral("OTA_DATA");
    case OTA_CMD_VERIFY: return QStringLiteral("OTA_VERIFY");
    default: return QStringLiteral("0x") + QStringLiteral("%1").arg(cmd, 2, 16, QLatin1Char('0')).toUpper();
    }
}

bool boot_reply_accepted(const BootReply& reply)
{
    return reply && (reply->isEmpty() || reply->at(0) == 0);
}

bool boot_reply_verified(const BootReply& reply)
{
    // An empty payload is not enough here, unlike in boot_reply_accepted(): success needs an
    // explicit zero.
    return reply && !reply->isEmpty() && reply->at(0) == 0;
}

QString boot_verify_response_text(const BootReply& reply)
{
    const bool none = !reply || reply->isEmpty();
    return QStringLiteral("Verify response: %1").arg(none ? QStringLiteral("None") : hex_lower(*reply, QString()));
}

QString boot_verify_failure_text(const BootReply& reply)
{
    // Without a result byte the text reads result=N/A, error=0x0000; a payload of 01 05 00 gives
    // result=1, error=0x0005.
    const bool none = !reply || reply->isEmpty();
    const QString result = none ? QStringLiteral("N/A") : QString::number(int(uint8_t(reply->at(0))));
    const int error_code = none ? 0 : error_code_of(*reply);
    return QStringLiteral("Verification failed: result=%1, error=0x%2")
        .arg(result, hex_padded(uint32_t(error_code), 4));
}
