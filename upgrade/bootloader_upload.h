#pragma once
// The upload to the device's bootloader over a TCP connection of its own:
// START, one DATA per 256-byte packet, then VERIFY, each answered by the
// bootloader before the next goes out.
//
// Blocking: it runs on a worker thread (BootloaderUpgrade starts it) and
// reports through the callbacks, which are called on that thread. No widgets,
// no session. abort() may be called from any thread; it wakes a blocked
// connect or read at once.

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
        // One line of the upgrade log: "info", "success", "error" or "warning".
        std::function<void(const QString& message, const QString& level)> log;
        std::function<void(int value)> progress;  // 0-100
        std::function<void(const QString& text)> status;
    };

    explicit BootloaderUpload(Events events);

    // Connects to ip:port, uploads the image and has the bootloader verify it.
    // True only after a verified upload. The socket is closed on every way out.
    bool bootloader_upload_firmware(const QString& ip, int port, const QByteArray& firmware_data,
                                    uint32_t firmware_crc);

    // One exchange on the open connection: writes the frame, then reads one
    // reply within `timeout_s` (< 0: the reply time limit of timings()). The
    // reply is read until it holds its header and the payload the header
    // announces; nothing (no reply) when the time limit passes first, the
    // bootloader closes the connection or the read fails ("Recv error: ..."
    // is logged then). Throws std::runtime_error when the write fails.
    BootReply send_and_recv(uint8_t cmd, const QByteArray& data = QByteArray(), double timeout_s = -1);

    // Ends a running upload at once: it returns false without further lines.
    void abort();
    bool aborted() const { return aborted_.load(); }

private:
    bool upload(const QString& ip, int port, const QByteArray& firmware_data, uint32_t firmware_crc);
    void log(const QString& message, const QString& level = QStringLiteral("info"));
    void close_socket();

    Events events_;
    std::atomic<bool> aborted_{false};
    std::mutex socket_mutex_;  // guards the socket's fd against abort() from another thread
    net::Socket socket_;
};
