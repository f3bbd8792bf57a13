// Renders the window offscreen against the in-process simulated device (on
// 127.0.0.1) and saves screenshots for the README:
//
//   DIR/data_stream_tab.png   the Data Stream tab receiving the simulated room
//   DIR/version_info_tab.png  the Version Info tab after "Get All Versions"
//
//   render_screenshots DIR

#include "app/lidar_test_tool.h"
#include "core/timings.h"
#include "link/tcp_client.h"
#include "scan/scan_fixtures.h"
#include "scan/udp_client.h"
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
    w.set_dialogs(std::make_unique<FakeDialogs>());
    w.show();

    // The scan stream goes to the window's UDP port on loopback.
    const uint16_t udp_port = free_udp_port();
    sim::SimDevice device(scanfx::loopback_stream(udp_port, sim::ScanFormat::Unified, 60));
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }

    // Connect the command link to the simulator, read the versions.
    w.host_input->setText(QStringLiteral("127.0.0.1"));
    w.port_input->setValue(device.command_port());
    w.connect_btn->click();
    settle(200);
    w.tabs->setCurrentIndex(0);
    w.get_all_versions();
    settle(300);
    bool ok = save(w, dir + QStringLiteral("/version_info_tab.png"));

    // Listen, start the stream over the link, let it run, stop it.
    w.tabs->setCurrentIndex(3);
    w.udp_port_input_stream->setValue(udp_port);
    w.udp_listen_btn->click();
    w.start_data_stream();
    settle(2300);
    w.stop_data_stream();
    settle(300);
    ok = save(w, dir + QStringLiteral("/data_stream_tab.png")) && ok;

    w.udp_listen_btn->click();
    w.tcp_client->disconnect_from_device();
    device.stop();
    return ok ? 0 : 1;
}
