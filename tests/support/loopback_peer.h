#pragma once
// A device stand-in for tests: a listening socket on 127.0.0.1 with an
// ephemeral port, accepting one connection at a time.

#include "link/command_frame.h"
#include "net/socket.h"

#include <QByteArray>
#include <QTest>
#include <chrono>
#include <thread>

class LoopbackPeer {
public:
    LoopbackPeer()
    {
        listener_ = net::Socket::tcp();
        listener_.set_reuse_addr();
        require(listener_.bind("127.0.0.1", 0));
        require(listener_.listen());
    }

    uint16_t port() const { return listener_.local_port(); }

    // Takes the pending connection (the client's connect has completed).
    bool accept(double timeout_s = 2.0)
    {
        conn = listener_.accept(timeout_s);
        if (conn.valid())
            conn.set_recv_timeout(timeout_s);
        return conn.valid();
    }

    void send(const QByteArray& bytes) { conn.send_all(bytes.constData(), size_t(bytes.size())); }

    // Sends in pieces of `piece` bytes with a short pause, so they arrive apart.
    void send_in_pieces(const QByteArray& bytes, int piece)
    {
        conn.set_nodelay();
        for (int i = 0; i < bytes.size(); i += piece) {
            send(bytes.mid(i, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Reads exactly n bytes (less when the connection ends or stalls).
    QByteArray read(int n)
    {
        QByteArray out;
        char buf[4096];
        while (out.size() < n) {
            const net::IoResult r = conn.recv(buf, size_t(std::min<int>(n - out.size(), int(sizeof buf))));
            if (!r.ok())
                break;
            out.append(buf, int(r.bytes));
        }
        return out;
    }

    // Reads one whole command frame sent by the client.
    QByteArray read_frame()
    {
        QByteArray head = read(COMMAND_HEADER_SIZE);
        if (head.size() < COMMAND_HEADER_SIZE)
            return head;
        const PacketInfo h = parse_command_header(head.constData());
        return head + read(int(h.length) + COMMAND_CRC_SIZE);
    }

    net::Socket conn;

private:
    // Setup failures in a constructor cannot QVERIFY: stop the test loudly.
    static void require(bool ok)
    {
        if (!ok)
            qFatal("loopback peer: socket setup failed");
    }
    net::Socket listener_;
};

// A frame as the device would send it.
inline QByteArray device_frame(int cmd, const QByteArray& payload, uint16_t seq = 1)
{
    return build_command_frame(cmd, payload, 0, seq);
}
