#pragma once
// Firmware images on the wire: the CRC-32 both upgrade paths check an image
// with, the START and DATA payloads, the bootloader's own frame, and the
// replies of both paths with the texts the upgrade log shows for them.
// No widgets, no sockets.

#include "core/log_line.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

constexpr int OTA_PACKET_SIZE = 256;
constexpr int APP_FIRMWARE_MAX_SIZE = 49152;   // 48 KB, application path
constexpr int BOOT_FIRMWARE_MAX_SIZE = 53248;  // 52 KB, bootloader path

// The unused tail of the last chunk is filled with this byte.
constexpr char APP_CHUNK_FILL = char(0xFF);
constexpr char BOOT_CHUNK_FILL = char(0x00);

// The bootloader frame: magic, version, command, payload length. Its own
// format, not the command link's (link/command_frame.h).
constexpr uint32_t BOOT_FRAME_MAGIC = 0x4C4B4952;  // "RIKL" on the wire
constexpr uint8_t BOOT_FRAME_VERSION = 1;
constexpr uint8_t OTA_CMD_START = 0x50;
constexpr uint8_t OTA_CMD_DATA = 0x51;
constexpr uint8_t OTA_CMD_VERIFY = 0x52;
constexpr int BOOT_HEADER_SIZE = 8;
// Fields of the header after the magic (0) and the version (4).
constexpr int BOOT_HEADER_LENGTH_OFFSET = 6;
// Most bytes taken for one bootloader reply, header included.
constexpr int BOOT_REPLY_MAX = 1024;

// The standard CRC-32 (ISO-HDLC, as in IEEE 802.3 and zlib).
uint32_t ota_calc_crc32(const QByteArray& data);

// Packets of OTA_PACKET_SIZE needed to hold `size` bytes.
int ota_packet_count(qint64 size);

// "{size} bytes ({size/1024:.2f} KB)"
QString firmware_size_text(qint64 size);

// The 12-byte START payload: size, packet size, packet count, CRC-32.
QByteArray build_ota_start_payload(uint32_t size, uint16_t packet_count, uint32_t crc);

// The 260-byte DATA payload of packet `index`: index, chunk length 256, and
// the image bytes from index * 256 on, filled up to 256 bytes with `fill`.
QByteArray build_ota_data_payload(const QByteArray& image, int index, char fill);

// One bootloader frame: the 8-byte header with the payload's length, then the payload.
QByteArray build_packet(uint8_t cmd, const QByteArray& data = QByteArray());

// ---- application path: replies over the command link ----------------------

// "INVALID_SIZE" ... "VERIFICATION" for 1-9, else "UNKNOWN_{code}".
QString ota_start_error_name(int code);
// "IDLE" ... "ABORTED" for 0-7, else "UNKNOWN_{status}".
QString ota_status_name(int status);

// A reply to OTA_START, OTA_DATA, OTA_VERIFY or OTA_STATUS, decoded.
struct OtaReply {
    enum class Kind {
        Empty,     // no payload at all
        Accepted,  // result byte 0
        Refused,   // any other result byte
        Status,    // an OTA_STATUS reply of 3 bytes or more
        Ignored,   // an OTA_STATUS reply too short to read, or another code
    };
    Kind kind = Kind::Empty;
    int result = 0;
    int error_code = 0;   // bytes 1-2, or 0 when the payload is shorter than 3 bytes
    QString status_line;  // Status: "OTA Status: {name}, Error: {e}, Progress: {p}%"
};
OtaReply parse_ota_reply(int cmd, const QByteArray& data);
// The line the upgrade log gives a reply: an empty one, a status, and the
// verdict on OTA_START and OTA_VERIFY. Nothing for the others (a DATA reply's
// line names the packet, which only the upgrade knows).
std::optional<LogLine> ota_reply_line(int cmd, const OtaReply& reply);

// ---- bootloader path ---------------------------------------------------------

// Collects one bootloader reply as its bytes arrive: first the 8-byte header
// (only its length field is read), then every payload byte it announces. Only the first BOOT_REPLY_MAX
// bytes (header included) are kept; the rest of the announced payload is
// still taken, and dropped, so that it is never read as the next reply.
class BootReplyReader {
public:
    // Bytes still needed before the reply is complete (0 when it is).
    int missing() const;
    bool complete() const { return missing() == 0; }
    bool has_header() const { return buf_.size() >= BOOT_HEADER_SIZE; }
    // The payload length the header announces; meaningful once has_header().
    int announced() const;
    // Takes at most missing() bytes from the front of `data`; returns how many.
    int feed(const char* data, int size);
    // Bytes that came after the announced reply, before the next frame was
    // sent: they belong to this reply (a header may announce fewer bytes than
    // the bootloader sends), kept up to the limit like the others.
    void feed_trailing(const char* data, int size);
    // Everything kept after the header; meaningful once complete().
    QByteArray payload() const { return buf_.mid(BOOT_HEADER_SIZE); }
    // The bytes kept: at most BOOT_REPLY_MAX, the front of what was taken.
    const QByteArray& bytes() const { return buf_; }
    // Every byte taken, dropped ones included.
    qint64 taken() const { return taken_; }

private:
    void keep(const char* data, int size);

    QByteArray buf_;
    qint64 taken_ = 0;
};

// "OTA_START", "OTA_DATA", "OTA_VERIFY" for the three bootloader commands.
QString boot_command_name(uint8_t cmd);

// A bootloader reply payload, or nothing when no reply came.
using BootReply = std::optional<QByteArray>;

// START and DATA: refused when no reply came or its first byte is not 0; an
// empty reply payload counts as accepted.
bool boot_reply_accepted(const BootReply& reply);
// VERIFY: only a non-empty payload whose first byte is 0 is a success.
bool boot_reply_verified(const BootReply& reply);
// "Verify response: {lower-case hex}" or "Verify response: None".
QString boot_verify_response_text(const BootReply& reply);
// "Verification failed: result={result|N/A}, error=0x{error_code:04X}".
QString boot_verify_failure_text(const BootReply& reply);
