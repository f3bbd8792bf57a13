// The window under a fast scan stream, printed (never asserted): the real
// LidarTestTool (offscreen, Data Stream tab showing) listens on loopback while
// the in-process simulated device streams at a fixed rate.
//
// Prints frames sent against frames counted (and what the tab itself counts
// as lost: sequence gaps, datagrams the socket dropped), the simulator's real
// sending rate, how late a 10 ms heartbeat timer on the UI thread runs (UI
// latency), the UI thread's CPU share, and resident memory over time with the
// log pane's line count, so that one sees RSS level off once the pane holds
// its limit.
//
//   bench_scan_window [--rate N] [--seconds S] [--format legacy|unified]
//                     [--clearlog] [--every K] [--persistence] [--record FILE]
//   bench_scan_window --replay FILE
//   scripts/bench-a11y bench_scan_window --bridge [--idle S] [...]
//
// --persistence draws the last revolution with fading instead of the latest
// scan. --record FILE records the stream with the tab's "Record…" while it runs and
// prints what the recording wrote and dropped. --replay FILE instead opens
// FILE with "Open Recording…" and plays it as fast as possible through the
// decoder and the tab, against a bare libpcap loop over the same file.
//
// --bridge (under scripts/bench-a11y) runs the window on Xvfb with Qt's
// accessibility bridge on a real AT-SPI bus and a screen reader's load beside
// it (bench/a11y_client): it registers for a screen reader's events and asks
// the window's tree for one button every 100 ms. Printed: that round trip's
// time (p50/p99/max) over --idle S seconds before the stream (default 5) and
// during the stream.
//
// Defaults: 5000 frames/s, 10 s, legacy. --every K prints every K-th second
// (default 1). --clearlog clears the log once a second.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "bench/support/a11y_bridge.h"
#include "bench/support/bare_pcap_loop.h"
#include "bench/support/heartbeat.h"
#include "bench/support/process_stats.h"
#include "bench/support/slow_events.h"
#include "bench/support/window_child.h"
#include "bench/support/window_process.h"
#include "core/clock.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/pcap_recorder.h"
#include "scan/record/replay_player.h"
#include "scan/record/scan_recording.h"
#include "scan/tab/data_stream_tab.h"
#include "scan/udp_client.h"
#include "scan/view/lidar_visualizer.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/scan_fixtures.h"
#include "support/sim_stream.h"

#include <pcap/pcap.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Counts paint events per widget class: what a scan makes the window redraw.
class PaintCounter : public QObject {
public:
    QMap<QString, int> paints;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints[QString::fromLatin1(o->metaObject()->className())];
        return false;
    }
};

// Times the scan view's paints: the filter runs each paint itself, between
// two clock readings.
class PaintTimer : public QObject {
public:
    std::vector<double> ms;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::Paint)
            return false;
        QElapsedTimer t;
        t.start();
        o->event(e);
        ms.push_back(t.nsecsElapsed() / 1e6);
        return true;
    }
};

struct Options {
    double rate = 5000;
    int seconds = 10;
    bool unified = false;
    bool clear_log = false;
    int every = 1;
    bool persistence = false;
    QString record;
    QString replay;
    bool bridge = false;
    int idle = 5;
    double slow_events_ms = 0;
};

Options parse(const QApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The window under a fast scan stream from the simulated device."));
    parser.addHelpOption();
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Frames per second."), QStringLiteral("n"),
                                  QStringLiteral("5000"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Length of the stream."),
                                     QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption format(QStringLiteral("format"), QStringLiteral("legacy or unified."),
                                    QStringLiteral("format"), QStringLiteral("legacy"));
    const QCommandLineOption clear_log(QStringLiteral("clearlog"), QStringLiteral("Clear the log once a second."));
    const QCommandLineOption every(QStringLiteral("every"), QStringLiteral("Print every K-th second."),
                                   QStringLiteral("k"), QStringLiteral("1"));
    const QCommandLineOption persistence(QStringLiteral("persistence"),
                                         QStringLiteral("Draw the last revolution with fading."));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Record the stream to FILE."),
                                    QStringLiteral("file"));
    const QCommandLineOption replay(QStringLiteral("replay"),
                                    QStringLiteral("Play FILE as fast as possible instead of streaming."),
                                    QStringLiteral("file"));
    const QCommandLineOption bridge(
        QStringLiteral("bridge"),
        QStringLiteral("A screen reader's load over the AT-SPI bus (under scripts/bench-a11y)."));
    const QCommandLineOption idle(QStringLiteral("idle"),
                                  QStringLiteral("With --bridge: seconds of round trips before the stream."),
                                  QStringLiteral("s"), QStringLiteral("5"));
    const QCommandLineOption slow(QStringLiteral("slow-events"),
                                  QStringLiteral("List the UI thread's events that took longer than MS."),
                                  QStringLiteral("ms"));
    parser.addOptions({rate, seconds, format, clear_log, every, persistence, record, replay, bridge, idle, slow});
    const bool parsed = parser.parse(app.arguments());
    if (parsed && parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        std::exit(0);
    }
    if (!parsed || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s\n\n%s",
                     qPrintable(parsed ? QStringLiteral("unexpected argument") : parser.errorText()),
                     qPrintable(parser.helpText()));
        std::exit(2);
    }
    Options o;
    o.rate = parser.value(rate).toDouble();
    o.seconds = std::max(1, parser.value(seconds).toInt());
    o.unified = parser.value(format) == QLatin1String("unified");
    o.clear_log = parser.isSet(clear_log);
    o.every = std::max(1, parser.value(every).toInt());
    o.persistence = parser.isSet(persistence);
    o.record = parser.value(record);
    o.replay = parser.value(replay);
    o.bridge = parser.isSet(bridge);
    o.idle = std::max(1, parser.value(idle).toInt());
    o.slow_events_ms = parser.value(slow).toDouble();
    return o;
}

// Plays `file` as fast as possible through the window's Data Stream tab.
int replay(QApplication& app, LidarTestTool& w, FakeDialogs& dialogs, DataStreamTab* stream, const QString& file)
{
    uint64_t packets = 0;
    const double bare_s = bare_pcap_loop(file, &packets);
    if (bare_s < 0) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
        return 1;
    }
    std::printf("== replay of %s (%.1f MB) through the window as fast as possible; load %.2f\n", qPrintable(file),
                QFileInfo(file).size() / 1e6, load_1min());
    std::printf("  bare libpcap loop: %llu packets in %.3f s = %.2f M packets/s\n", (unsigned long long)packets, bare_s,
                packets / bare_s / 1e6);

    Heartbeat heartbeat;
    std::vector<double>& lateness_ms = heartbeat.lateness_ms;
    // The port the file's datagrams went to: the first one's.
    int port = 0;
    {
        PcapReader reader;
        reader.set_port(0);
        PcapDatagram d;
        if (reader.open(file) && reader.next(d) == PcapReader::Status::Datagram)
            port = d.dst_port;
    }
    child<QSpinBox>(&w, "udp_port_input_stream")->setValue(port);
    {
        // The tab's background read alone, nothing else running: what the
        // replay below cannot be faster than.
        QElapsedTimer lt;
        lt.start();
        const auto alone = ScanRecording::load(file, port);
        std::printf("  the file read into memory alone: %.3f s (%d datagrams)\n", lt.nsecsElapsed() / 1e9,
                    alone ? alone->size() : 0);
    }
    std::atomic<uint64_t> batches{0};
    QObject::connect(&stream->replay_player(), &ReplayPlayer::batch_ready, &w,
                     [&batches](const ReplayBatch&) { ++batches; });
    const double cpu0 = thread_cpu_s();
    QElapsedTimer t;
    t.start();
    dialogs.open_file_paths << file;
    // As fast as possible from the start.
    child<QPushButton>(&w, "open_recording_btn")->click();
    const double load_s = t.nsecsElapsed() / 1e9;
    if (!stream->is_replaying()) {
        std::fprintf(stderr, "the tab did not open %s\n", qPrintable(file));
        return 1;
    }
    auto* speed = child<QComboBox>(&w, "replay_speed_combo");
    speed->setCurrentIndex(speed->findData(0.0));
    const auto recording = stream->replay_player().recording();
    // When the background read was done, against the play.
    std::atomic<int64_t> loaded_ns{0};
    std::thread load_watch([&] {
        recording->wait();
        loaded_ns = t.nsecsElapsed();
    });
    QObject::connect(&stream->replay_player(), &ReplayPlayer::finished, &app, [&] {
        // The last batches may still wait in the tab's queue.
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    heartbeat.start();
    app.exec();
    while (QCoreApplication::hasPendingEvents())
        QCoreApplication::processEvents();
    const double total = t.nsecsElapsed() / 1e9;
    const double cpu = thread_cpu_s() - cpu0;
    load_watch.join();
    std::printf("  window replay: load %.3f s + play %.3f s = %.3f s for %d datagrams = %.2f M datagrams/s "
                "(%.1f x the bare loop's time)\n",
                load_s, total - load_s, total, recording->size(), recording->size() / total / 1e6, total / bare_s);
    std::printf("  the background read of the file was done %.3f s after the click\n", loaded_ns.load() / 1e9);
    std::printf("  counted %llu frames, %llu points; tab: frames lost %llu; %llu batches\n",
                (unsigned long long)stream->total_frames(), (unsigned long long)stream->total_points(),
                (unsigned long long)stream->frames_lost(), (unsigned long long)batches.load());
    std::printf("  heartbeat lateness while playing: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu beats)\n",
                percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99), percentile(lateness_ms, 1.0),
                lateness_ms.size());
    std::printf("  UI thread CPU: %.1f %% of one core; peak RSS (VmHWM): %ld kB\n", 100.0 * cpu / total,
                status_kb("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_window_benchmark(argv);
    TimedApplication app(argc, argv);
    const Options opt = parse(app);

    PaintCounter paint_counter;
    app.installEventFilter(&paint_counter);
    LidarTestTool w;
    auto fake_dialogs = std::make_unique<FakeDialogs>();
    FakeDialogs& dialogs = *fake_dialogs;
    w.session().set_dialogs(std::move(fake_dialogs));
    w.show();
    child<QTabWidget>(&w, "tabs")->setCurrentIndex(3);  // Data Stream
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    if (!stream) {
        std::fprintf(stderr, "no Data Stream tab\n");
        return 1;
    }
    // The scan view's paint time; with --persistence it draws the whole kept
    // revolution, faded.
    PaintTimer view_paints;
    child<QWidget>(&w, "lidar_visualizer")->installEventFilter(&view_paints);
    if (opt.persistence) {
        child<QCheckBox>(&w, "persistence_check")->setChecked(true);
        child<QCheckBox>(&w, "fade_check")->setChecked(true);
    }
    QTextEdit* log_pane = &w.log_pane();
    const int pane_limit = log_limits().pane_lines;
    QLabel* lost_label = child<QLabel>(&w, "frames_lost_label");
    QLabel* dropped_label = child<QLabel>(&w, "datagrams_dropped_label");
    QLabel* rate_label = child<QLabel>(&w, "frame_rate_label");
    QLabel* busy_label = child<QLabel>(&w, "ui_dropped_label");
    if (!opt.replay.isEmpty())
        return replay(app, w, dialogs, stream, opt.replay);
    const uint16_t port = free_udp_port();
    child<QSpinBox>(&w, "udp_port_input_stream")->setValue(port);
    child<QPushButton>(&w, "udp_listen_btn")->click();
    if (!stream->udp_client().is_running) {
        std::fprintf(stderr, "could not listen on %u\n", port);
        return 1;
    }
    if (!opt.record.isEmpty()) {
        dialogs.save_file_paths << opt.record;
        child<QPushButton>(&w, "record_btn")->click();
        if (!stream->is_recording()) {
            std::fprintf(stderr, "could not record to %s\n", qPrintable(opt.record));
            return 1;
        }
    }

    // How the receiver's hand-over looks: queued calls (batches) against scans.
    std::atomic<uint64_t> batches{0};
    QObject::connect(
        &stream->udp_client(), &UdpClient::batch_received, &w,
        [&batches](const ScanBatch&) { batches.fetch_add(1, std::memory_order_relaxed); }, Qt::DirectConnection);

    sim::SimDevice device(
        scanfx::loopback_stream(port, opt.unified ? sim::ScanFormat::Unified : sim::ScanFormat::Legacy, opt.rate));
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }

    // Heartbeat: a 10 ms timer on the UI thread; its lateness is the UI latency.
    Heartbeat heartbeat;
    std::vector<double>& lateness_ms = heartbeat.lateness_ms;

    // A screen reader's round trips: first over an idle window, then during the stream.
    A11yBridge bridge;
    int64_t stream_from = 0, stream_to = 0;
    if (opt.bridge) {
        if (!bridge.start(app, child<QPushButton>(&w, "clear_log_btn")))
            return 1;
        std::printf("== accessibility bridge on (%s); a screen reader's round trip to \"%s\" every 100 ms, "
                    "%d s idle first\n",
                    qPrintable(QGuiApplication::platformName()), qPrintable(bridge.button_name()), opt.idle);
        QEventLoop idle_loop;
        QTimer::singleShot(opt.idle * 1000, &idle_loop, &QEventLoop::quit);
        idle_loop.exec();
    }
    std::printf("== window under a %s stream: %.0f frames/s for %d s (%s, Data Stream tab); load %.2f\n",
                opt.unified ? "unified" : "legacy", opt.rate, opt.seconds,
                opt.bridge ? "Xvfb, accessibility bridge" : "offscreen", load_1min());
    std::printf("  %4s %10s %10s %8s %9s %10s %6s\n", "s", "sent", "counted", "shown/s", "RSS kB", "log lines", "load");

    const double cpu0 = thread_cpu_s();
    QElapsedTimer wall;
    wall.start();
    QElapsedTimer stream_clock;
    heartbeat.start();
    app.note_events_over(opt.slow_events_ms);
    stream_from = monotonic_ns();
    QMap<QString, double> threads_at_stop, threads_at_start = thread_cpu_by_name();
    double client_at_start = bridge.client_cpu_s(), client_at_stop = 0;
    device.set_streaming(true);
    stream_clock.start();
    double stream_s = 0;
    unsigned long long sent_at_stop = 0;
    int second = 0;
    int filled_at = -1;  // second at which the log pane first held (nearly) its limit
    long rss_filled = 0, rss_after = 0, rss_peak_after = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++second;
        const long rss = status_kb("VmRSS:");
        const int lines = log_pane->document()->blockCount();
        if (filled_at < 0 && lines >= pane_limit * 95 / 100) {
            filled_at = second;
            rss_filled = rss;
        }
        if (filled_at >= 0) {
            rss_peak_after = std::max(rss_peak_after, rss);
            if (second == filled_at + 30)
                rss_after = rss;
        }
        if (second % opt.every == 0 || second == opt.seconds)
            std::printf("  %4d %10llu %10llu %8s %9ld %10d %6.2f\n", second,
                        (unsigned long long)device.scan_frames_sent(), (unsigned long long)stream->total_frames(),
                        qPrintable(rate_label->text()), rss, lines, load_1min());
        if (opt.clear_log)
            w.session().clear_log();
        if (second == opt.seconds) {
            device.set_streaming(false);
            stream_to = monotonic_ns();
            threads_at_stop = thread_cpu_by_name();
            app.note_events_over(0);
            client_at_stop = bridge.client_cpu_s();
            stream_s = stream_clock.nsecsElapsed() / 1e9;
            sent_at_stop = device.scan_frames_sent();
            heartbeat.stop();
        }
        if (second >= opt.seconds + 2)  // let the queue drain
            app.quit();
    });
    sampler.start(1000);
    // A UI thread that cannot keep up never gets back to its timers: give up
    // after a bounded time instead of running on.
    const int seconds = opt.seconds;
    std::thread watchdog([&device, seconds] {
        for (int i = 0; i < (seconds + 60) * 10 && device.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (device.running()) {
            std::printf("  gave up: the UI thread fell behind and never caught up (%llu frames sent)\n",
                        (unsigned long long)device.scan_frames_sent());
            std::fflush(stdout);
            std::_Exit(2);
        }
    });
    app.exec();
    const double cpu = thread_cpu_s() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;

    const unsigned long long sent = device.scan_frames_sent();
    const unsigned long long counted = stream->total_frames();
    device.stop();
    watchdog.join();
    std::printf("  simulator sent %.0f frames/s (asked %.0f)\n", double(sent_at_stop) / stream_s, opt.rate);
    std::printf("  frames sent %llu, counted %llu, lost %lld; tab: frames lost %s, datagrams dropped %s, dropped "
                "while the UI was busy %s\n",
                sent, counted, (long long)(sent - counted), qPrintable(lost_label->text()),
                qPrintable(dropped_label->text()), qPrintable(busy_label->text()));
    std::printf("  batches still waiting in the tab: %d\n", stream->waiting_batches());
    std::printf("  hand-over to the UI thread: %llu batches, %.1f scans per batch on average\n",
                (unsigned long long)batches.load(), batches.load() ? double(counted) / double(batches.load()) : 0.0);
    std::printf("  heartbeat lateness: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu beats)\n",
                percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99), percentile(lateness_ms, 1.0),
                lateness_ms.size());
    std::printf("  UI thread CPU: %.1f %% of one core\n", 100.0 * cpu / elapsed);
    {
        // Where the two cores went while streaming (the simulator's threads
        // carry this program's name).
        const double span = double(stream_to - stream_from) / 1e9;
        std::printf("  CPU while streaming, %% of one core:");
        for (auto it = threads_at_stop.cbegin(); it != threads_at_stop.cend(); ++it)
            std::printf(" %s %.0f;", qPrintable(it.key()),
                        100.0 * (it.value() - threads_at_start.value(it.key())) / span);
        if (opt.bridge)
            std::printf(" screen reader's client %.0f;", 100.0 * (client_at_stop - client_at_start) / span);
        std::printf("\n");
    }
    if (opt.bridge)
        bridge.print_round_trips(stream_from, stream_to, "streaming");
    std::printf("  peak RSS (VmHWM): %ld kB\n", status_kb("VmHWM:"));
    if (filled_at >= 0)
        std::printf("  log pane held its limit (%d lines) at %d s with RSS %ld kB; 30 s later RSS %s kB (%+.1f %%), "
                    "highest since %ld kB\n",
                    pane_limit, filled_at, rss_filled, rss_after ? qPrintable(QString::number(rss_after)) : "-",
                    rss_after ? 100.0 * double(rss_after - rss_filled) / double(rss_filled) : 0.0, rss_peak_after);
    else
        std::printf("  log pane did not reach its limit (%d lines)\n", pane_limit);
    {
        double sum = 0;
        for (double m : view_paints.ms)
            sum += m;
        std::printf("  scan view%s, %d points kept: %zu paints (%.1f/s), paint time mean %.3f ms, p99 %.3f ms, "
                    "max %.3f ms\n",
                    opt.persistence ? " (persistence, fade)" : "",
                    child<LidarVisualizer>(&w, "lidar_visualizer")->revolution().size(), view_paints.ms.size(),
                    view_paints.ms.size() / elapsed, view_paints.ms.empty() ? 0.0 : sum / view_paints.ms.size(),
                    percentile(view_paints.ms, 0.99), percentile(view_paints.ms, 1.0));
    }
    if (!opt.record.isEmpty()) {
        const bool still = stream->is_recording();
        child<QPushButton>(&w, "record_btn")->click();  // Stop Recording: the file is complete after it
        const PcapRecorder* r = stream->recorder();
        std::printf("  recording %s: %llu packets, %.1f MB written, %llu dropped%s\n", qPrintable(opt.record),
                    (unsigned long long)r->packets_written(), r->bytes_written() / 1e6,
                    (unsigned long long)r->packets_dropped(), still ? "" : " (it had ended on an error)");
    }
    app.print_slow_events();
    std::printf("  paint events per second:");
    for (auto it = paint_counter.paints.cbegin(); it != paint_counter.paints.cend(); ++it)
        std::printf(" %s %.0f;", qPrintable(it.key()), it.value() / elapsed);
    std::printf("\n");
    return 0;
}
