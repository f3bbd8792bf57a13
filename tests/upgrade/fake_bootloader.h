#pragma once
// A scripted bootloader on 127.0.0.1 for the upload's tests: it serves one
// bootloader connection, reads whole bootloader frames, records them and
// answers each as the script says (a reply, nothing, a reply in pieces, or
// hanging up).

#include "net/socket.h"

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct BootFrame {
    QByteArray header;  // the 8 bytes as sent
    int cmd = 0;
    QByteArray payload;
};

struct BootAnswer {
    QByteArray bytes;      // sent as they are; nothing when empty
    int piece = 0;         // >0: sent in pieces of this many bytes, a pause apart
    bool hang_up = false;  // close the connection after sending `bytes`

    static BootAnswer none() { return {}; }
    static BootAnswer close() { return {QByteArray(), 0, true}; }
};

// A reply frame: header with the payload's length, then the payload.
inline QByteArray boot_reply(int cmd, const QByteArray& payload)
{
    QByteArray out = QByteArray::fromHex("52494B4C01");
    out.append(char(cmd));
    out.append(char(payload.size() & 0xFF));
    out.append(char(payload.size() >> 8));
    return out + payload;
}

inline BootAnswer accept_all(const BootFrame& f, int = -1)
{
    return {boot_reply(f.cmd, QByteArray(1, '\0'))};
}

class FakeBootloader {
public:
    using Script = std::function<BootAnswer(const BootFrame& frame, int data_index)>;

    explicit FakeBootloader(Script script) : script_(std::move(script))
    {
        listener_ = net::Socket::tcp();
        listener_.set_reuse_addr();
        if (!listener_.bind("127.0.0.1", 0) || !listener_.listen())
            qFatal("fake bootloader: cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBootloader()
    {
        stop_.store(true);
        {
            std::lock_guard<std::mutex> lk(m_);
            conn_.shutdown();
        }
        thread_.join();
    }
    uint16_t port() const { return listener_.local_port(); }

    std::vector<BootFrame> frames() const
    {
        std::lock_guard<std::mutex> lk(m_);
        return frames_;
    }

private:
    bool read_exact(char* out, int n)
    {
        int have = 0;
        while (have < n && !stop_.load()) {
            if (!conn_.wait_readable(0.05))
                continue;
            const net::IoResult r = conn_.recv(out + have, size_t(n - have));
            if (!r.ok())
                return false;
            have += int(r.bytes);
        }
        return have == n;
    }

    // Takes connections one after the other. One that does not open with a
    // bootloader frame (the command link, when a test points it here) is
    // dropped at its first bytes.
    void serve()
    {
        while (!stop_.load()) {
            net::Socket c = listener_.accept(0.05);
            if (!c.valid())
                continue;
            {
                std::lock_guard<std::mutex> lk(m_);
                conn_ = std::move(c);
            }
            conn_.set_nodelay();
            if (serve_connection())
                break;
            std::lock_guard<std::mutex> lk(m_);
            conn_.close();
        }
        // Stay connected until the test ends, so the client sees no hang-up
        // it was not meant to see.
        while (!stop_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // False when the connection was not the bootloader's.
    bool serve_connection()
    {
        int data_index = 0;
        while (!stop_.load()) {
            BootFrame f;
            char head[8];
            if (!read_exact(head, 8))
                return true;
            f.header = QByteArray(head, 8);
            if (!f.header.startsWith(QByteArray::fromHex("52494B4C")))
                return false;
            f.cmd = uint8_t(head[5]);
            const int len = uint8_t(head[6]) | (uint8_t(head[7]) << 8);
            QByteArray payload(len, '\0');
            if (len && !read_exact(payload.data(), len))
                return true;
            f.payload = payload;
            {
                std::lock_guard<std::mutex> lk(m_);
                frames_.push_back(f);
            }
            const BootAnswer a = script_(f, f.cmd == 0x51 ? data_index : -1);
            if (f.cmd == 0x51)
                ++data_index;
            const int piece = a.piece > 0 ? a.piece : std::max(1, int(a.bytes.size()));
            for (int at = 0; at < a.bytes.size(); at += piece) {
                if (at)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                conn_.send_all(a.bytes.constData() + at, size_t(std::min(piece, int(a.bytes.size()) - at)));
            }
            if (a.hang_up) {
                std::lock_guard<std::mutex> lk(m_);
                conn_.close();
                return true;
            }
        }
        return true;
    }

    Script script_;
    net::Socket listener_;
    mutable std::mutex m_;
    net::Socket conn_;
    std::vector<BootFrame> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
