// The device picker row of the real window: scanning over loopback, the list,
// and taking a device into the connection fields.

#include "app/lidar_test_tool.h"
#include "core/timings.h"
#include "discovery/device_discovery.h"
#include "discovery_fixtures.h"
#include "link/tcp_client.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

namespace {

// Log lines without their time stamp: "[i] message" / "[X] message".
QStringList log_lines(const LidarTestTool& w)
{
    QStringList out;
    for (const QString& l : w.log_text->toPlainText().split(QLatin1Char('\n')))
        out << l.mid(QStringLiteral("[00:00:00.000] ").size());
    return out;
}

DeviceInfo device(const QString& ip, const QString& source_ip, uint16_t tcp_port, const QString& mac)
{
    DeviceInfo d;
    d.ip = ip;
    d.source_ip = source_ip;
    d.tcp_port = tcp_port;
    d.udp_port = 7000;
    d.mac = mac;
    d.product_name = QStringLiteral("LIDAR");
    d.product_model = QStringLiteral("K1");
    d.serial_number = QStringLiteral("SN0001");
    d.firmware = QStringLiteral("1.2.0.15");
    d.status = QStringLiteral("Normal");
    return d;
}

}  // namespace

class DevicePickerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void row_layout();
    void no_device_warning();
    void list_keeps_first_device_current();
    void selected_device_fills_fields();
    void selected_device_connects_only_when_link_down();
    void scan_outcome_texts_data();
    void scan_outcome_texts();
    void scan_through_button_data();
    void scan_through_button();
    void simulated_device_found_and_connected();

private:
    LidarTestTool* w = nullptr;
    FakeDialogs* dialogs = nullptr;
};

void DevicePickerTest::initTestCase()
{
    QApplication::setStyle(QStringLiteral("Fusion"));  // as the program runs
    timings().discovery_timeout_s = 0.5;
    timings().discovery_send_pause_ms = 5;
}

void DevicePickerTest::init()
{
    w = new LidarTestTool;
    auto fake = std::make_unique<FakeDialogs>();
    dialogs = fake.get();
    w->set_dialogs(std::move(fake));
    w->discovery->target_address = "127.0.0.1";  // never the factory broadcast address
    w->discovery->target_port = 9;
    w->discovery->discovery_port = free_udp_port();
    w->discovery->trace_sink = [](const QString&) {};
}

void DevicePickerTest::cleanup()
{
    delete w;
    w = nullptr;
}

void DevicePickerTest::row_layout()
{
    QCOMPARE(w->scan_devices_btn->text(), QStringLiteral("Scan Devices"));
    QCOMPARE(w->scan_devices_btn->styleSheet(), QStringLiteral("background-color: #4CAF50; color: white;"));
    QCOMPARE(w->use_selected_btn->text(), QString::fromUtf8("Use Selected \u2192 Connect"));
    QCOMPARE(w->use_selected_btn->styleSheet(), QStringLiteral("background-color: #2196F3; color: white;"));
    QCOMPARE(w->device_combo->minimumWidth(), 400);
    QCOMPARE(w->device_combo->placeholderText(), QString::fromUtf8("No devices found \u2014 click Scan"));
    QCOMPARE(w->device_combo->currentIndex(), -1);
    QCOMPARE(w->scan_status->text(), QString());
    QCOMPARE(w->scan_status->textFormat(), Qt::PlainText);

    // The hint is really painted, not only stored.
    const QImage with_hint = w->device_combo->grab().toImage();
    w->device_combo->setPlaceholderText(QString());
    QVERIFY(w->device_combo->grab().toImage() != with_hint);
}

void DevicePickerTest::no_device_warning()
{
    w->use_selected_btn->click();
    QCOMPARE(dialogs->calls.size(), 1);
    QCOMPARE(dialogs->calls.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(dialogs->calls.at(0).title, QStringLiteral("No Device"));
    QCOMPARE(dialogs->calls.at(0).text, QStringLiteral("Please scan and select a device first."));
    QCOMPARE(w->host_input->text(), QStringLiteral("10.10.10.100"));
    QCOMPARE(w->_device_mac, QString());
}

void DevicePickerTest::list_keeps_first_device_current()
{
    DeviceInfo a = device("10.10.10.100", "127.0.0.1", 6000, "00:60:6E:90:51:02");
    DeviceInfo b = device("10.10.10.101", "127.0.0.1", 6001, "00:60:6E:90:51:03");
    b.part_number = QStringLiteral("PN-1");
    w->on_device_found(a);
    QCOMPARE(w->device_combo->currentIndex(), 0);
    w->on_device_found(b);
    QCOMPARE(w->device_combo->currentIndex(), 0);
    QCOMPARE(w->device_combo->count(), 2);
    QCOMPARE(w->discovered_devices.size(), 2);
    QCOMPARE(w->device_combo->itemText(1),
             QStringLiteral("10.10.10.101:6001  MAC=00:60:6E:90:51:03  LIDAR/K1  FW=1.2.0.15"));
    const QStringList log = log_lines(*w);
    QCOMPARE(log.count(QStringLiteral("[i]   PN: PN-1")), 1);
    QCOMPARE(log.filter(QStringLiteral("PN:")).size(), 1);
    QCOMPARE(log.first(), QStringLiteral("[i] [OK] Found device: LIDAR @ 10.10.10.100:6000"));
}

// The host comes from where the answer came from, the log names the reported
// address, and a port of 0 lands on the field's lowest value.
void DevicePickerTest::selected_device_fills_fields()
{
    w->on_device_found(device("10.10.10.100", "127.0.0.2", 0, "00:60:6E:90:51:02"));
    w->use_selected_device();
    QCOMPARE(w->host_input->text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(w->port_input->value(), 1);
    QCOMPARE(w->_device_mac, QStringLiteral("00:60:6E:90:51:02"));
    QVERIFY(log_lines(*w).contains(QStringLiteral("[i] Selected: 10.10.10.100 MAC=00:60:6E:90:51:02")));

    // Without a source address the reported one is used.
    w->discovered_devices[0] = device("127.0.0.3", QString(), 0, "00:60:6E:90:51:02");
    w->use_selected_device();
    QCOMPARE(w->host_input->text(), QStringLiteral("127.0.0.3"));
}

void DevicePickerTest::selected_device_connects_only_when_link_down()
{
    net::Socket listener = net::Socket::tcp();
    QVERIFY(listener.bind("127.0.0.1", 0));
    QVERIFY(listener.listen());
    const uint16_t port = listener.local_port();

    w->on_device_found(device("10.10.10.100", "127.0.0.1", port, "00:60:6E:90:51:02"));
    w->on_device_found(device("10.10.10.101", "127.0.0.1", port, "00:60:6E:90:51:03"));
    w->use_selected_device();
    net::Socket first = listener.accept(2.0);
    QVERIFY(first.valid());
    QVERIFY(w->tcp_client->is_running);

    // While connected: fields, MAC and log follow the choice, the link stays.
    w->device_combo->setCurrentIndex(1);
    w->use_selected_device();
    QCOMPARE(w->_device_mac, QStringLiteral("00:60:6E:90:51:03"));
    QVERIFY(log_lines(*w).contains(QStringLiteral("[i] Selected: 10.10.10.101 MAC=00:60:6E:90:51:03")));
    QVERIFY(!listener.accept(0.2).valid());
    QVERIFY(w->tcp_client->is_running);
}

void DevicePickerTest::scan_outcome_texts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("failed") << -1 << "Scan error"
                            << QStringList{"[X] [X] Scan failed - check network connection"};
    QTest::newRow("none") << 0 << "No devices found"
                          << QStringList{"[i] [i] No devices found",
                                         "[i]   Tip: Check if device is powered on and connected to network"};
    QTest::newRow("two") << 2 << "Found 2 device(s)"
                         << QStringList{"[i] [OK] Scan complete - found 2 device(s)",
                                        QString::fromUtf8("[i]   \u2192 Select a device and click 'Use Selected \u2192 "
                                                          "Connect'")};
}

void DevicePickerTest::scan_outcome_texts()
{
    QFETCH(int, count);
    w->on_scan_complete(count);
    QTEST(w->scan_status->text(), "status");
    QFETCH(QStringList, log);
    QCOMPARE(log_lines(*w), log);
}

void DevicePickerTest::scan_through_button_data()
{
    QTest::addColumn<bool>("block_port");
    QTest::newRow("two devices") << false;
    QTest::newRow("local port taken") << true;
}

void DevicePickerTest::scan_through_button()
{
    QFETCH(bool, block_port);
    FakeResponder responder({{make_response(ResponseSpec()), make_response(device_b())}});
    w->discovery->target_port = responder.port();
    net::Socket blocker = net::Socket::udp();
    if (block_port)
        QVERIFY(blocker.bind("", uint16_t(w->discovery->discovery_port)));

    w->on_device_found(device("10.10.10.99", "127.0.0.1", 6000, "00:60:6E:90:51:09"));  // from an earlier scan
    w->scan_devices_btn->click();
    QCOMPARE(w->scan_status->text(), QStringLiteral("Scanning..."));
    QCOMPARE(w->device_combo->count(), 0);
    QVERIFY(w->discovered_devices.isEmpty());
    const QString port = QString::number(w->discovery->discovery_port);
    QTRY_VERIFY_WITH_TIMEOUT(w->scan_status->text() != QStringLiteral("Scanning..."), 10000);
    w->discovery->wait();

    QStringList log = log_lines(*w);
    log = log.mid(log.indexOf(QStringLiteral("[i] Scanning for LiDAR devices...")));
    QCOMPARE(log.value(1), QStringLiteral("[i] Broadcasting discovery request on port ") + port + "...");
    if (block_port) {
        QCOMPARE(w->scan_status->text(), QStringLiteral("Scan error"));
        QCOMPARE(log.size(), 4);
        QVERIFY(log.at(2).startsWith(QStringLiteral("[X] Scan error: ")));
        QCOMPARE(log.at(3), QStringLiteral("[X] [X] Scan failed - check network connection"));
        QCOMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls.at(0).title, QStringLiteral("Error"));
        QCOMPARE(dialogs->calls.at(0).text, log.at(2).mid(4));
    } else {
        QCOMPARE(w->scan_status->text(), QStringLiteral("Found 2 device(s)"));
        QCOMPARE(w->device_combo->count(), 2);
        QCOMPARE(w->device_combo->currentIndex(), 0);
        QVERIFY(w->device_combo->currentText().startsWith(QStringLiteral("10.10.10.100:6000  MAC=")));
        QCOMPARE(w->discovered_devices.at(1).product_name, QStringLiteral("LIDAR-B"));
        QVERIFY(log.contains(QStringLiteral("[i] [OK] Found device: LIDAR-B @ 10.10.10.101:6000")));
        QVERIFY(dialogs->calls.isEmpty());
    }
}

// The whole road with the simulated board answering every request twice:
// one listed device, and choosing it opens the command link to it.
void DevicePickerTest::simulated_device_found_and_connected()
{
    sim::SimOptions options;
    options.faults.discovery_twice = true;
    sim::SimDevice board(options);
    std::string error;
    QVERIFY2(board.start(&error), error.c_str());
    w->discovery->target_port = board.discovery_port();

    w->scan_devices();
    QTRY_COMPARE_WITH_TIMEOUT(w->scan_status->text(), QStringLiteral("Found 1 device(s)"), 10000);
    w->discovery->wait();
    QCOMPARE(w->device_combo->count(), 1);
    QVERIFY(board.discovery_replies_sent() >= 2);

    w->use_selected_btn->click();
    QCOMPARE(w->host_input->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(w->port_input->value(), int(board.command_port()));
    QCOMPARE(w->_device_mac, w->discovered_devices.at(0).mac);
    QVERIFY(w->tcp_client->is_running);
    QTRY_COMPARE(board.connections_accepted(), uint64_t(1));
    QVERIFY(dialogs->calls.isEmpty());
    board.stop();
}

QTEST_MAIN(DevicePickerTest)
#include "device_picker_test.moc"
