/*
 * Builds response datagrams from a set of field values and plays them back over a real UDP socket.
 * A test fills a ResponseSpec, turns it into bytes with make_response and hands these to
 * FakeResponder, whose own thread receives requests and replies until the object is destroyed. The
 * test and that thread share the list of received requests, guarded by a mutex, and an atomic stop
 * flag.
 */
#pragma once
// Crafted discovery responses and a fake device that answers requests on
// loopback. The builder writes the wire layout by hand, independent of the
// decoder under test.

#include "net/socket.h"
#include "support/free_ports.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct ResponseSpec {
    QByteArray name = "LIDAR";
    QByteArray model = "K1";
    QByteArray serial = "SN0001";
    // The address, MAC and firmware are appended without padding, so they must be 4, 6 and 4 bytes
    // long; another length would shift the fields behind them.
    QByteArray ip = QByteArray::fromHex("0a0a0a64");  // 10.10.10.100
    QByteArray mac = QByteArray::fromHex("00606e905102");
    uint16_t tcp_port = 6000;
    uint16_t udp_port = 7000;
    QByteArray firmware = QByteArray::fromHex("0102000f");  // 1.2.0.15
    uint8_t status = 1;
    QByteArray part_number = "PN-4711";
    uint8_t type = 2;
    QByteArray marker = QByteArray::fromHex("5241444c");
    int size = 110;  // cut or NUL-padded to this length
};

inline QByteArray fixed_field(const QByteArray& text, int width)
{
    // LIDAR at width 16 gets 11 NULs. A text of 16 bytes or more fills the field with no NUL at
    // its end.
    QByteArray f = text.left(width);
    f.append(QByteArray(width - f.size(), '\0'));
    return f;
}

inline QByteArray make_response(const ResponseSpec& s)
{
    QByteArray out = s.marker;
    out.append(char(1)).append(char(s.type)).append(char(1)).append(char(0));
    out += fixed_field(s.name, 16) + fixed_field(s.model, 16) + fixed_field(s.serial, 16);
    out += s.ip + s.mac;
    // Low byte first: 6000 is 0x1770 and goes out as 70 17.
    out.append(char(s.tcp_port & 0xFF)).append(char(s.tcp_port >> 8));
    out.append(char(s.udp_port & 0xFF)).append(char(s.udp_port >> 8));
    out += s.firmware;
    out.append(char(s.status));
    out += QByteArray(3, '\x7f');  // unused bytes, must never be read
    out += fixed_field(s.part_number, 32);
    // Below 110 this cuts and the padding adds nothing; above 110 it keeps all bytes and the
    // padding fills the rest.
    out = out.left(s.size);
    out.append(QByteArray(s.size - out.size(), '\0'));
    return out;
}

// The MAC has to differ from the default one, because the scanner takes equal MACs for the same
// device.
inline ResponseSpec device_b()
{
    ResponseSpec s;
    s.name = "LIDAR-B";
    s.ip = QByteArray::fromHex("0a0a0a65");  // 10.10.10.101
    s.mac = QByteArray::fromHex("00606e905103");
    return s;
}

// Answers the n-th discovery request it receives with script[n-1] (each
// datagram in order, sent back to the requester). With `flood` set it
// instead keeps sending that datagram every 20 ms after the first request.
class FakeResponder {
public:
    using Script = QList<QList<QByteArray>>;

    explicit FakeResponder(Script script, const std::string& bind_ip = "127.0.0.1", QByteArray flood = {})
        : script_(std::move(script)),
          flood_(std::move(flood))
    {
        sock_ = net::Socket::udp();
        // Port 0 lets the system pick a free port. Binding comes before the thread starts, so
        // port() can be used as soon as the constructor returns.
        sock_.bind(bind_ip, 0);
        // This timeout lets loop() look at stop_ about every 20 ms while idle, and it also paces
        // the flood.
        sock_.set_recv_timeout(0.02);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeResponder()
    {
        // The flag comes first, or the join would wait forever. The join must finish before the
        // members that loop() uses are destroyed.
        stop_ = true;
        thread_.join();
    }

    uint16_t port() const { return sock_.local_port(); }
    QList<QByteArray> requests() const
    {
        QMutexLocker lock(&mutex_);
        return requests_;
    }

private:
    void loop()
    {
        char buf[4096];
        net::Endpoint peer;
        bool flooding = false;
        while (!stop_) {
            net::Endpoint from;
            const net::IoResult r = sock_.recv_from(buf, sizeof buf, &from);
            if (r.ok()) {
                int n;
                {
                    QMutexLocker lock(&mutex_);
                    requests_.append(QByteArray(buf, int(r.bytes)));
                    n = requests_.size();
                }
                peer = from;
                flooding = !flood_.isEmpty();
                // Request n uses entry n - 1. An empty entry, or a script that has run out, leaves
                // the request unanswered.
                if (!flooding && n <= script_.size())
                    for (const QByteArray& d : script_.at(n - 1))
                        sock_.send_to(d.constData(), size_t(d.size()), from);
            } else if (flooding) {
                sock_.send_to(flood_.constData(), size_t(flood_.size()), peer);
            }
        }
    }

    Script script_;
    QByteArray flood_;
    net::Socket sock_;
    std::atomic<bool> stop_{false};
    mutable QMutex mutex_;
    QList<QByteArray> requests_;
    std::thread thread_;
};
