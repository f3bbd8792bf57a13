#pragma once
// The upload to the device's bootloader over a TCP connection of its own:
// START, one DATA per 256-byte packet, then VERIFY, each answered by the
// bootloader before the next goes out.
//
// Blocking: it runs on a worker thread (BootloaderUpgrade starts it) and
// reports through the callbacks, which are called on that thread. No widgets,
// no session. abort() may be called from any thread; it wakes a blocked
// connect or read at once.

#include "core/log_line.h"
#include "net/socket.h"
#include "upgrade/firmware_codec.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class BootloaderUpload {
public:
    struct Events {
        // One line of the upgrade log.
        std::function<void(const LogLine& line)> log;
        std::function<void(int value)> progress;  // 0-100
        std::function<void(const QString& text)> status;
    };

    explicit BootloaderUpload(Events events);

    // Connects to ip:port, uploads the image and has the bootloader verify it.
    // True only after a verified upload. The socket is closed on every way out.
    bool bootloader_upload_firmware(const QString& ip, int port, const QByteArray& firmware_data,
                                    uint32_t firmware_crc);

    // Why an exchange gave no reply.
    enum class Miss {
        None,     // a reply came
        Timeout,  // the time limit passed first ("No reply to ... within ... s" is logged)
        Closed,   // the bootloader closed the connection before a byte came
        Failed,   // the read failed ("Recv error: ..." is logged)
        Short,    // fewer than 8 bytes, or a header without any of its payload,
                  // when the connection closed or the time limit passed (logged)
    };

    // One exchange on the open connection: drops whatever is still waiting
    // from before, writes the frame, then reads one reply within `timeout_s`
    // (< 0: the reply time limit of timings()). The first 8 bytes are the
    // reply's header, skipped without being examined; the rest is the
    // payload. Where the header's length field agrees with what arrives, the
    // whole announced reply is read (beyond BOOT_REPLY_MAX bytes dropped), so
    // an over-long reply never passes for the next one; bytes that came along
    // with it belong to it. A reply cut short of its announced length still
    // counts when at least one payload byte came. Nothing (no reply) as
    // `last_miss()` says. Throws std::runtime_error when the write fails.
    BootReply send_and_recv(uint8_t cmd, const QByteArray& data = QByteArray(), double timeout_s = -1);
    Miss last_miss() const { return last_miss_; }

    // Ends a running upload at once: it returns false without further lines.
    void abort();
    bool aborted() const { return aborted_.load(); }

private:
    bool upload(const QString& ip, int port, const QByteArray& firmware_data, uint32_t firmware_crc);
    void log(const QString& message, Level level = Level::Info);
    void close_socket();
    // The reply when the connection closed or the time ran out before the
    // reply the header announced was whole (at least one byte came).
    BootReply cut_short(uint8_t cmd, const BootReplyReader& reader);
    // Reads and drops whatever the socket holds right now; with `reader`,
    // keeps it as the tail of that reply instead.
    void drain_ready(BootReplyReader* reader);

    Events events_;
    std::atomic<bool> aborted_{false};
    std::mutex socket_mutex_;  // guards the socket's fd against abort() from another thread
    net::Socket socket_;
    Miss last_miss_ = Miss::None;
};
