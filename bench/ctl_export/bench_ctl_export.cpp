// `lidarctl export` of a 1 000 000-datagram recording against its physical
// floor, measured in the same run: a bare libpcap loop over the recording
// plus writing as many bytes as the export writes, in 1 MiB write() calls, to
// a new file in the same folder that is then closed and renamed into place
// (as the exporter does). The export is the whole program (load, decode,
// write, rename), as a script would run it. Floor and export alternate, round
// after round; each round's export time is divided by the floor of the same
// round, and the median and range over the rounds are printed.
//
//   bench_ctl_export [datagrams] [rounds] [lidarctl]
//       (1000000, 5, the lidarctl built with it; files go to $TMPDIR)
//
// The recording is made as bench_replay makes it (PcapRecorder, legacy scans
// of 60 bytes and 12 points). Neither side calls fsync: both end when the
// bytes are in the page cache. Speed is printed, never asserted.

#include "bench/support/bare_pcap_loop.h"
#include "bench/support/bench_args.h"
#include "bench/support/process_stats.h"
#include "bench/support/synthetic_recording.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Writes `bytes` to a new `path`.tmp in 1 MiB write() calls, closes it and
// renames it to `path`: the seconds taken, -1 on failure.
double write_floor(const QString& path, qint64 bytes)
{
    static const std::vector<char> block(1 << 20, 'x');
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    QElapsedTimer t;
    t.start();
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    for (qint64 left = bytes; left > 0;) {
        const size_t n = size_t(std::min<qint64>(left, qint64(block.size())));
        if (::write(fd, block.data(), n) != ssize_t(n)) {
            ::close(fd);
            return -1;
        }
        left -= qint64(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
        return -1;
    return seconds(t);
}

// CPU seconds (user and system) of this process or of its waited-for children.
double cpu_seconds(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Case {
    const char* ext;
    bool binary;
    QString out;
    qint64 bytes = 0;
    std::vector<double> read_s, write_s, floor_s, export_s, ratio, floor_cpu, export_cpu;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args(
        app, QStringLiteral("lidarctl export against the bare read plus write of its output"),
        {{QStringLiteral("datagrams"), QStringLiteral("Datagrams in the recording (1000000).")},
         {QStringLiteral("rounds"), QStringLiteral("Rounds of floor and export (5).")},
         {QStringLiteral("lidarctl"), QStringLiteral("The program to run (the one built with this).")}});
    const int n = args.whole(0, 1000000);
    const int rounds = std::max(1, args.whole(1, 5));
    const QString program = args.text(2, QStringLiteral(LIDARCTL));
    const QString dir = QDir::tempPath();
    const QString base = dir + QStringLiteral("/bench_ctl_export_%1").arg(QCoreApplication::applicationPid());
    const QString file = base + QStringLiteral(".pcap");

    // 1. make the recording
    if (!write_synthetic_recording(file, n))
        return 1;

    std::vector<Case> cases = {{"csv", false}, {"ply", true}, {"pcd", true}, {"pcd", false}};
    auto run_export = [&](const Case& c, double* s) {
        QStringList a{QStringLiteral("export"), file, c.out, QStringLiteral("--port"), QStringLiteral("7000")};
        if (c.binary)
            a << QStringLiteral("--binary");
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start(program, a);
        p.waitForFinished(-1);
        *s = seconds(t);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            std::fprintf(stderr, "lidarctl export %s failed: %s\n", c.ext, p.readAllStandardError().constData());
            return false;
        }
        return true;
    };

    // 2. one export of each format first: the size of its output (the bytes
    // the floor writes), and the recording in the page cache.
    for (Case& c : cases) {
        c.out = base + QStringLiteral("%1.%2").arg(c.binary ? "-bin" : "").arg(QLatin1String(c.ext));
        double s;
        if (!run_export(c, &s))
            return 1;
        c.bytes = QFileInfo(c.out).size();
        QFile::remove(c.out);
    }

    // 3. rounds: per format, the floor then the export
    std::printf("load before the rounds: %.2f\n", load_1min());
    for (int r = 0; r < rounds; ++r) {
        for (Case& c : cases) {
            uint64_t packets = 0;
            const double cpu0 = cpu_seconds(RUSAGE_SELF);
            const double read = bare_pcap_loop(file, &packets);
            const double write = write_floor(c.out, c.bytes);
            const double cpu1 = cpu_seconds(RUSAGE_SELF);
            QFile::remove(c.out);
            double s;
            const double child0 = cpu_seconds(RUSAGE_CHILDREN);
            if (read < 0 || write < 0 || !run_export(c, &s))
                return 1;
            c.floor_cpu.push_back(cpu1 - cpu0);
            c.export_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - child0);
            if (QFileInfo(c.out).size() != c.bytes) {
                std::fprintf(stderr, "lidarctl export %s wrote another size\n", c.ext);
                return 1;
            }
            QFile::remove(c.out);
            c.read_s.push_back(read);
            c.write_s.push_back(write);
            c.floor_s.push_back(read + write);
            c.export_s.push_back(s);
            c.ratio.push_back(s / (read + write));
        }
    }
    std::printf("load after the rounds: %.2f\n", load_1min());

    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("%s, %d datagrams, %d rounds; median (range) seconds\n", qPrintable(program), n, rounds);
    auto span = [](const std::vector<double>& v, const char* fmt) {
        char m[32], lo[32], hi[32];
        std::snprintf(m, sizeof m, fmt, median(v));
        std::snprintf(lo, sizeof lo, fmt, *std::min_element(v.begin(), v.end()));
        std::snprintf(hi, sizeof hi, fmt, *std::max_element(v.begin(), v.end()));
        return std::string(m) + " (" + lo + "-" + hi + ")";
    };
    for (const Case& c : cases) {
        std::printf("%-10s CPU seconds (user + system): floor %s, export %s\n",
                    qPrintable(QStringLiteral("%1%2").arg(QLatin1String(c.ext), c.binary ? " bin" : "")),
                    span(c.floor_cpu, "%.3f").c_str(), span(c.export_cpu, "%.3f").c_str());
    }
    for (const Case& c : cases) {
        std::printf("%-10s %6.1f MB: read %s + write %s = floor %s; export %s = %s x floor\n",
                    qPrintable(QStringLiteral("%1%2").arg(QLatin1String(c.ext), c.binary ? " bin" : "")),
                    double(c.bytes) / 1e6, span(c.read_s, "%.3f").c_str(), span(c.write_s, "%.3f").c_str(),
                    span(c.floor_s, "%.3f").c_str(), span(c.export_s, "%.3f").c_str(), span(c.ratio, "%.2f").c_str());
    }
    std::printf("peak RSS of the largest export: %.1f MB\n", double(ru.ru_maxrss) / 1024);
    QFile::remove(file);
    return 0;
}
