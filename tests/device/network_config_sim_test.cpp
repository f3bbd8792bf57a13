// The whole window against the simulated board on loopback: read the network
// configuration, change the remote UDP port, save it with the write, reboot
// and power-cycle the board as the reboot warning asks, reconnect and read it
// back; the Data Stream port follows.
//
// The board reports its own address (10.10.10.100) and a read makes that the
// session's target; every connect here names 127.0.0.1 and the simulator's
// port explicitly, and nothing written moves the simulator off loopback.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "core/timings.h"
#include "device/network_config_tab.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "support/window_probe.h"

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

    // Replies matched to what was sent: a command typed into the Advanced
    // tab is answered as the button's own; frames the board sends of its own
    // (in front of every reply) neither answer a request nor consume one.
    void replies_to_what_was_sent_data()
    {
        QTest::addColumn<QString>("how");         // "button", or the custom command's code
        QTest::addColumn<QList<int>>("chatter");  // codes the board sends of its own
        QTest::addColumn<QString>("pane");        // the pane must hold this
        QTest::addColumn<QString>("line");        // the log must hold this
        const QString read = QStringLiteral("=== Network Configuration ===");
        QTest::newRow("read sent by hand")
            << "0x30" << QList<int>{} << read << "[i] [OK] UI fields updated with current configuration";
        QTest::newRow("save sent by hand, then the read-back")
            << "0x34" << QList<int>{} << read << "[i] [OK] Save to Flash successful!";
        QTest::newRow("clear sent by hand") << "0x32" << QList<int>{} << "[OK] Clear Flash successful!"
                                            << "[i] [OK] Clear Flash successful!";
        QTest::newRow("Get Config, motor status of the board's own in front")
            << "button" << QList<int>{TcpCommand::LIDAR_GET_MOTOR_STATUS} << read
            << "[i] [OK] UI fields updated with current configuration";
        QTest::newRow("a NACK of the board's own while nothing is asked") << "" << QList<int>{TcpCommand::NACK} << ""
                                                                          << "[i] [!] Unexpected NACK reply ignored";
    }
    void replies_to_what_was_sent()
    {
        QFETCH(QString, how);
        QFETCH(QList<int>, chatter);
        QFETCH(QString, pane);
        QFETCH(QString, line);
        sim::SimOptions o;
        o.discovery_enabled = false;
        if (!chatter.isEmpty()) {
            o.faults.chatter_hz = how.isEmpty() ? 50 : 1000;
            o.faults.chatter_codes = std::vector<int>(chatter.begin(), chatter.end());
        }
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        LidarTestTool window;
        DeviceSession& session = window.session();
        session.set_dialogs(std::make_unique<FakeDialogs>());
        auto* tab = window.findChild<NetworkConfigTab*>();
        auto* display = find_widget<QTextEdit>(tab, "config_display");
        session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
        QTRY_VERIFY(session.is_connected());
        if (how == QLatin1String("button")) {
            QTest::mouseClick(button(tab, QStringLiteral("Get Config")), Qt::LeftButton);
        } else if (!how.isEmpty()) {
            find_widget<QLineEdit>(&window, "custom_cmd_input")->setText(how);
            QWidget* advanced = find_widget<QLineEdit>(&window, "custom_cmd_input")->parentWidget();
            QTest::mouseClick(button(advanced, QStringLiteral("Send")), Qt::LeftButton);
        }
        QTRY_VERIFY(log_texts(&window.log_pane()).contains(line));
        QTRY_VERIFY(display->toPlainText().contains(pane));
        if (pane.isEmpty())
            QVERIFY(display->toPlainText().isEmpty());
        const QStringList log = log_texts(&window.log_pane());
        if (!how.isEmpty())
            QVERIFY2(log.filter("[!] Unexpected NET_CONFIG").isEmpty(), qPrintable(log.join('\n')));
        session.disconnect_from_device();
        dev.stop();
    }
};

QTEST_MAIN(NetworkConfigSimTest)
#include "network_config_sim_test.moc"
