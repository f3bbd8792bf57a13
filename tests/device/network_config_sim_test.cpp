// The whole window against the simulated board on loopback: read the network
// configuration, change the remote UDP port, save it with the write, reboot
// and power-cycle the board as the reboot warning asks, reconnect and read it
// back; the Data Stream port follows.
//
// The board reports its own address (10.10.10.100) and a read makes that the
// session's target; every connect here names 127.0.0.1 and the simulator's
// port explicitly, and nothing written moves the simulator off loopback.

#include "session/device_session.h"
#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "app/window_probe.h"
#include "core/timings.h"
#include "device/network_config_tab.h"
#include "link/tcp_command.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

class NetworkConfigSimTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.2; }

    void saved_remote_port_survives_a_power_cycle()
    {
        sim::SimOptions o;
        o.discovery_enabled = false;
        o.reboot_delay_ms = 100;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        const uint16_t command_port = dev.command_port();

        LidarTestTool window;
        DeviceSession& session = window.session();
        auto* dialogs = new FakeDialogs;
        session.set_dialogs(std::unique_ptr<Dialogs>(dialogs));
        auto* tab = window.findChild<NetworkConfigTab*>();
        QVERIFY(tab);
        auto* pane = find_widget<QTextEdit>(tab, "config_display");
        auto* remote_port = find_widget<QSpinBox>(tab, "remote_udp_port_input");
        auto* stream_port = find_widget<QSpinBox>(&window, "udp_port_input_stream");
        auto click = [tab](const char* text) {
            QTest::mouseClick(button(tab, QString::fromLatin1(text)), Qt::LeftButton);
        };

        session.connect_to(QStringLiteral("127.0.0.1"), command_port);
        QTRY_VERIFY(session.is_connected());
        click("Get Config");
        QTRY_VERIFY(pane->toPlainText().contains("\nRemote UDP Port (TX): 7000\n"));
        QCOMPARE(session.target().host, QStringLiteral("10.10.10.100"));  // never connected to
        QCOMPARE(find_widget<QLineEdit>(&window, "host_input")->text(), QStringLiteral("10.10.10.100"));
        QCOMPARE(session.link_host(), QStringLiteral("127.0.0.1"));

        remote_port->setValue(7123);
        find_widget<QCheckBox>(tab, "use_flash_checkbox")->setChecked(true);
        find_widget<QCheckBox>(tab, "save_flash_checkbox")->setChecked(true);
        click("Set Config");
        // A successful write reads the configuration back.
        QTRY_VERIFY(pane->toPlainText().contains("\nRemote UDP Port (TX): 7123\n"));
        QVERIFY(dev.has_flash_config());
        QCOMPARE(session.target().scan_port, 7123);

        // Forget what the tool saw, so the read after the reboot has to bring it back.
        pane->clear();
        remote_port->setValue(7000);
        DeviceTarget t = session.target();
        t.scan_port = 7000;
        session.set_target_from_link(t);
        QCOMPARE(stream_port->value(), 7000);

        dialogs->answers = {true};
        click("Reboot Device");
        QVERIFY(dev.wait_for_received(TcpCommand::RESET_DEVICE, 1, 2000));
        QTRY_VERIFY(!session.is_connected());
        QVERIFY(dev.wait_for_mode(sim::SimMode::Application, 3000));
        QCOMPARE(dev.command_port(), command_port);
        // The soft reset leaves the network chip alone; the power cycle boots
        // the flash copy.
        QCOMPARE(dev.active_config().remote_udp_port, uint16_t(7000));
        dev.power_cycle();
        QVERIFY(dev.wait_for_mode(sim::SimMode::Restarting, 3000));
        QVERIFY(dev.wait_for_mode(sim::SimMode::Application, 3000));
        QCOMPARE(dev.command_port(), command_port);  // the TCP port was written unchanged
        QCOMPARE(dev.active_config().remote_udp_port, uint16_t(7123));

        session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
        QTRY_VERIFY(session.is_connected());
        click("Get Config");
        QTRY_VERIFY(pane->toPlainText().contains("\nRemote UDP Port (TX): 7123\n"));
        QVERIFY(pane->toPlainText().endsWith("\nConfig Source: Flash\nUse Flash Config: Enabled\n"));
        QCOMPARE(remote_port->value(), 7123);
        QCOMPARE(session.target().scan_port, 7123);
        QCOMPARE(stream_port->value(), 7123);
        QCOMPARE(session.target().mac, QStringLiteral("00:60:6E:90:51:02"));

        for (const QString& line : log_texts(&window.log_pane()))
            QVERIFY2(!line.startsWith("[X] [X] Failed") && !line.contains("[NACK]"), qPrintable(line));
        session.disconnect_from_device();
        dev.stop();
    }
};

QTEST_MAIN(NetworkConfigSimTest)
#include "network_config_sim_test.moc"
