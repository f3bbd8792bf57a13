// Renders the window offscreen against the in-process simulated device (on
// 127.0.0.1) and saves screenshots for the README:
//
//   DIR/data_stream_tab.png   the Data Stream tab receiving the simulated room
//   DIR/version_info_tab.png  the Version Info tab after "Get All Versions"
//
//   render_screenshots DIR

#include "app/device_session.h"
#include "app/lidar_test_tool.h"
#include "core/timings.h"
#include "device/version_tab.h"
#include "scan/data_stream_tab.h"
#include "scan/scan_fixtures.h"
#include "scan/sim_stream.h"
#include "support/fake_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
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

// The window's widget named `name`; nothing can be rendered without it.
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
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(dir);

    LidarTestTool w;
    DeviceSession& session = w.session();
    session.set_dialogs(std::make_unique<FakeDialogs>());
    w.show();
    VersionTab* versions = w.findChild<VersionTab*>();
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    if (!versions || !stream) {
        std::fprintf(stderr, "the window lacks the Version Info or the Data Stream tab\n");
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
    session.disconnect_from_device();
    device.stop();
    return ok ? 0 : 1;
}
