// Replay and export speed of a 1 000 000-datagram recording, each against a
// bare libpcap loop over the same file in the same run.
//
//   bench_replay [datagrams]    (default 1000000; the file goes to $TMPDIR)
//
// 1. The recording is made with PcapRecorder from legacy scans built by the
//    simulator's encoder (60 bytes, 12 points each).
// 2. Bare loop: pcap_open_offline + pcap_next_ex over every packet, summing
//    the captured bytes (the floor of any reader).
// 3. Replay: ScanRecording::load + ReplayPlayer as fast as possible, every
//    datagram of every batch through decode_datagram (the receiver's decoder).
// 4. Export: the whole recording to CSV, PLY/PCD binary and PCD ASCII.
// Speed is printed, never asserted.

#include "bench/support/bare_pcap_loop.h"
#include "bench/support/bench_args.h"
#include "bench/support/synthetic_recording.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/pcap_recorder.h"
#include "scan/record/replay_player.h"
#include "scan/record/scan_export.h"
#include "scan/record/scan_recording.h"
#include "scan/scan_codec.h"
#include "sim/device_encoders.h"

#include <pcap/pcap.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
    const BenchArgs args(
        app, QStringLiteral("Recording, reading and replaying a capture of the scan stream."),
        {{QStringLiteral("datagrams"), QStringLiteral("Datagrams in the capture (default 1000000).")}});
    const int n = args.whole(0, 1000000);
    const QString dir = QDir::tempPath();
    const QString file = dir + QStringLiteral("/bench_replay_%1.pcap").arg(QCoreApplication::applicationPid());

    // 1. make the recording
    if (!write_synthetic_recording(file, n))
        return 1;

    // 2. bare libpcap loop
    uint64_t bare_packets = 0;
    const double bare_s = print_bare_pcap_loop(file, &bare_packets);
    if (bare_s < 0)
        return 1;

    // 3. replay as fast as possible through the decoder
    std::shared_ptr<const ScanRecording> recording;
    {
        QElapsedTimer t;
        t.start();
        recording = ScanRecording::load(file);
        const double load_s = seconds(t);
        ReplayPlayer player;
        player.set_recording(recording);
        player.set_fastest(true);
        uint32_t counter = 0;
        uint64_t scans = 0, points = 0, batches = 0;
        DecodedDatagram out;
        QVector<ScanPoint> shared;
        out.shared_points = &shared;
        QObject::connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) {
            ++batches;
            shared.resize(0);
            for (int i = 0; i < b.count; ++i)
                if (decode_datagram(b.data(i), b.size(i), counter, out) == DatagramKind::Scan)
                    ++scans;
            points += uint64_t(shared.size());
        });
        QObject::connect(&player, &ReplayPlayer::finished, &app, &QCoreApplication::quit);
        player.play();
        app.exec();
        const double total = seconds(t);
        std::printf("replay (load %.3f s + play %.3f s): %llu scans, %llu points, %llu batches in %.3f s = %.2f M "
                    "datagrams/s (%.2f x the bare loop's time)\n",
                    load_s, total - load_s, (unsigned long long)scans, (unsigned long long)points,
                    (unsigned long long)batches, total, n / total / 1e6, total / bare_s);
    }

    // 4. export of the whole recording
    struct Out {
        const char* name;
        bool binary;
    };
    for (const Out& o : {Out{"csv", false}, Out{"ply", true}, Out{"pcd", true}, Out{"pcd", false}}) {
        const QString path =
            dir + QStringLiteral("/bench_replay_%1.%2").arg(QCoreApplication::applicationPid()).arg(o.name);
        QElapsedTimer t;
        t.start();
        const ExportResult r = export_recording(path, *recording, 0, 1e12, o.binary);
        const double s = seconds(t);
        std::printf("export %s %s: %llu points, %.1f MB in %.3f s = %.2f M points/s, %.2f M datagrams/s (%.1f x the "
                    "bare loop's time)%s\n",
                    o.name, o.binary ? "binary" : "ascii", (unsigned long long)r.points, QFileInfo(path).size() / 1e6,
                    s, r.points / s / 1e6, n / s / 1e6, s / bare_s, r.ok ? "" : qPrintable(" FAILED " + r.error));
        QFile::remove(path);
    }
    QFile::remove(file);
    return 0;
}
