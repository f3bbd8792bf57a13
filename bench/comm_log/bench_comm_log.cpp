// The communication log under a flood of received packets, printed (never
// asserted): the real window (offscreen) takes 1 000 000 received frames
// through the session's handling, each logged as its packet line and its hex
// dump (two lines, the dump of a 200-byte payload is 128 bytes long), with the
// event loop running between slices the way frames arrive from the link, and
// every line made to go into the pane.
//
// Prints the UI thread's CPU time and the wall time of every 10 000 packets
// (first against last; CPU time is what the machine's other load leaves
// alone), resident
// memory as it goes, the log pane's line count, and then "Save Log…" of the
// full pane: how long the save takes on the UI thread and whether the file
// holds exactly the pane's newest lines, each packet line followed by its
// dump, in order.
//
//   bench_comm_log [--packets N] [--slice K] [--keep DIR]
//
// Defaults: 1 000 000 packets, the event loop runs after every 100. The saved
// file goes to a temporary directory removed at the end, or to DIR with --keep.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "bench/support/process_stats.h"
#include "bench/support/window_process.h"
#include "link/command_frame.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Reads the saved log and checks it against the pane: the same lines, and
// the newest packets in order, each packet line followed by its dump.
struct FileCheck {
    long long bytes = 0, lines = 0, packet_lines = 0, dump_lines = 0, out_of_order = 0, differ_from_pane = 0;
};

FileCheck check_file(const QString& path, const QTextDocument* pane, long long packets)
{
    FileCheck c;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        c.out_of_order = 1;
        return c;
    }
    c.bytes = f.size();
    QTextBlock block = pane->begin();
    long long expect = -1;
    bool dump_due = false;
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        ++c.lines;
        if (line.endsWith('\n'))
            line.chop(1);
        if (!block.isValid() || block.text().toUtf8() != line)
            ++c.differ_from_pane;
        if (block.isValid())
            block = block.next();
        const int marker = line.indexOf("UNKNOWN_0xC8 (seq=");
        if (marker >= 0) {
            const long long seq = line.mid(marker + 18).split(',').value(0).toLongLong();
            if (dump_due || (expect >= 0 && seq != expect % 65536))
                ++c.out_of_order;
            expect = seq + 1;
            ++c.packet_lines;
            dump_due = true;
        } else if (line.contains("RX Data (200 bytes): ")) {
            if (!dump_due && c.packet_lines > 0)
                ++c.out_of_order;
            ++c.dump_lines;
            dump_due = false;
        }
    }
    if (block.isValid())
        ++c.differ_from_pane;  // the pane holds more lines than the file
    if (expect != (packets - 1) % 65536 + 1)
        ++c.out_of_order;  // the newest packet is not the last one saved
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_window_benchmark(argv);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption packets_opt(QStringLiteral("packets"), QStringLiteral("Packets to log."),
                                         QStringLiteral("n"), QStringLiteral("1000000"));
    const QCommandLineOption slice_opt(QStringLiteral("slice"), QStringLiteral("Packets per event-loop pass."),
                                       QStringLiteral("k"), QStringLiteral("100"));
    const QCommandLineOption keep_opt(QStringLiteral("keep"), QStringLiteral("Save the log into DIR and keep it."),
                                      QStringLiteral("dir"));
    parser.addOptions({packets_opt, slice_opt, keep_opt});
    const bool parsed = parser.parse(app.arguments());
    if (parsed && parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }
    if (!parsed || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s\n\n%s",
                     qPrintable(parsed ? QStringLiteral("unexpected argument") : parser.errorText()),
                     qPrintable(parser.helpText()));
        return 2;
    }
    const long long packets = std::max(1LL, parser.value(packets_opt).toLongLong());
    const int slice = std::max(1, parser.value(slice_opt).toInt());
    const QString keep = parser.value(keep_opt);
    QTemporaryDir temp;
    const QString save_dir = keep.isEmpty() ? temp.path() : keep;

    auto w = std::make_unique<LidarTestTool>();
    w->session().set_dialogs(std::make_unique<FakeDialogs>());
    w->show();
    QApplication::processEvents();
    QTextEdit* pane = &w->log_pane();

    QByteArray payload(200, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    PacketInfo info;
    info.header = TCP_PROTOCOL_HEADER;
    info.version = 1;
    info.cmd = 0xC8;  // no owner: logged only
    info.length = uint16_t(payload.size());

    std::printf("== %lld received packets into the log (line + 128-byte dump each), event loop every %d; load %.2f\n",
                packets, slice, load_1min());
    std::printf("  %9s %14s %12s %10s %10s %6s\n", "packets", "CPU ms/10000", "ms/10000", "RSS kB", "pane lines",
                "load");
    const long long chunk = 10000;
    std::vector<double> chunk_ms, chunk_cpu_ms;
    QElapsedTimer total;
    total.start();
    const double cpu0 = thread_cpu_s();
    QElapsedTimer t;
    t.start();
    double chunk_cpu0 = cpu0;
    long rss_first_full = 0, rss_max_after_full = 0;
    long long full_at = -1;
    for (long long i = 0; i < packets; ++i) {
        info.sequence = uint16_t(i);
        w->session().on_data_received(payload, info);
        if ((i + 1) % slice == 0) {
            QApplication::processEvents();
            // Every line into the pane (under a real flood the pane would
            // skip to the newest lines).
            w->session().log().flush();
        }
        if ((i + 1) % chunk == 0 || i + 1 == packets) {
            QApplication::processEvents();
            chunk_ms.push_back(t.nsecsElapsed() / 1e6);
            t.restart();
            const double cpu_now = thread_cpu_s();
            chunk_cpu_ms.push_back(1000.0 * (cpu_now - chunk_cpu0));
            chunk_cpu0 = cpu_now;
            const long rss = status_kb("VmRSS:");
            const int lines = pane->document()->blockCount();
            if (full_at < 0 && lines >= log_limits().pane_lines * 9 / 10) {
                full_at = i + 1;
                rss_first_full = rss;
            }
            if (full_at >= 0)
                rss_max_after_full = std::max(rss_max_after_full, rss);
            if ((i + 1) % (chunk * 10) == 0 || (i + 1) / chunk <= 1 || i + 1 == packets)
                std::printf("  %9lld %14.0f %12.0f %10ld %10d %6.2f\n", i + 1, chunk_cpu_ms.back(), chunk_ms.back(),
                            rss, lines, load_1min());
        }
    }
    const double cpu = thread_cpu_s() - cpu0;
    const double wall = total.nsecsElapsed() / 1e9;
    const int pane_lines = pane->document()->blockCount();

    // "Save Log…" of the full pane, on the UI thread as the button does it.
    const QString path = save_dir + QStringLiteral("/saved.log");
    QString error;
    QElapsedTimer save_timer;
    save_timer.start();
    const double save_cpu0 = thread_cpu_s();
    const int saved = w->log_pane().save(path, &error);
    const double save_ms = save_timer.nsecsElapsed() / 1e6;
    const double save_cpu_ms = 1000.0 * (thread_cpu_s() - save_cpu0);
    // The last full chunk of 10 000 (a shorter tail is left out).
    const size_t last_i = chunk_ms.size() >= 2 && packets % chunk ? chunk_ms.size() - 2 : chunk_ms.size() - 1;
    auto summary = [&](const char* what, const std::vector<double>& v) {
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %s: first 10 000 %.0f ms, last 10 000 %.0f ms, ratio %.2f (median %.0f ms, slowest %.0f ms)\n",
                    what, v.front(), v[last_i], v[last_i] / v.front(), sorted[sorted.size() / 2], sorted.back());
        std::printf("   ");
        for (double ms : v)
            std::printf(" %.0f", ms);
        std::printf("\n");
    };
    summary("UI thread CPU", chunk_cpu_ms);
    summary("wall", chunk_ms);
    std::printf("  %.1f s in all, UI thread CPU %.1f s, %.1f us per packet (two lines)\n", wall, cpu,
                1e6 * wall / double(packets));
    std::printf("  pane lines at the end: %d (limit %d)\n", pane_lines, log_limits().pane_lines);
    if (full_at >= 0)
        std::printf(
            "  RSS when the pane first held 90 %% of its limit (at %lld packets): %ld kB; highest after: %ld kB; "
            "peak (VmHWM) %ld kB\n",
            full_at, rss_first_full, rss_max_after_full, status_kb("VmHWM:"));
    if (saved < 0) {
        std::printf("  save: FAILED: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("  save: %d lines in %.0f ms (UI thread CPU %.0f ms)\n", saved, save_ms, save_cpu_ms);
    const FileCheck c = check_file(path, pane->document(), packets);
    std::printf("  saved file: %.1f MB, %lld lines; packet lines %lld, dumps %lld, lines unlike the pane's %lld, "
                "out of order %lld -> %s\n",
                c.bytes / 1e6, c.lines, c.packet_lines, c.dump_lines, c.differ_from_pane, c.out_of_order,
                c.lines == pane_lines && c.differ_from_pane == 0 && c.out_of_order == 0 ? "the pane's lines"
                                                                                        : "NOT THE PANE'S LINES");
    w.reset();
    return 0;
}
