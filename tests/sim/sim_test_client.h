/*
 * Builds command and bootloader frames for the simulator and talks to it over a TCP connection.
 * Incoming bytes collect in a buffer shared by the framed and the raw read, so what one call
 * leaves behind the next one sees. connect() must come first; it empties that buffer. Replies are
 * neither matched to requests nor refused for a bad checksum, which is left to the test.
 */
#pragma once
// A minimal client for the simulator tests, written apart from the tool's own
// code: it frames commands by hand with its own bitwise CRC-16, so that a bug
// in a shared codec cannot make both ends agree on something wrong.

#include "net/socket.h"

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace simtest {

inline uint16_t crc16_bitwise(const QByteArray& data)
{
    uint16_t crc = 0xFFFF;
    for (char ch : data) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise flip the
        // CRC's high byte too.
        crc ^= uint8_t(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// Appends the low bytes of v, lowest first: 0x0102 in two bytes gives 02 01. Higher bits are
// dropped.
inline void le(QByteArray& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

inline uint32_t rd(const QByteArray& d, int off, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(uint8_t(d.at(off + i))) << (8 * i);
    return v;
}

inline QByteArray command_frame(int cmd, const QByteArray& payload, uint16_t seq = 1)
{
    QByteArray f = QByteArray::fromHex("55aa55aa01");
    f.append(char(cmd));
    le(f, uint32_t(payload.size()), 2);
    le(f, 0x12345678u, 4);
    le(f, seq, 2);
    f.append(payload);
    // Added last, because the CRC covers everything before it. An empty payload gives 16 bytes: 14
    // of header and 2 of CRC.
    le(f, crc16_bitwise(f), 2);
    return f;
}

inline QByteArray boot_frame(int cmd, const QByteArray& payload)
{
    QByteArray f = QByteArray::fromHex("52494b4c01");
    f.append(char(cmd));
    le(f, uint32_t(payload.size()), 2);
    f.append(payload);
    return f;
}

struct Reply {
    int cmd = -1;
    QByteArray payload;
    QByteArray skipped;  // bytes before the sync word
    bool crc_ok = false;
};

class Client {
public:
    bool connect(uint16_t port, const std::string& host = "127.0.0.1")
    {
        sock_ = net::Socket::tcp();
        buf_.clear();
        if (sock_.connect(host, port, 2.0).status != net::ConnectStatus::Ok)
            return false;
        sock_.set_recv_timeout(0.05);
        sock_.set_send_timeout(2.0);
        return true;
    }
    bool send_raw(const QByteArray& bytes) { return sock_.send_all(bytes.constData(), size_t(bytes.size())).ok(); }
    bool send(int cmd, const QByteArray& payload = {}) { return send_raw(command_frame(cmd, payload, ++seq_)); }

    // The next command frame; nothing on time-out or when the peer closed.
    std::optional<Reply> read(int timeout_ms = 2000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int at = buf_.indexOf(QByteArray::fromHex("55aa55aa"));
            // The length is read only once the 14 header bytes are in. With 3 payload bytes the
            // whole frame takes 19, CRC included.
            if (at >= 0 && buf_.size() >= at + 14) {
                const int len = int(rd(buf_, at + 6, 2));
                if (buf_.size() >= at + 16 + len) {
                    Reply r;
                    r.skipped = buf_.left(at);
                    r.cmd = uint8_t(buf_[at + 5]);
                    r.payload = buf_.mid(at + 14, len);
                    r.crc_ok = crc16_bitwise(buf_.mid(at, 14 + len)) == rd(buf_, at + 14 + len, 2);
                    buf_.remove(0, at + 16 + len);
                    return r;
                }
            }
            // Reached only without a complete frame, so a buffered one is returned even with the
            // time used up.
            if (!fill(until))
                return std::nullopt;
        }
    }

    // Raw bytes of one bootloader reply (one read, as the tool does).
    QByteArray read_some(int timeout_ms = 2000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // One successful receive ends the wait, so a reply split in transit may come back in part.
        // The result is empty on time-out.
        while (buf_.isEmpty() && fill(until)) {
        }
        QByteArray out = buf_;
        buf_.clear();
        return out;
    }

    // True when the peer closes the connection within the time limit.
    bool closed_by_peer(int timeout_ms = 2000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            char tmp[512];
            // Data that still arrives is thrown away, and buf_ is not looked at.
            const net::IoResult r = sock_.recv(tmp, sizeof tmp);
            if (r.status == net::IoStatus::Closed || r.status == net::IoStatus::Error)
                return true;
        }
        return false;
    }

    std::optional<Reply> exchange(int cmd, const QByteArray& payload = {})
    {
        if (!send(cmd, payload))
            return std::nullopt;
        return read();
    }

private:
    bool fill(std::chrono::steady_clock::time_point until)
    {
        while (std::chrono::steady_clock::now() < until) {
            char tmp[4096];
            const net::IoResult r = sock_.recv(tmp, sizeof tmp);
            if (r.ok()) {
                buf_.append(tmp, int(r.bytes));
                return true;
            }
            // A time-out is just one short receive running dry, so the loop goes on; a close or an
            // error ends the wait at once.
            if (r.status != net::IoStatus::Timeout)
                return false;
        }
        return false;
    }

    net::Socket sock_;
    QByteArray buf_;
    uint16_t seq_ = 0;
};

}  // namespace simtest
