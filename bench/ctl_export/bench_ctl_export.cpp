// `lidarctl export` of a 1 000 000-datagram recording against a bare libpcap
// loop over the same file in the same run: the whole program (load, decode,
// write, rename into place), as a script would run it.
//
//   bench_ctl_export [datagrams]    (default 1000000; the files go to $TMPDIR)
//
// The recording is made as bench_replay makes it (PcapRecorder, legacy scans
// of 60 bytes and 12 points). Speed is printed, never asserted.

#include "bench/support/bare_pcap_loop.h"
#include "bench/support/synthetic_recording.h"
#include "scan/record/pcap_recorder.h"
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

    // 1. make the recording
    if (!write_synthetic_recording(file, n))
        return 1;

    // 2. bare libpcap loop
    uint64_t bare_packets = 0;
    const double bare_s = print_bare_pcap_loop(file, &bare_packets);
    if (bare_s < 0)
        return 1;

    struct Case {
        const char* ext;
        bool binary;
    };
    for (const Case c : {Case{"csv", false}, Case{"ply", true}, Case{"pcd", true}, Case{"pcd", false}}) {
        const QString out =
            dir +
            QStringLiteral("/bench_ctl_export_%1.%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(c.ext));
        QStringList args{QStringLiteral("export"), file, out, QStringLiteral("--port"), QStringLiteral("7000")};
        if (c.binary)
            args << QStringLiteral("--binary");
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start(QStringLiteral(LIDARCTL), args);
        p.waitForFinished(-1);
        const double s = seconds(t);
        std::printf(
            "lidarctl export %s%s: exit %d, %.1f MB in %.3f s = %.2f M datagrams/s, %.2f x the bare loop's rate\n",
            c.ext, c.binary ? " binary" : "", p.exitCode(), QFileInfo(out).size() / 1e6, s, n / s / 1e6, bare_s / s);
        QFile::remove(out);
    }
    QFile::remove(file);
    return 0;
}
