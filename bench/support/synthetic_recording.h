#pragma once
// A recording of the scan stream for the replay and export benchmarks:
// legacy scans of 12 points at 120 scans a second, written through the
// recorder in batches of 64 as the receiver hands them over. Prints what it
// wrote; false (with the reason printed) when the file cannot be written.

#include "scan/record/pcap_recorder.h"
#include "sim/device_encoders.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <cstdio>
#include <vector>

inline bool write_synthetic_recording(const QString& file, int n)
{
    PcapRecorder rec;
    QString error;
    if (!rec.start(file, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    std::vector<sim::ScanSample> pts(12);
    std::vector<QByteArray> frames(64);
    std::vector<PcapRecorder::Datagram> batch(64);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n;) {
        const int m = std::min(64, n - i);
        for (int k = 0; k < m; ++k, ++i) {
            for (int p = 0; p < 12; ++p)
                pts[size_t(p)] = {0, uint16_t(500 + (i + p) % 7000), uint8_t(i + p), 0};
            const int start = (i * 3000) % 36000;
            frames[size_t(k)] = sim::legacy_scan_frame(uint32_t(i * 8), uint16_t(i), 3600, uint16_t(start),
                                                       uint16_t(start + 2750), uint16_t(i * 8), pts);
            PcapRecorder::Datagram& d = batch[size_t(k)];
            d.data = frames[size_t(k)].constData();
            d.size = frames[size_t(k)].size();
            d.src_ip = 0x0A0A0A64;
            d.src_port = 7000;
            d.dst_ip = 0x0A0A0A06;
            d.dst_port = 7000;
            d.arrival_ns = 1700000000000000000LL + int64_t(i) * 8333333;
        }
        while (rec.add_batch(batch.data(), m) == 0 && rec.is_recording())
            ;  // the bench wants every datagram: wait for room (a receiver would drop)
    }
    rec.stop();
    const double s = double(t.nsecsElapsed()) / 1e9;
    std::printf("recording: %d datagrams, %.1f MB, written in %.2f s (%.2f M datagrams/s), %llu dropped\n", n,
                QFileInfo(file).size() / 1e6, s, n / s / 1e6, (unsigned long long)rec.packets_dropped());
    return true;
}
