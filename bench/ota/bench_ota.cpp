// Wall time of both firmware upgrades, driven through the real OTA Upgrade tab
// against the in-process SimDevice on 127.0.0.1, with the default timings.
// Prints, asserts nothing.
//
//   bench_ota [rounds=5] [app|boot|both] [shown|hidden]
//
// P3: an application upgrade of a 49 152-byte image (192 packets). Its floor
//     is the pauses the upgrade adds: 50 ms after START + 192 x 10 ms.
// P4: a bootloader upgrade of a 53 248-byte image (208 packets). Its floor is
//     the waits: 5 x 100 ms after the reboot command + 30 x 100 ms for the
//     bootloader to start.
//
// The tab is shown (offscreen) and paints as it would in the window, unless
// "hidden" is asked for, which leaves the painting out of the figures.
// A 10 ms heartbeat timer on the UI thread measures how late the event loop
// runs while an upgrade is under way.
//
// For the application upgrade it also prints, over all rounds, how late each
// frame went out after its pause (from the moment the link read the reply
// off the socket to the next frame's send, minus the pause) and how long
// each exchange took (the send to the reply's read). Before each round a bare
// loop of 193 pauses on the same kind of timer (a timerfd aimed at a
// deadline, nothing else to do) measures how late this machine wakes a
// sleeping thread right then: the limit no upgrade can beat.

#include "bench/support/bench_args.h"
#include "core/clock.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"
#include "upgrade/firmware_tab.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

bool g_show_tab = true;

QByteArray image_of(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 256) & 0xFF);
    return out;
}

// Lateness of a 10 ms heartbeat while it runs.
class Heartbeat {
public:
    Heartbeat()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            late_ms_.push_back(std::max(0.0, double(now - last_) / 1e6 - 10.0));
            last_ = now;
        });
        clock_.start();
        last_ = clock_.nsecsElapsed();
        timer_.start(10);
    }
    double max_ms() const { return late_ms_.empty() ? 0 : *std::max_element(late_ms_.begin(), late_ms_.end()); }
    double p99_ms() const
    {
        if (late_ms_.empty())
            return 0;
        std::vector<double> v = late_ms_;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<double> late_ms_;
};

// How late a bare timerfd wakes the event loop at 10 ms deadlines, each
// counted from the wake-up before it: `count` pauses, nothing else running.
std::vector<double> bare_timer_lateness(int count)
{
    std::vector<double> late_ms;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return late_ms;
    QEventLoop loop;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    int64_t deadline = 0;
    auto arm = [&](int64_t from) {
        deadline = from + 10 * 1000000;
        itimerspec at{};
        at.it_value.tv_sec = time_t(deadline / 1000000000);
        at.it_value.tv_nsec = long(deadline % 1000000000);
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &at, nullptr);
    };
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        uint64_t n = 0;
        if (::read(fd, &n, sizeof n) != ssize_t(sizeof n))
            return;
        const int64_t now = monotonic_ns();
        late_ms.push_back(double(now - deadline) / 1e6);
        if (int(late_ms.size()) < count)
            arm(now);
        else
            loop.quit();
    });
    arm(monotonic_ns());
    loop.exec();
    ::close(fd);
    return late_ms;
}

struct Round {
    double wall_ms = 0;
    std::vector<double> step_ms;       // application: time between two DATA replies
    std::vector<double> late_ms;       // application: each frame's send after its pause's end
    std::vector<double> exchange_ms;   // application: each frame's send to its reply's read
    std::vector<double> bare_late_ms;  // the bare timer loop before the round
    double upload_ms = 0;              // bootloader: from "Connecting to bootloader..." to the end
    bool ok = false;
    bool version_changed = false;
    double late_p99 = 0;
    double late_max = 0;
};

bool wait_connected(DeviceSession& session)
{
    QElapsedTimer t;
    t.start();
    while (!session.is_connected() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return session.is_connected();
}

Round app_round(const QString& path)
{
    Round r;
    sim::SimOptions o;
    o.discovery_enabled = false;
    sim::SimDevice dev(o);
    if (!dev.start())
        return r;
    DeviceSession session;
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs->answers << true;
    session.set_dialogs(std::move(dialogs));
    FirmwareTab tab(session);
    tab.resize(900, 700);
    if (g_show_tab)
        tab.show();  // offscreen, but painted as in the window
    session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
    if (!wait_connected(session) || !tab.ota_load_firmware(path))
        return r;
    const auto before = dev.firmware_version();

    QEventLoop loop;
    QObject::connect(&tab.app_upgrade(), &AppUpgrade::state_changed, &loop, [&] {
        if (!tab.app_upgrade().is_running())
            loop.quit();
    });
    Heartbeat beat;
    QElapsedTimer t;
    qint64 last_reply = -1;
    // The reply being read and the pause it starts: the next frame's send
    // (the upgrade notes when it sent last) is measured against them.
    int64_t pause_from = 0;
    int pause_ms = 0;
    const AppUpgrade& upgrade = tab.app_upgrade();
    QObject::connect(&session, &DeviceSession::frame_received, &loop, [&](const QByteArray&, const PacketInfo& info) {
        const int code = info.cmd;
        if (code != TcpCommand::OTA_START && code != TcpCommand::OTA_DATA && code != TcpCommand::OTA_VERIFY)
            return;
        if (pause_from > 0)
            r.late_ms.push_back(double(upgrade.last_sent_ns() - pause_from) / 1e6 - pause_ms);
        r.exchange_ms.push_back(double(info.received_ns - upgrade.last_sent_ns()) / 1e6);
        pause_from = info.received_ns;
        pause_ms = code == TcpCommand::OTA_START ? timings().app_ota_after_start_ms : timings().app_ota_after_data_ms;
        if (code != TcpCommand::OTA_DATA)
            return;
        const qint64 now = t.nsecsElapsed();
        if (last_reply >= 0)
            r.step_ms.push_back(double(now - last_reply) / 1e6);
        last_reply = now;
    });
    t.start();
    tab.findChild<QPushButton*>(QStringLiteral("ota_start_btn"))->click();
    loop.exec();
    r.wall_ms = double(t.nsecsElapsed()) / 1e6;
    r.late_p99 = beat.p99_ms();
    r.late_max = beat.max_ms();
    r.ok = tab.findChild<QLabel*>(QStringLiteral("ota_status_label"))->text() == QLatin1String("Complete!");
    r.version_changed = dev.firmware_version() != before;
    dev.stop();
    return r;
}

Round boot_round(const QString& path)
{
    Round r;
    sim::SimOptions o;
    o.discovery_enabled = false;
    sim::SimDevice dev(o);
    if (!dev.start())
        return r;
    DeviceSession session;
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs->answers << true;
    session.set_dialogs(std::move(dialogs));
    FirmwareTab tab(session);
    tab.resize(900, 700);
    if (g_show_tab)
        tab.show();
    // The bootloader is reached at the address in the connection fields,
    // which this bench has no panel for: it names the simulator itself.
    session.set_entered_endpoint(QStringLiteral("127.0.0.1"), dev.command_port());
    session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
    if (!wait_connected(session) || session.entered_host() != QLatin1String("127.0.0.1"))
        return r;
    tab.findChild<QLineEdit*>(QStringLiteral("ota_file_path"))->setText(path);
    const auto before = dev.firmware_version();

    QEventLoop loop;
    bool success = false;
    QElapsedTimer t;
    qint64 upload_start = 0;
    QObject::connect(&tab.bootloader_upgrade(), &BootloaderUpgrade::status_changed, &loop, [&](const QString& text) {
        if (text == QLatin1String("Connecting to bootloader..."))
            upload_start = t.nsecsElapsed();
    });
    QObject::connect(&tab.bootloader_upgrade(), &BootloaderUpgrade::finished, &loop, [&](bool ok) {
        success = ok;
        loop.quit();
    });
    Heartbeat beat;
    t.start();
    tab.findChild<QPushButton*>(QStringLiteral("ota_full_upgrade_btn"))->click();
    loop.exec();
    r.wall_ms = double(t.nsecsElapsed()) / 1e6;
    r.upload_ms = double(t.nsecsElapsed() - upload_start) / 1e6;
    r.late_p99 = beat.p99_ms();
    r.late_max = beat.max_ms();
    r.ok = success;
    // The simulator installs the image when it verifies it.
    r.version_changed = dev.firmware_version() != before;
    dev.stop();
    return r;
}

void report(const char* name, const std::vector<Round>& rounds, double floor_ms, bool with_upload)
{
    std::printf("\n%s, floor %.0f ms\n", name, floor_ms);
    std::printf("%6s %10s %8s %12s %10s %10s %8s\n", "round", "wall ms", "ratio", with_upload ? "upload ms" : "",
                "late p99", "late max", "result");
    std::vector<double> walls;
    for (size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        walls.push_back(r.wall_ms);
        char upload[32] = "";
        if (with_upload)
            std::snprintf(upload, sizeof upload, "%.1f", r.upload_ms);
        std::printf("%6zu %10.1f %8.4f %12s %8.1f ms %7.1f ms %8s\n", i + 1, r.wall_ms, r.wall_ms / floor_ms, upload,
                    r.late_p99, r.late_max, r.ok && r.version_changed ? "ok" : "FAILED");
    }
    std::sort(walls.begin(), walls.end());
    const double median = walls[walls.size() / 2];
    std::printf("median %.1f ms = %.4f x floor\n", median, median / floor_ms);
    std::printf("range %.4f - %.4f x floor\n", walls.front() / floor_ms, walls.back() / floor_ms);
    auto spread = [&](const char* what, std::vector<double> Round::*field) {
        std::vector<double> all;
        for (const Round& r : rounds)
            all.insert(all.end(), (r.*field).begin(), (r.*field).end());
        if (all.empty())
            return;
        double sum = 0;
        for (double v : all)
            sum += v;
        std::sort(all.begin(), all.end());
        auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(double(all.size()) * q))]; };
        std::printf("%s: mean %.3f, min %.3f, median %.3f, p90 %.3f, p99 %.3f, max %.3f ms (%zu)\n", what,
                    sum / double(all.size()), all.front(), at(0.5), at(0.9), at(0.99), all.back(), all.size());
    };
    spread("DATA reply to DATA reply", &Round::step_ms);
    spread("send after the pause (late by)", &Round::late_ms);
    spread("send to reply read", &Round::exchange_ms);
    spread("bare timerfd pause (late by)", &Round::bare_late_ms);
}

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform warns about every shown top-level widget.
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (!message.contains(QLatin1String("propagateSizeHints")))
            previous(type, context, message);
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(app, QStringLiteral("Both firmware upgrades against the simulated board."),
                         {{QStringLiteral("rounds"), QStringLiteral("Upgrades of each kind (default 5).")},
                          {QStringLiteral("which"), QStringLiteral("app, boot or both (default both).")},
                          {QStringLiteral("tab"), QStringLiteral("shown or hidden (default shown).")}});
    const int rounds = std::max(1, args.whole(0, 5));
    const QString which = args.text(1, QStringLiteral("both"));
    const bool run_app = which != QLatin1String("boot");
    const bool run_boot = which != QLatin1String("app");
    g_show_tab = args.text(2, QString()) != QLatin1String("hidden");

    QTemporaryDir dir;
    const QString app_path = dir.filePath(QStringLiteral("app.bin"));
    const QString boot_path = dir.filePath(QStringLiteral("boot.bin"));
    for (const auto& [path, size] : {std::pair<QString, int>{app_path, 49152}, {boot_path, 53248}}) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(image_of(size)) != size) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }

    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("tab %s, load average: %s", g_show_tab ? "shown" : "hidden", loadavg.readLine().constData());

    const Timings& t = timings();
    if (run_app) {
        std::vector<Round> r;
        for (int i = 0; i < rounds; ++i) {
            const std::vector<double> bare = bare_timer_lateness(193);
            r.push_back(app_round(app_path));
            r.back().bare_late_ms = bare;
        }
        report("P3 application upgrade, 49152 bytes, 192 packets", r,
               t.app_ota_after_start_ms + 192.0 * t.app_ota_after_data_ms, false);
    }
    if (run_boot) {
        std::vector<Round> r;
        for (int i = 0; i < rounds; ++i)
            r.push_back(boot_round(boot_path));
        report("P4 bootloader upgrade, 53248 bytes, 208 packets", r,
               double(t.bootloader_reboot_pause_steps + t.bootloader_start_wait_steps) * t.bootloader_step_ms, true);
    }
    return 0;
}
