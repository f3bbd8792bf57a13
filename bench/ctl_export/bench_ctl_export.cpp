// `lidarctl export` of a 1 000 000-datagram recording against a bare libpcap
// loop over the same file in the same run: the whole program (load, decode,
// write, rename into place), as a script would run it.
//
//   bench_ctl_export [datagrams]    (default 1000000; the files go to $TMPDIR)
//
// The recording is made as bench_replay makes it (PcapRecorder, legacy scans
// of 60 bytes and 12 points). Speed is printed, never asserted.

#include "bench/support/bare_pcap_loop.h"
#include "scan/pcap_recorder.h"
#include "sim/device_encoders.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>

namespace {

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const QString dir = QDir::tempPath();
    const QString file = dir + QStringLiteral("/bench_ctl_export_%1.pcap").arg(QCoreApplication::applicationPid());

    // 1. make the recording: 120 scans a second, batches of 64 like the receiver's
    {
        PcapRecorder rec;
        QString error;
        if (!rec.start(file, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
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
        std::printf("recording: %d datagrams, %.1f MB, written in %.2f s (%.2f M datagrams/s), %llu dropped\n", n,
                    QFileInfo(file).size() / 1e6, seconds(t), n / seconds(t) / 1e6,
                    (unsigned long long)rec.packets_dropped());
    }

    // 2. bare libpcap loop
    uint64_t bare_packets = 0;
    QString bare_error;
    const double bare_s = bare_pcap_loop(file, &bare_packets, &bare_error);
    if (bare_s < 0) {
        std::fprintf(stderr, "%s\n", qPrintable(bare_error));
        return 1;
    }
    std::printf("bare libpcap loop: %llu packets in %.3f s = %.2f M packets/s\n", (unsigned long long)bare_packets,
                bare_s, bare_packets / bare_s / 1e6);

    struct Case {
        const char* ext;
        bool binary;
    };
    for (const Case c : {Case{"csv", false}, Case{"ply", true}, Case{"pcd", true}, Case{"pcd", false}}) {
        const QString out = dir + QStringLiteral("/bench_ctl_export_%1.%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(c.ext));
        QStringList args{QStringLiteral("export"), file, out, QStringLiteral("--port"), QStringLiteral("7000")};
        if (c.binary)
            args << QStringLiteral("--binary");
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start(QStringLiteral(LIDARCTL), args);
        p.waitForFinished(-1);
        const double s = seconds(t);
        std::printf("lidarctl export %s%s: exit %d, %.1f MB in %.3f s = %.2f M datagrams/s, %.2f x the bare loop's rate\n",
                    c.ext, c.binary ? " binary" : "", p.exitCode(), QFileInfo(out).size() / 1e6, s, n / s / 1e6,
                    bare_s / s);
        QFile::remove(out);
    }
    QFile::remove(file);
    return 0;
}
