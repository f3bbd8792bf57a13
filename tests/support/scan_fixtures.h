#pragma once
// Builders for scan-stream datagrams of both formats. The tests also pin a few
// literal byte strings, so a layout slip shared by builder and decoder shows.

#include "core/bytes.h"
#include "net/socket.h"
#include "scan/record/pcap_recorder.h"
#include "support/free_ports.h"

#include <QByteArray>
#include <QVector>
#include <cstdint>

namespace scanfx {

struct RawPoint {
    uint16_t distance;
    uint8_t intensity;
};

// Legacy 14-byte header followed by `body`.
inline QByteArray legacy(uint8_t cmd, const QByteArray& body, uint32_t timestamp = 1000, uint16_t sequence = 7)
{
    QByteArray d;
    put_u32(d, 0xAA55AA55u);
    put_u8(d, 1);  // version
    put_u8(d, cmd);
    put_u16(d, uint16_t(body.size()));
    put_u32(d, timestamp);
    put_u16(d, sequence);
    return d + body;
}

// A complete 60-byte legacy scan; 12 points of (distance, intensity).
inline QByteArray legacy_scan(uint16_t start_raw, const QVector<RawPoint>& points = {}, uint16_t end_raw = 0,
                              uint32_t timestamp = 1000, uint16_t sequence = 7)
{
    QByteArray body;
    put_u16(body, 3600);  // speed
    put_u16(body, start_raw);
    for (int i = 0; i < 12; ++i) {
        const RawPoint p = i < points.size() ? points[i] : RawPoint{uint16_t(1000 + i), uint8_t(i)};
        put_u16(body, p.distance);
        put_u8(body, p.intensity);
    }
    put_u16(body, end_raw);
    put_u16(body, 0x1234);  // frame time
    put_u16(body, 0xBEEF);  // checksum
    return legacy(1, body, timestamp, sequence);
}

// Unified 16-byte header followed by `body`.
inline QByteArray unified(uint8_t type, const QByteArray& body, uint8_t vendor = 1, uint16_t sequence = 9,
                          uint32_t timestamp = 5000)
{
    QByteArray d;
    put_u32(d, 0x4C495241u);
    put_u8(d, 2);  // version
    put_u8(d, vendor);
    put_u8(d, type);
    put_u8(d, 0);  // flags
    put_u16(d, sequence);
    put_u16(d, uint16_t(body.size()));
    put_u32(d, timestamp);
    return d + body;
}

// Unified data body announcing `count` points and carrying `present` complete ones.
inline QByteArray unified_data_body(int count, int present, uint16_t speed = 3600)
{
    QByteArray b;
    put_u16(b, speed);
    put_u16(b, 0);      // start angle
    put_u16(b, 36000);  // end angle
    put_u8(b, uint8_t(count));
    put_u8(b, 0);  // reserved
    for (int i = 0; i < present; ++i) {
        put_u16(b, uint16_t(i * 100));
        put_u16(b, uint16_t(500 + i));
        put_u8(b, uint8_t(i));
        put_u8(b, uint8_t(200 + i));
    }
    return b;
}

inline QByteArray unified_status_body(uint16_t temperature_raw = 253)
{
    QByteArray b;
    put_u8(b, 1);      // status
    put_u8(b, 3);      // error
    put_u16(b, 3600);  // motor speed
    put_u16(b, temperature_raw);
    put_u16(b, 12000);     // voltage
    put_u32(b, 86400);     // uptime
    put_u32(b, 1000000);   // total scans
    put_u32(b, 24000000);  // total points
    return b;
}

// A datagram sender on loopback.
class Sender {
public:
    Sender() : sock_(net::Socket::udp()) {}
    void send(uint16_t port, const QByteArray& datagram)
    {
        sock_.send_to(datagram.constData(), size_t(datagram.size()), net::Endpoint{"127.0.0.1", port});
    }
    // The port the datagrams come from (known after the first send).
    uint16_t local_port() const { return sock_.local_port(); }

private:
    net::Socket sock_;
};

// The addresses, ports and first arrival time recorded with each datagram.
struct RecordedEnds {
    uint32_t src_ip = 0x7F000001;
    uint16_t src_port = 40000;
    uint32_t dst_ip = 0x7F000001;
    uint16_t dst_port = 7000;
    int64_t t0_ns = 1700000000000000000LL;
};

// Records `stream` to a capture at `path`, datagram i arriving at
// t0_ns + i * gap_ms; true when every one was written without error.
inline bool record_stream(const QString& path, const QVector<QByteArray>& stream, int gap_ms = 10,
                          const RecordedEnds& ends = RecordedEnds())
{
    PcapRecorder r;
    if (!r.start(path))
        return false;
    QVector<PcapRecorder::Datagram> batch;
    for (int i = 0; i < stream.size(); ++i) {
        PcapRecorder::Datagram d;
        d.data = stream[i].constData();
        d.size = stream[i].size();
        d.src_ip = ends.src_ip;
        d.src_port = ends.src_port;
        d.dst_ip = ends.dst_ip;
        d.dst_port = ends.dst_port;
        d.arrival_ns = ends.t0_ns + int64_t(i) * gap_ms * 1000000;
        batch.append(d);
    }
    r.add_batch(batch.constData(), batch.size());
    r.stop();
    return r.packets_written() == uint64_t(stream.size()) && r.error_text().isEmpty();
}

}  // namespace scanfx
