// Renders the window offscreen against the in-process simulated device (on
// 127.0.0.1) and saves a screenshot of every tab for the README:
//
//   DIR/version_info_tab.png    after "Get All Versions"
//   DIR/network_config_tab.png  after "Read Config"
//   DIR/lidar_control_tab.png   after setting the motor speed and reading its status
//   DIR/data_stream_tab.png     receiving the simulated room
//   DIR/ota_upgrade_tab.png     after an application upgrade of a generated image
//   DIR/advanced_tab.png        after "Get Device Status"
//
//   render_screenshots DIR
//
// QT_SCALE_FACTOR=2 renders the same at 200 %.

#include "app/lidar_test_tool.h"
#include "bench/support/bench_args.h"
#include "bench/support/window_child.h"
#include "core/timings.h"
#include "device/advanced_tab.h"
#include "device/network_config_tab.h"
#include "device/version_tab.h"
#include "lidar/lidar_control_tab.h"
#include "scan/tab/data_stream_tab.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/scan_fixtures.h"
#include "support/sim_stream.h"
#include "upgrade/firmware_tab.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace {

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool save(LidarTestTool& w, const QString& path)
{
    settle(100);
    if (!w.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Lets events run until `done` holds or `ms` have passed; whether it held.
template <typename Pred>
bool settle_until(Pred done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const BenchArgs args(app, QStringLiteral("Renders the screenshots of the README."),
                         {{QStringLiteral("dir"), QStringLiteral("Where the pictures go (default docs).")}});
    const QString dir = args.text(0, QStringLiteral("docs"));
    QDir().mkpath(dir);

    LidarTestTool w;
    DeviceSession& session = w.session();
    auto fake_dialogs = std::make_unique<FakeDialogs>();
    FakeDialogs* dialogs = fake_dialogs.get();
    session.set_dialogs(std::move(fake_dialogs));
    w.show();
    VersionTab* versions = w.findChild<VersionTab*>();
    NetworkConfigTab* network = w.findChild<NetworkConfigTab*>();
    LidarControlTab* lidar = w.findChild<LidarControlTab*>();
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    FirmwareTab* firmware = w.findChild<FirmwareTab*>();
    AdvancedTab* advanced = w.findChild<AdvancedTab*>();
    if (!versions || !network || !lidar || !stream || !firmware || !advanced) {
        std::fprintf(stderr, "the window lacks one of its six tabs\n");
        return 1;
    }
    auto* tabs = child<QTabWidget>(&w, "tabs");
    auto* udp_listen_btn = child<QPushButton>(&w, "udp_listen_btn");

    // The scan stream goes to the window's UDP port on loopback.
    const uint16_t udp_port = free_udp_port();
    sim::SimDevice device(scanfx::loopback_stream(udp_port, sim::ScanFormat::Unified, 60));
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }

    // Connect the command link to the simulator, read the versions.
    child<QLineEdit>(&w, "host_input")->setText(QStringLiteral("127.0.0.1"));
    child<QSpinBox>(&w, "port_input")->setValue(device.command_port());
    child<QPushButton>(&w, "connect_btn")->click();
    // The connect runs on the link's worker thread.
    if (!settle_until([&] { return session.is_connected() && !session.is_connecting(); }, 5000)) {
        std::fprintf(stderr, "could not connect to the simulator\n");
        return 1;
    }
    tabs->setCurrentIndex(0);
    versions->get_all_versions();
    settle(300);
    bool ok = save(w, dir + QStringLiteral("/version_info_tab.png"));

    tabs->setCurrentIndex(1);
    network->get_network_config();
    settle(300);
    ok = save(w, dir + QStringLiteral("/network_config_tab.png")) && ok;

    tabs->setCurrentIndex(2);
    lidar->lidar_get_device_info();
    lidar->lidar_set_motor_speed();
    settle(1500);  // the simulated motor reaches its speed
    lidar->lidar_get_motor_status();
    settle(300);
    ok = save(w, dir + QStringLiteral("/lidar_control_tab.png")) && ok;

    // Listen, start the stream over the link, let it run, stop it.
    tabs->setCurrentIndex(3);
    child<QSpinBox>(&w, "udp_port_input_stream")->setValue(udp_port);
    udp_listen_btn->click();
    stream->start_data_stream();
    settle(2300);
    stream->stop_data_stream();
    settle(300);
    ok = save(w, dir + QStringLiteral("/data_stream_tab.png")) && ok;

    udp_listen_btn->click();

    tabs->setCurrentIndex(5);
    advanced->get_device_status();
    settle(300);
    ok = save(w, dir + QStringLiteral("/advanced_tab.png")) && ok;

    // An application upgrade of a generated 20 KB image, confirmed, to its end;
    // last, as the upgraded device restarts then and the link drops.
    tabs->setCurrentIndex(4);
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/firmware-XXXXXX"));
    const QString image_path = tmp.filePath(QStringLiteral("lidar_app_v1.2.1.bin"));
    QFile image(image_path);
    QByteArray bytes(20 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + 7) & 0xFF);
    if (!image.open(QIODevice::WriteOnly) || image.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(image_path));
        return 1;
    }
    image.close();
    dialogs->open_file_paths << image_path;
    dialogs->answers << true;
    firmware->ota_browse_file();
    firmware->ota_start_upgrade();
    auto* progress = child<QProgressBar>(&w, "ota_progress_bar");
    if (!settle_until([&] { return progress->value() == progress->maximum(); }, 20000))
        std::fprintf(stderr, "the upgrade did not finish; the screenshot shows it unfinished\n");
    settle(500);
    ok = save(w, dir + QStringLiteral("/ota_upgrade_tab.png")) && ok;

    session.disconnect_from_device();
    device.stop();
    return ok ? 0 : 1;
}
