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

#include "bench/support/bench_args.h"
#include "core/timings.h"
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
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

struct Round {
    double wall_ms = 0;
    std::vector<double> step_ms;  // application: time between two DATA replies
    double upload_ms = 0;         // bootloader: from "Connecting to bootloader..." to the end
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
    QObject::connect(&session, &DeviceSession::frame_received, &loop, [&](const QByteArray&, const PacketInfo& info) {
        if (info.cmd != 0x51)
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
    std::vector<double> steps;
    for (const Round& r : rounds)
        steps.insert(steps.end(), r.step_ms.begin(), r.step_ms.end());
    if (!steps.empty()) {
        std::sort(steps.begin(), steps.end());
        auto at = [&](double q) { return steps[std::min(steps.size() - 1, size_t(double(steps.size()) * q))]; };
        std::printf("DATA reply to DATA reply: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5),
                    at(0.9), at(0.99), steps.back());
    }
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
        for (int i = 0; i < rounds; ++i)
            r.push_back(app_round(app_path));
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
