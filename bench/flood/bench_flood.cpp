// The real window under floods, printed (never asserted): LidarTestTool
// offscreen, flooded over loopback for a while on one of its inputs:
//
//   udp-random     random bytes on the scan port (any host on the LAN can send there)
//   udp-truncated  legacy scan frames cut to 58 or 59 bytes: each one a decode error
//   udp-status     legacy status frames with bodies of 0..1458 random bytes
//   udp-mix        all of the above with valid legacy and unified scans and unified status frames
//   link           a command-link peer (the window connects to it) writing valid frames
//                  (GET_DATA, logged only; --link-code picks another reply code,
//                  e.g. 37 LIDAR_GET_DEVICE_INFO or 84 OTA_STATUS, which feed a tab's pane)
//   discovery      a discovery responder answering every scan with as many answers as it
//                  can, each with a MAC of its own; the picker scans again at once after each scan
//
// Per flood: idle baseline first, then the flood at the highest rate one
// sending thread reaches, then the way back to idle. Printed: peak resident
// memory over the idle baseline, how late a 10 ms heartbeat timer on the UI
// thread runs during the flood (p50/p99/max), and how long after the flood
// the window is idle again (heartbeat on time for 10 beats in a row and
// nothing left queued for the UI thread).
//
//   bench_flood [--flood all|NAME[,NAME...]] [--seconds S] [--idle S]
//               [--link-backlog-bytes N] [--log-pane-lines N] [--peer-send-buffer N]
//               [--accessibility] [--link-code CODE]       (--help lists them)
//   scripts/bench-a11y bench_flood --bridge [...]
//
// Defaults: all floods, 30 s each, 2 s idle baseline. With several floods each
// runs in a process of its own (peak memory is per process), and a table
// sums them up. The last two flags try other settings of the command link's
// backlog bound and the log pane's line limit; --accessibility runs the
// window as with a screen reader attached (Qt's events made, and taken by a
// handler that drops them). --bridge (under scripts/bench-a11y) runs it on
// Xvfb with Qt's real AT-SPI bridge instead, and a screen reader's load beside
// it (bench/a11y_client: its events, and one round trip into the window's
// tree every 100 ms, whose time is printed for the idle baseline and the
// flood; use --idle 5 or more for a baseline). Everything is sent to
// 127.0.0.1 only; senders stop at the deadline and after a fixed count at the
// latest.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "bench/flood/flood_traffic.h"
#include "bench/flood/rss_sampler.h"
#include "bench/support/a11y_bridge.h"
#include "bench/support/accessibility_on.h"
#include "bench/support/process_stats.h"
#include "bench/support/window_child.h"
#include "bench/support/window_process.h"
#include "core/clock.h"
#include "core/timings.h"
#include "discovery/device_discovery.h"
#include "discovery/device_picker.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "scan/tab/data_stream_tab.h"
#include "scan/udp_client.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/free_ports.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace flood;

const char* const FLOODS[] = {"udp-random", "udp-truncated", "udp-status", "udp-mix", "link", "discovery"};

// The window is idle again when the heartbeat is on time for this many beats
// in a row with nothing queued; it is given up on after DRAIN_LIMIT_NS.
constexpr int QUIET_BEATS = 10;
constexpr int64_t DRAIN_LIMIT_NS = int64_t(120) * 1000000000;
constexpr int HEARTBEAT_MS = 10;

struct Options {
    QStringList floods;
    int seconds = 30;
    int idle = 2;
    // What-if settings (0: the tool's default): the command link's backlog
    // bound and the lines the log pane keeps.
    int link_backlog_bytes = 0;
    int log_pane_lines = 0;
    // The command-link peer's send buffer: a board's TCP stack holds a few KB
    // of unsent data; 64 KB is generous. 0 leaves it to the kernel, which on
    // loopback lets it grow to 4 MB -- about 80 000 frames that the window
    // still has to work through after the peer's last write returned.
    int peer_send_buffer = 64 * 1024;
    // Accessibility on, as when a screen reader runs: every widget change
    // then makes its accessibility events (taken here by a handler that does
    // nothing with them, like a bridge with no one listening).
    bool accessibility = false;
    // Qt's real accessibility bridge and a screen reader's client.
    bool bridge = false;
    // The code of the frames the command-link peer writes.
    int link_code = TcpCommand::GET_DATA;
    QStringList passed_on;  // the settings above, for the per-flood processes
};

[[noreturn]] void usage_error(const QCommandLineParser& parser, const QString& error)
{
    std::fprintf(stderr, "%s\n\n%s", qPrintable(error), qPrintable(parser.helpText()));
    std::exit(2);
}

Options parse(const QApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The real window under floods on loopback: memory, UI-thread lateness and the way back to idle.\n"
        "Floods: udp-random udp-truncated udp-status udp-mix link discovery"));
    parser.addHelpOption();
    const QCommandLineOption flood_opt(QStringLiteral("flood"), QStringLiteral("all, or floods joined by ','."),
                                       QStringLiteral("name"), QStringLiteral("all"));
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("Length of each flood."),
                                         QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption idle_opt(QStringLiteral("idle"), QStringLiteral("Idle baseline before each flood."),
                                      QStringLiteral("s"), QStringLiteral("2"));
    const QCommandLineOption backlog_opt(QStringLiteral("link-backlog-bytes"),
                                         QStringLiteral("The command link's backlog bound (0: the tool's)."),
                                         QStringLiteral("n"));
    const QCommandLineOption pane_opt(QStringLiteral("log-pane-lines"),
                                      QStringLiteral("Lines the log pane keeps (0: the tool's)."), QStringLiteral("n"));
    const QCommandLineOption buffer_opt(QStringLiteral("peer-send-buffer"),
                                        QStringLiteral("The command-link peer's send buffer (0: the kernel's)."),
                                        QStringLiteral("n"));
    const QCommandLineOption a11y_opt(QStringLiteral("accessibility"),
                                      QStringLiteral("Run the window as with a screen reader attached."));
    const QCommandLineOption code_opt(QStringLiteral("link-code"),
                                      QStringLiteral("Reply code the command-link peer writes (default GET_DATA)."),
                                      QStringLiteral("code"));
    const QCommandLineOption bridge_opt(
        QStringLiteral("bridge"),
        QStringLiteral("A screen reader's load over the AT-SPI bus (under scripts/bench-a11y)."));
    parser.addOptions(
        {flood_opt, seconds_opt, idle_opt, backlog_opt, pane_opt, buffer_opt, a11y_opt, code_opt, bridge_opt});
    if (!parser.parse(app.arguments()))
        usage_error(parser, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        std::exit(0);
    }
    if (!parser.positionalArguments().isEmpty())
        usage_error(parser, QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    Options o;
    o.seconds = std::max(1, parser.value(seconds_opt).toInt());
    o.idle = std::max(1, parser.value(idle_opt).toInt());
    // The what-if settings go on to the per-flood processes as they were given.
    auto setting = [&](const QCommandLineOption& opt, int* field, int lo, int hi) {
        if (!parser.isSet(opt))
            return;
        const QString value = parser.value(opt);
        *field = std::clamp(value.toInt(), lo, hi);
        o.passed_on << QStringLiteral("--") + opt.names().first() << value;
    };
    setting(backlog_opt, &o.link_backlog_bytes, 0, INT_MAX);
    setting(buffer_opt, &o.peer_send_buffer, 0, INT_MAX);
    setting(code_opt, &o.link_code, 0, 255);
    setting(pane_opt, &o.log_pane_lines, 0, INT_MAX);
    if (parser.isSet(a11y_opt)) {
        o.accessibility = true;
        o.passed_on << QStringLiteral("--accessibility");
    }
    if (parser.isSet(bridge_opt)) {
        o.bridge = true;
        o.passed_on << QStringLiteral("--bridge");
    }

    const QString floods = parser.value(flood_opt);
    if (floods == QLatin1String("all")) {
        for (const char* f : FLOODS)
            o.floods << QString::fromLatin1(f);
        return o;
    }
    o.floods = floods.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& f : o.floods) {
        if (std::none_of(std::begin(FLOODS), std::end(FLOODS), [&](const char* n) { return f == QLatin1String(n); }))
            usage_error(parser, QStringLiteral("unknown flood %1").arg(f));
    }
    return o;
}

// --- one flood, in this process ---------------------------------------------------------

// The traffic of one flood and what the window made of it.
struct FloodRun {
    std::atomic<int64_t> deadline{0};  // set when the flood starts
    std::atomic<int64_t> sender_ended{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> finish{false};
    std::thread sender;
    std::vector<QByteArray> pool;
    net::Socket listener, responder;
    uint64_t frames_received = 0;
    uint64_t frames_at_end = 0;  // handled by the window when the sender ended
    int scans_done = 0, scans_started = 0, devices_listed = 0;
    // True when nothing is left queued for the UI thread.
    std::function<bool()> queues_empty = [] { return true; };

    // Ends the sender (at once, when the flood has not started) and waits for it.
    void stop()
    {
        finish = true;
        deadline = std::min<int64_t>(deadline.load() ? deadline.load() : monotonic_ns(), monotonic_ns());
        if (sender.joinable())
            sender.join();
    }
};

// The what-if settings; false when accessibility cannot be turned on.
bool apply_settings(const Options& opt)
{
    if (opt.link_backlog_bytes > 0)
        timings().link_backlog_bytes = opt.link_backlog_bytes;
    if (opt.log_pane_lines > 0)
        log_limits().pane_lines = opt.log_pane_lines;
    if (opt.accessibility && !turn_accessibility_on()) {
        std::fprintf(stderr, "could not turn accessibility on\n");
        return false;
    }
    return true;
}

// The Data Stream tab listens on a free port; the sender waits for the start.
bool start_udp_flood(LidarTestTool& w, DataStreamTab& stream, const QString& flood, FloodRun& run)
{
    child<QTabWidget>(&w, "tabs")->setCurrentIndex(3);  // Data Stream
    const uint16_t port = free_udp_port();
    child<QSpinBox>(&w, "udp_port_input_stream")->setValue(port);
    child<QPushButton>(&w, "udp_listen_btn")->click();
    if (!stream.udp_client().is_running) {
        std::fprintf(stderr, "could not listen on %u\n", port);
        return false;
    }
    run.pool = udp_pool(flood);
    UdpClient* client = &stream.udp_client();
    run.queues_empty = [client] { return client->backlog_bytes() == 0; };
    run.sender = std::thread([&run, port] {
        while (run.deadline.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        udp_sender(port, run.pool, run.deadline.load(), run.sent);
        run.sender_ended = monotonic_ns();
    });
    return true;
}

// The window connects to a command-link peer on loopback.
bool start_link_flood(QApplication& app, LidarTestTool& w, const Options& opt, FloodRun& run)
{
    run.listener = net::Socket::tcp();
    run.listener.set_reuse_addr();
    if (!run.listener.bind(LOOPBACK, 0) || !run.listener.listen()) {
        std::fprintf(stderr, "link peer: cannot listen\n");
        return false;
    }
    const uint16_t port = run.listener.local_port();
    run.sender = std::thread([&run, &opt] {
        link_peer(run.listener, opt.peer_send_buffer, opt.link_code, run.deadline, run.finish, run.sent,
                  run.sender_ended);
    });
    QObject::connect(&w.session(), &DeviceSession::frame_received, &w, [&run] { ++run.frames_received; });
    child<QLineEdit>(&w, "host_input")->setText(QString::fromLatin1(LOOPBACK));
    child<QSpinBox>(&w, "port_input")->setValue(port);
    child<QPushButton>(&w, "connect_btn")->click();
    QElapsedTimer waited;
    waited.start();
    while (!w.session().is_connected() && waited.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 50);
    if (!w.session().is_connected()) {
        std::fprintf(stderr, "the window did not connect to the peer\n");
        run.finish = true;
        run.deadline = monotonic_ns();
        run.sender.join();
        return false;
    }
    TcpClient* link = &w.session().link();
    run.queues_empty = [link] { return link->queued_bytes() == 0; };
    return true;
}

// The picker scans a responder on loopback, and again at once after each scan
// while the flood lasts.
bool start_discovery_flood(LidarTestTool& w, DevicePicker& picker, FloodRun& run)
{
    run.responder = net::Socket::udp();
    if (!run.responder.bind(LOOPBACK, 0)) {
        std::fprintf(stderr, "responder: cannot bind\n");
        return false;
    }
    DeviceDiscovery& d = picker.discovery();
    d.target_address = LOOPBACK;
    d.target_port = run.responder.local_port();
    d.discovery_port = free_udp_port();
    d.trace_sink = [](const QString&) {};  // the trace would fill this program's output
    run.sender = std::thread([&run] { discovery_responder(run.responder, run.deadline, run.sent, run.sender_ended); });
    QObject::connect(&d, &DeviceDiscovery::device_found, &w, [&run] { ++run.devices_listed; });
    QObject::connect(
        &d, &DeviceDiscovery::scan_complete, &w,
        [&run, &w](int) {
            ++run.scans_done;
            // Scan again at once while the flood lasts (after the picker
            // has taken the end of this scan).
            if (monotonic_ns() < run.deadline.load())
                QTimer::singleShot(0, &w, [&run, &w] {
                    ++run.scans_started;
                    child<QPushButton>(&w, "scan_devices_btn")->click();
                });
        },
        Qt::QueuedConnection);
    return true;
}

// The heartbeat's record: how late each beat came, and the phases of the run.
struct Beat {
    int64_t at_ns;
    double late_ms;
};
enum class Phase {
    Idle,
    Flood,
    Drain,
    After
};

struct Timeline {
    Phase phase = Phase::Idle;
    std::vector<Beat> beats;
    int64_t last_beat = 0;
    long base_rss = 0;
    int64_t flood_start = 0, flood_end = 0, idle_at = 0;
    int64_t quiet_run_start = 0;
    int quiet_run = 0;
    long rss_idle_again = 0, rss_after = 0;
};

// One beat of the 10 ms heartbeat on the UI thread (its lateness is the UI's):
// notes the end of the flood, then waits for the window to be idle again and
// ends the event loop 3 s after that (or when it never comes).
void on_heartbeat(QApplication& app, FloodRun& run, const RssSampler& rss, Timeline& tl)
{
    const int64_t t = monotonic_ns();
    const double late = std::max(0.0, double(t - tl.last_beat) / 1e6 - HEARTBEAT_MS);
    tl.last_beat = t;
    tl.beats.push_back({t, late});
    if (tl.phase == Phase::Flood && run.sender_ended.load() != 0) {
        tl.flood_end = run.sender_ended.load();
        run.frames_at_end = run.frames_received;
        tl.phase = Phase::Drain;
    }
    if (tl.phase != Phase::Drain)
        return;
    const bool quiet = late < 20.0 && run.queues_empty();
    if (!quiet) {
        tl.quiet_run = 0;
        return;
    }
    if (tl.quiet_run++ == 0)
        tl.quiet_run_start = std::max(t - int64_t(HEARTBEAT_MS) * 1000000, tl.flood_end);
    if (tl.quiet_run >= QUIET_BEATS) {
        tl.idle_at = tl.quiet_run_start;
        tl.rss_idle_again = rss.current();
        tl.phase = Phase::After;
        QTimer::singleShot(3000, &app, [&app, &tl, &rss] {
            tl.rss_after = rss.current();
            app.quit();
        });
    } else if (t - tl.flood_end > DRAIN_LIMIT_NS) {
        tl.phase = Phase::After;
        app.quit();
    }
}

// Ends the process when the window does not come back within `limit_s`.
class Watchdog {
public:
    explicit Watchdog(int limit_s)
        : thread_([this, limit_s] {
              for (int i = 0; i < limit_s * 10 && !done_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (!done_) {
                  std::printf("  gave up: the window did not come back within %d s\n", limit_s);
                  std::fflush(stdout);
                  std::_Exit(2);
              }
          })
    {
    }
    ~Watchdog()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// What the window made of the flood, by kind.
void print_window_outcome(LidarTestTool& w, DataStreamTab& stream, QTextEdit* log_pane, const QString& flood,
                          const FloodRun& run)
{
    if (flood.startsWith(QLatin1String("udp-"))) {
        auto label = [&](const char* name) {
            QLabel* l = w.findChild<QLabel*>(QString::fromLatin1(name));
            return l ? l->text() : QStringLiteral("-");
        };
        std::printf("  tab: frames %llu, lost %s, dropped by the socket %s, dropped (UI busy) %s\n",
                    (unsigned long long)stream.total_frames(), qPrintable(label("frames_lost_label")),
                    qPrintable(label("datagrams_dropped_label")), qPrintable(label("ui_dropped_label")));
        int reports = 0, summaries = 0;
        for (const QString& line : log_pane->toPlainText().split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("more like it")))
                ++summaries;
            else if (line.contains(QLatin1String("] [X] UDP: ")))
                ++reports;
        }
        std::printf("  log: %d lines in the pane, %d receiver reports as they are, %d summaries\n",
                    log_pane->document()->blockCount(), reports, summaries);
    } else if (flood == QLatin1String("link")) {
        std::printf("  window handled %llu frames (%llu of them after the sender's last write); log pane %d lines\n",
                    (unsigned long long)run.frames_received,
                    (unsigned long long)(run.frames_received - run.frames_at_end), log_pane->document()->blockCount());
    } else {
        std::printf("  scans started %d, completed %d; devices listed %d (last scan: %d in the list)\n",
                    run.scans_started, run.scans_done, run.devices_listed,
                    child<QComboBox>(&w, "device_combo")->count());
    }
}

// Memory, heartbeat lateness and the way back to idle, and the RESULT line
// that run_all gathers.
void print_measurements(const QString& flood, const FloodRun& run, const Timeline& tl, const RssSampler& rss)
{
    std::vector<double> during, idle_beats;
    for (const Beat& b : tl.beats) {
        if (b.at_ns < tl.flood_start)
            idle_beats.push_back(b.late_ms);
        else if (b.at_ns <= tl.flood_end)
            during.push_back(b.late_ms);
    }
    const double flood_s = double(tl.flood_end - tl.flood_start) / 1e9;
    const long peak_over = rss.peak() - tl.base_rss;
    const double idle_ms = tl.idle_at ? double(tl.idle_at - tl.flood_end) / 1e6 : -1;
    std::printf("  RSS: idle baseline %ld kB, peak %ld kB (%+.1f MB), idle again %ld kB, 3 s later %ld kB\n",
                tl.base_rss, rss.peak(), peak_over / 1024.0, tl.rss_idle_again, tl.rss_after);
    std::printf("  heartbeat lateness during the flood: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu beats; idle p99 "
                "%.2f ms)\n",
                percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0), during.size(),
                percentile(idle_beats, 0.99));
    if (idle_ms >= 0)
        std::printf("  idle again %.0f ms after the flood\n", idle_ms);
    else
        std::printf("  not idle again within %lld s\n", (long long)(DRAIN_LIMIT_NS / 1000000000));
    std::printf("RESULT %s rate=%.0f base_kb=%ld peak_over_kb=%ld p99_ms=%.2f max_ms=%.2f idle_ms=%.0f load=%.2f\n",
                qPrintable(flood), double(run.sent.load()) / flood_s, tl.base_rss, peak_over, percentile(during, 0.99),
                percentile(during, 1.0), idle_ms, load_1min());
}

int run_one(QApplication& app, const QString& flood, const Options& opt)
{
    const bool udp = flood.startsWith(QLatin1String("udp-"));
    if (!apply_settings(opt))
        return 1;
    RssSampler rss;
    LidarTestTool w;
    w.session().set_dialogs(std::make_unique<FakeDialogs>());
    w.show();
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    DevicePicker* picker = w.findChild<DevicePicker*>();
    if (!stream || !picker) {
        std::fprintf(stderr, "no Data Stream tab or device picker\n");
        return 1;
    }
    QTextEdit* log_pane = &w.log_pane();

    // A screen reader's round trips, from the idle baseline on.
    A11yBridge bridge;
    if (opt.bridge && !bridge.start(app, child<QPushButton>(&w, "clear_log_btn")))
        return 1;

    FloodRun run;
    const bool started = udp                              ? start_udp_flood(w, *stream, flood, run)
                         : flood == QLatin1String("link") ? start_link_flood(app, w, opt, run)
                                                          : start_discovery_flood(w, *picker, run);
    if (!started)
        return 1;

    Timeline tl;
    tl.beats.reserve(size_t(opt.seconds + opt.idle + 200) * 110);
    tl.last_beat = monotonic_ns();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(HEARTBEAT_MS);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { on_heartbeat(app, run, rss, tl); });

    std::printf("== %s flood, %d s (%s window%s); load %.2f\n", qPrintable(flood), opt.seconds,
                opt.bridge ? "Xvfb, accessibility bridge," : "offscreen", udp ? ", Data Stream tab showing" : "",
                load_1min());
    if (!opt.passed_on.isEmpty())
        std::printf("  settings: link backlog %d bytes, log pane %d lines, link peer's send buffer %d bytes, "
                    "accessibility %s\n",
                    timings().link_backlog_bytes, log_limits().pane_lines, opt.peer_send_buffer,
                    QAccessible::isActive() ? "on" : "off");
    // The flood starts after the idle baseline.
    QTimer::singleShot(opt.idle * 1000, &app, [&] {
        tl.base_rss = rss.current();
        rss.reset_peak();
        tl.phase = Phase::Flood;
        tl.flood_start = monotonic_ns();
        run.deadline = tl.flood_start + int64_t(opt.seconds) * 1000000000;
        if (flood == QLatin1String("discovery")) {
            ++run.scans_started;
            child<QPushButton>(&w, "scan_devices_btn")->click();
        }
    });
    // Progress once a second (late when the UI thread is busy: that shows too),
    // with the beats since the last line and the latest of them.
    QTimer progress;
    int second = 0;
    size_t beats_seen = 0;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        if (tl.phase != Phase::Flood)
            return;
        ++second;
        double worst = 0;
        for (size_t i = beats_seen; i < tl.beats.size(); ++i)
            worst = std::max(worst, tl.beats[i].late_ms);
        std::printf("  %3d s: sent %12llu, RSS %7ld kB, log lines %6d, beats %3zu (latest %6.1f ms late), load %.2f\n",
                    second, (unsigned long long)run.sent.load(), rss.current(), log_pane->document()->blockCount(),
                    tl.beats.size() - beats_seen, worst, load_1min());
        beats_seen = tl.beats.size();
    });
    progress.start(1000);
    heartbeat.start();

    {
        Watchdog watchdog(opt.idle + opt.seconds + 180);
        app.exec();
    }
    run.stop();

    const double flood_s = double(tl.flood_end - tl.flood_start) / 1e9;
    std::printf("  sent %llu %s in %.1f s (%.0f/s)\n", (unsigned long long)run.sent.load(),
                flood == QLatin1String("link") ? "frames" : "datagrams", flood_s, double(run.sent.load()) / flood_s);
    print_window_outcome(w, *stream, log_pane, flood, run);
    if (opt.bridge)
        bridge.print_round_trips(tl.flood_start, tl.flood_end, "flood");
    print_measurements(flood, run, tl, rss);
    if (flood == QLatin1String("link"))
        w.session().disconnect_from_device();
    return 0;
}

// --- several floods: one process each, then a table ---------------------------------------

int run_all(QApplication& app, const Options& opt)
{
    QStringList results;
    for (const QString& flood : opt.floods) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(app.applicationFilePath(),
                QStringList{QStringLiteral("--flood"), flood, QStringLiteral("--seconds"), QString::number(opt.seconds),
                            QStringLiteral("--idle"), QString::number(opt.idle)} +
                    opt.passed_on);
        QByteArray out;
        while (!p.waitForFinished(200)) {
            const QByteArray chunk = p.readAllStandardOutput();
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stdout);
            out += chunk;
            if (p.state() == QProcess::NotRunning)
                break;
        }
        const QByteArray rest = p.readAllStandardOutput();
        std::fwrite(rest.constData(), 1, size_t(rest.size()), stdout);
        out += rest;
        bool found = false;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("RESULT ")) {
                results << QString::fromUtf8(line.mid(7));
                found = true;
            }
        }
        if (!found)
            results << flood + QStringLiteral(" failed");
    }
    std::printf("\n%-14s %12s %10s %14s %9s %9s %10s %6s\n", "flood", "rate/s", "idle MB", "peak over MB", "p99 ms",
                "max ms", "idle after", "load");
    for (const QString& r : results) {
        const QStringList f = r.split(QLatin1Char(' '));
        if (f.size() < 8) {
            std::printf("%s\n", qPrintable(r));
            continue;
        }
        auto v = [&](int i) { return f[i].section(QLatin1Char('='), 1).toDouble(); };
        std::printf("%-14s %12.0f %10.1f %14.1f %9.2f %9.2f %8.0f ms %6.2f\n", qPrintable(f[0]), v(1), v(2) / 1024.0,
                    v(3) / 1024.0, v(4), v(5), v(6), v(7));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_window_benchmark(argv);
    QApplication app(argc, argv);
    const Options opt = parse(app);
    if (opt.floods.size() == 1)
        return run_one(app, opt.floods.first(), opt);
    return run_all(app, opt);
}
