// The window under a fast scan stream, printed (never asserted): the real
// LidarTestTool (offscreen, Data Stream tab showing) listens on loopback while
// the simulated device streams at a fixed rate.
//
// Prints frames counted against frames sent, how late a 10 ms heartbeat timer
// on the UI thread runs (UI latency), the UI thread's CPU share, and the
// resident memory once a second (it should stay flat after warm-up).
//
//   bench_scan_window [rate=5000] [seconds=10] [legacy|unified] [clearlog]
//
// The communication log keeps every line (one per ten scans), so it grows with
// the stream; "clearlog" clears it once a second to show that nothing else does.

#include "app/device_session.h"
#include "app/lidar_test_tool.h"
#include "scan/data_stream_tab.h"
#include "scan/udp_client.h"
#include "scan/scan_fixtures.h"
#include "scan/sim_stream.h"
#include "support/fake_dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QMap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

long status_kb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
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

// The window's widget named `name`; the benchmark cannot run without it.
template <typename T>
T* child(QObject* root, const char* name)
{
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    if (!w) {
        std::fprintf(stderr, "no widget named %s\n", name);
        std::exit(1);
    }
    return w;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    const double rate = args.size() > 1 ? args[1].toDouble() : 5000.0;
    const int seconds = args.size() > 2 ? args[2].toInt() : 10;
    const bool unified = args.size() > 3 && args[3] == QLatin1String("unified");
    const bool clear_log = args.size() > 4 && args[4] == QLatin1String("clearlog");

    PaintCounter paint_counter;
    app.installEventFilter(&paint_counter);
    LidarTestTool w;
    w.session().set_dialogs(std::make_unique<FakeDialogs>());
    w.show();
    child<QTabWidget>(&w, "tabs")->setCurrentIndex(3);  // Data Stream
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    if (!stream) {
        std::fprintf(stderr, "no Data Stream tab\n");
        return 1;
    }
    QTextEdit* log_pane = w.session().log_pane();
    const uint16_t port = free_udp_port();
    child<QSpinBox>(&w, "udp_port_input_stream")->setValue(port);
    child<QPushButton>(&w, "udp_listen_btn")->click();
    if (!stream->udp_client().is_running) {
        std::fprintf(stderr, "could not listen on %u\n", port);
        return 1;
    }

    sim::SimDevice device(
        scanfx::loopback_stream(port, unified ? sim::ScanFormat::Unified : sim::ScanFormat::Legacy, rate));
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }

    // Heartbeat: a 10 ms timer on the UI thread; its lateness is the UI latency.
    std::vector<double> lateness_ms;
    QElapsedTimer beat_clock;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double since = beat_clock.nsecsElapsed() / 1e6;
        beat_clock.restart();
        lateness_ms.push_back(std::max(0.0, since - 10.0));
    });

    std::printf("== window under a %s stream: %.0f frames/s for %d s (offscreen, Data Stream tab)\n",
                unified ? "unified" : "legacy", rate, seconds);
    std::printf("  %4s %12s %12s %10s %10s\n", "s", "sent", "counted", "RSS kB", "log lines");

    const double cpu0 = thread_cpu_s();
    QElapsedTimer wall;
    wall.start();
    beat_clock.start();
    heartbeat.start();
    device.set_streaming(true);
    int second = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++second;
        std::printf("  %4d %12llu %12llu %10ld %10d\n", second, (unsigned long long)device.scan_frames_sent(),
                    (unsigned long long)stream->total_frames(), status_kb("VmRSS:"), log_pane->document()->blockCount());
        std::fflush(stdout);
        if (clear_log)
            w.session().clear_log();
        if (second == seconds) {
            device.set_streaming(false);
            heartbeat.stop();
        }
        if (second >= seconds + 2)  // let the queue drain
            app.quit();
    });
    sampler.start(1000);
    // A UI thread that cannot keep up never gets back to its timers: give up
    // after a bounded time instead of running on.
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
    std::printf("  frames sent %llu, counted %llu, lost %lld\n", sent, counted, (long long)(sent - counted));
    std::printf("  heartbeat lateness: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu beats)\n",
                percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99), percentile(lateness_ms, 1.0),
                lateness_ms.size());
    std::printf("  UI thread CPU: %.1f %% of one core\n", 100.0 * cpu / elapsed);
    std::printf("  peak RSS (VmHWM): %ld kB\n", status_kb("VmHWM:"));
    std::printf("  paint events per second:");
    for (auto it = paint_counter.paints.cbegin(); it != paint_counter.paints.cend(); ++it)
        std::printf(" %s %.0f;", qPrintable(it.key()), it.value() / elapsed);
    std::printf("\n");
    return 0;
}
