/*
 * Sends one firmware image to the bootloader and waits for a reply to each frame before going on.
 * bootloader_upload_firmware() runs upload(), which opens the socket and passes START, the DATA
 * packets and VERIFY in turn to send_and_recv(). That method collects the reply in a
 * BootReplyReader and returns its payload, or nothing with the reason in last_miss_. The upload
 * runs on one thread; abort() may come from another, and the two share aborted_ and the socket.
 */
#include "upgrade/bootloader_upload.h"

#include "core/bytes.h"
#include "core/timings.h"

#include <chrono>
#include <stdexcept>

namespace {
using Clock = std::chrono::steady_clock;

QString from_std(const std::string& s)
{
    return QString::fromLocal8Bit(s.c_str());
}

// The short name of a failure's kind in "Failed to connect to bootloader:
// {kind}: {error}", as the upgrade log has always written it.
QString connect_failure_name(net::ConnectFailure failure)
{
    switch (failure) {
    case net::ConnectFailure::NameNotResolved: return QStringLiteral("gaierror");
    case net::ConnectFailure::TimedOut: return QStringLiteral("timeout");
    case net::ConnectFailure::Refused: return QStringLiteral("ConnectionRefusedError");
    default: return QStringLiteral("OSError");
    }
}
}  // namespace

BootloaderUpload::BootloaderUpload(Events events) : events_(std::move(events))
{
}

void BootloaderUpload::log(const QString& message, Level level)
{
    // After an abort the lines are dropped here, so callers need no check of their own before
    // logging.
    if (!aborted_.load() && events_.log)
        events_.log(LogLine{level, message});
}

void BootloaderUpload::abort()
{
    // The flag is set before the shutdown, so a call woken by it already finds aborted_ true. If
    // no socket exists yet, upload() finds the flag under this same lock and opens none.
    std::lock_guard<std::mutex> lk(socket_mutex_);
    aborted_.store(true);
    socket_.shutdown();  // wakes a connect or a read in progress
}

void BootloaderUpload::close_socket()
{
    // Under the lock, abort() cannot shut down a descriptor that was just closed and whose number
    // the system has given to something else.
    std::lock_guard<std::mutex> lk(socket_mutex_);
    socket_.close();
}

bool BootloaderUpload::bootloader_upload_firmware(const QString& ip, int port, const QByteArray& firmware_data,
                                                  uint32_t firmware_crc)
{
    // upload() returns from many places; closing here covers them all. An abort that arrives after
    // the verify still turns the result into false.
    const bool ok = upload(ip, port, firmware_data, firmware_crc);
    close_socket();
    return ok && !aborted_.load();
}

bool BootloaderUpload::upload(const QString& ip, int port, const QByteArray& firmware_data, uint32_t firmware_crc)
{
    const Timings& t = timings();
    const int total_packets = ota_packet_count(firmware_data.size());
    const QString where = QStringLiteral("%1:%2").arg(ip, QString::number(port));

    // An empty image would leave the board waiting in its bootloader.
    if (firmware_data.isEmpty()) {
        log(QStringLiteral("Firmware file is empty"), Level::Error);
        return false;
    }
    log(QStringLiteral("Attempting to connect to %1...").arg(where));
    {
        // The check and the creation share one lock: an abort comes either before, and is seen
        // here, or after, and finds a socket to shut down.
        std::lock_guard<std::mutex> lk(socket_mutex_);
        if (aborted_.load())
            return false;
        std::string error;
        socket_ = net::Socket::tcp(&error);
        if (!socket_.valid()) {
            log(QStringLiteral("Failed to connect to bootloader: %1: %2")
                    .arg(connect_failure_name(net::ConnectFailure::OtherError), from_std(error)),
                Level::Error);
            return false;
        }
        // The first write runs under the connect time limit, as every later
        // one runs under the limit of the read before it.
        socket_.set_send_timeout(t.bootloader_connect_timeout_s);
        socket_.set_recv_timeout(t.bootloader_connect_timeout_s);
    }
    log(QStringLiteral("Socket created, connecting..."));
    // Called without the lock, since abort() needs it to wake a connect in progress.
    const net::ConnectResult c = socket_.connect(ip.toStdString(), uint16_t(port), t.bootloader_connect_timeout_s);
    if (aborted_.load())
        return false;
    switch (c.status) {
    case net::ConnectStatus::Ok: log(QStringLiteral("Connected to bootloader at %1").arg(where), Level::Success); break;
    case net::ConnectStatus::Timeout:
        log(QStringLiteral("Connection timeout to %1").arg(where), Level::Error);
        return false;
    default:
        log(QStringLiteral("Failed to connect to bootloader: %1: %2")
                .arg(connect_failure_name(c.failure), from_std(c.error)),
            Level::Error);
        return false;
    }
    socket_.set_nodelay();

    try {
        log(QStringLiteral("Sending OTA_START..."));
        const QByteArray start =
            build_ota_start_payload(uint32_t(firmware_data.size()), uint16_t(total_packets), firmware_crc);
        // No reply counts as a refusal, but a reply with an empty payload is accepted. VERIFY is
        // stricter and needs a result byte.
        if (!boot_reply_accepted(send_and_recv(OTA_CMD_START, start, t.bootloader_reply_timeout_s))) {
            log(QStringLiteral("OTA_START rejected"), Level::Error);
            return false;
        }
        log(QStringLiteral("OTA_START accepted, sending data packets..."));

        // Nothing is retried: the first packet refused or left without a reply ends the upload.
        for (int packet_id = 0; packet_id < total_packets; ++packet_id) {
            const QByteArray data = build_ota_data_payload(firmware_data, packet_id, BOOT_CHUNK_FILL);
            if (!boot_reply_accepted(send_and_recv(OTA_CMD_DATA, data, t.bootloader_reply_timeout_s))) {
                log(QStringLiteral("Packet %1 failed").arg(packet_id), Level::Error);
                return false;
            }
            const int number = packet_id + 1;
            // Rounded down, so 100 comes only with the last packet: of 7 packets the first gives
            // 14 and the sixth 85. The empty-image check above keeps the divisor from being zero.
            const int progress = number * 100 / total_packets;
            if (events_.progress && !aborted_.load())
                events_.progress(progress);
            if (events_.status && !aborted_.load())
                events_.status(QStringLiteral("Uploading: %1/%2").arg(number).arg(total_packets));
            // With 45 packets, lines appear at 20, 40 and 45.
            if (number % 20 == 0 || number == total_packets)
                log(QStringLiteral("Progress: %1/%2 (%3%)").arg(number).arg(total_packets).arg(progress));
        }

        log(QStringLiteral("All packets sent, verifying (this may take a few seconds)..."));
        if (events_.status && !aborted_.load())
            events_.status(QStringLiteral("Verifying..."));
        const BootReply reply = send_and_recv(OTA_CMD_VERIFY, QByteArray(), t.bootloader_verify_timeout_s);
        log(boot_verify_response_text(reply));
        if (boot_reply_verified(reply)) {
            log(QStringLiteral("Firmware verified successfully!"), Level::Success);
            return true;
        }
        log(boot_verify_failure_text(reply), Level::Error);
        return false;
    } catch (const std::exception& e) {
        // A failed write in send_and_recv() ends up here. Left uncaught, the exception would leave
        // the worker's thread function and terminate the program.
        log(QStringLiteral("Error during upload: %1").arg(QString::fromUtf8(e.what())), Level::Error);
        return false;
    }
}

void BootloaderUpload::drain_ready(BootReplyReader* reader)
{
    char buf[BOOT_REPLY_MAX];
    // Bounded by the most one reply can announce, so a peer that never stops
    // sending cannot hold the upload here.
    qint64 budget = BOOT_HEADER_SIZE + 0xFFFF;
    // A zero wait takes only what has already arrived. The budget is checked before each read, so
    // the last one may pass it by less than a buffer.
    while (budget > 0 && !aborted_.load() && socket_.wait_readable(0)) {
        const net::IoResult r = socket_.recv(buf, sizeof buf);
        if (!r.ok() || r.bytes == 0)
            return;  // a hang-up or a failure shows at the next read or write
        budget -= qint64(r.bytes);
        if (reader)
            reader->feed_trailing(buf, int(r.bytes));
    }
}

BootReply BootloaderUpload::send_and_recv(uint8_t cmd, const QByteArray& data, double timeout_s)
{
    if (timeout_s < 0)
        timeout_s = timings().bootloader_reply_timeout_s;
    // Cleared for each exchange. An abort leaves it at None, so None with no reply means the
    // upload was aborted.
    last_miss_ = Miss::None;
    // Bytes left from an earlier exchange never pass for this one's reply.
    drain_ready(nullptr);
    const QByteArray frame = build_packet(cmd, data);
    const net::IoResult w = socket_.send_all(frame.constData(), size_t(frame.size()));
    if (!w.ok()) {
        if (w.status == net::IoStatus::Timeout)
            throw std::runtime_error("timed out");
        throw std::runtime_error(w.error.empty() ? std::string("connection closed") : w.error);
    }
    // Set after the write, so it governs the next one: the VERIFY frame still goes out under the
    // limit of the last DATA exchange.
    socket_.set_send_timeout(timeout_s);

    // A reply may arrive in pieces: read until it is whole or the time is up.
    BootReplyReader reader;
    // One deadline covers the whole reply, so pieces trickling in do not extend it: with a limit
    // of 5 s and a piece after 4 s, 1 s is left for the rest.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    char buf[BOOT_REPLY_MAX];
    while (!reader.complete()) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || !socket_.wait_readable(left)) {
            if (aborted_.load())
                return std::nullopt;
            if (reader.taken() == 0) {
                last_miss_ = Miss::Timeout;
                log(QStringLiteral("No reply to %1 within %2 s")
                        .arg(boot_command_name(cmd), QString::number(timeout_s)),
                    Level::Error);
                return std::nullopt;
            }
            return cut_short(cmd, reader);
        }
        // A socket that was shut down also polls as readable; without this check an abort would be
        // recorded as the bootloader hanging up.
        if (aborted_.load())
            return std::nullopt;
        // Asks for no more than the reader lacks: first the header, then the announced payload.
        // Any surplus stays in the socket for drain_ready() below.
        const net::IoResult r = socket_.recv(buf, size_t(std::min(reader.missing(), int(sizeof buf))));
        switch (r.status) {
        case net::IoStatus::Ok: reader.feed(buf, int(r.bytes)); break;
        // Not a failure yet: the loop goes round and the deadline decides.
        case net::IoStatus::Timeout: break;
        case net::IoStatus::Closed:
            // The bootloader hung up: nothing, or too little, came.
            if (reader.taken() == 0) {
                last_miss_ = Miss::Closed;
                return std::nullopt;
            }
            return cut_short(cmd, reader);
        case net::IoStatus::Error:
            last_miss_ = Miss::Failed;
            log(QStringLiteral("Recv error: %1").arg(from_std(r.error)), Level::Error);
            return std::nullopt;
        }
    }
    // What came along with the announced reply is part of it.
    drain_ready(&reader);
    return reader.payload();
}

// With 4 payload bytes announced and 10 bytes received, 10 - 8 = 2 came: they are returned and
// last_miss_ stays None. With 8 bytes or fewer there is no result byte, and the miss is Short,
// which BootloaderUpgrade does not count as a lost bootloader.
BootReply BootloaderUpload::cut_short(uint8_t cmd, const BootReplyReader& reader)
{
    const qint64 payload = reader.taken() - BOOT_HEADER_SIZE;
    if (payload > 0) {
        // The header announced more than came: what came is the reply.
        log(QStringLiteral("Reply to %1 cut short: %2 of %3 payload bytes")
                .arg(boot_command_name(cmd))
                .arg(payload)
                .arg(reader.announced()),
            Level::Warning);
        return reader.payload();
    }
    // Too short to carry a result: never taken for an accepted frame.
    last_miss_ = Miss::Short;
    log(QStringLiteral("Short reply to %1 (%2 bytes)").arg(boot_command_name(cmd)).arg(reader.taken()), Level::Error);
    return std::nullopt;
}
