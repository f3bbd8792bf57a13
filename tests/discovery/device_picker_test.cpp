// The device picker row: scanning over loopback, the list, and making the
// chosen device the session's target. Most cases need only a session and the
// picker; cases about what another panel shows build the whole window.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "core/timings.h"
#include "device/version_fixtures.h"
#include "discovery/device_discovery.h"
#include "discovery/device_picker.h"
#include "discovery_fixtures.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "support/window_probe.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>
#include <memory>

namespace {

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

// The link is up and the session knows it (the connect runs on the link's
// worker; `connected` arrives a moment after the socket is open).
bool link_up(const DeviceSession& s)
{
    return s.is_connected() && !s.is_connecting();
}

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them from the backlog; nobody needs to call accept).
struct Listener {
    explicit Listener(const std::string& ip = "127.0.0.1", uint16_t at_port = 0)
    {
        sock = net::Socket::tcp();
        ok = sock.bind(ip, at_port) && sock.listen();
    }
    uint16_t port() const { return sock.local_port(); }
    net::Socket sock;
    bool ok = false;
};

// A product information reply with result 0.
QByteArray product_payload()
{
    return QByteArray(1, 0) + text_field("LIDAR", 16) + text_field("K1", 16) + text_field("SN0001", 16) +
           text_field("PN-1", 32) + QByteArray(1, 3);
}

PacketInfo product_packet()
{
    PacketInfo info;
    info.cmd = TcpCommand::PRODUCT_INFO_GET;
    info.length = uint16_t(product_payload().size());
    return info;
}

}  // namespace

// A picker on a session of its own, or the one inside the whole window; its
// scanner is aimed at loopback either way.
struct PickerRig {
    explicit PickerRig(bool whole_window)
    {
        if (whole_window) {
            window = std::make_unique<LidarTestTool>();
            session = &window->session();
            log_pane = &window->log_pane();
            picker = window->findChild<DevicePicker*>();
        } else {
            own_session = std::make_unique<DeviceSession>();
            session = own_session.get();
            own_log_pane = std::make_unique<LogPane>(own_session->log());
            log_pane = own_log_pane.get();
            own_picker = std::make_unique<DevicePicker>(*session);
            picker = own_picker.get();
        }
        auto fake = std::make_unique<FakeDialogs>();
        dialogs = fake.get();
        session->set_dialogs(std::move(fake));
        DeviceDiscovery& d = picker->discovery();
        d.target_address = "127.0.0.1";  // never the factory broadcast address
        d.target_port = 9;
        d.discovery_port = free_udp_port();
        d.trace_sink = [](const QString&) {};
    }

    DeviceDiscovery& discovery() { return picker->discovery(); }
    QPushButton* scan_btn() { return find_widget<QPushButton>(picker, "scan_devices_btn"); }
    QPushButton* use_btn() { return find_widget<QPushButton>(picker, "use_selected_btn"); }
    QComboBox* combo() { return find_widget<QComboBox>(picker, "device_combo"); }
    QLabel* status() { return find_widget<QLabel>(picker, "scan_status"); }
    QStringList log() const
    {
        session->log().flush();
        return log_texts(log_pane);
    }
    // Row 1 and the Version Info pane: whole window only.
    QLineEdit* host() { return find_widget<QLineEdit>(window.get(), "host_input"); }
    QSpinBox* port() { return find_widget<QSpinBox>(window.get(), "port_input"); }
    QPushButton* connect_btn() { return find_widget<QPushButton>(window.get(), "connect_btn"); }
    QString version_pane() { return find_widget<QTextEdit>(window.get(), "version_display")->toPlainText(); }

    // Declared so the picker goes before its session.
    std::unique_ptr<DeviceSession> own_session;
    std::unique_ptr<LogPane> own_log_pane;
    std::unique_ptr<DevicePicker> own_picker;
    std::unique_ptr<LidarTestTool> window;
    DeviceSession* session = nullptr;
    LogPane* log_pane = nullptr;
    DevicePicker* picker = nullptr;
    FakeDialogs* dialogs = nullptr;
};

class DevicePickerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { rig.reset(); }
    void row_layout();
    void no_device_warning();
    void list_keeps_first_device_current();
    void selected_device_fills_fields();
    void selected_device_connects_only_when_link_down();
    void scan_outcome_texts_data();
    void scan_outcome_texts();
    void scan_through_button_data();
    void scan_through_button();
    void rescan_while_scanning_is_ignored();
    void simulated_device_found_and_connected();
    void hand_connect_to_another_device_forgets_mac_data();
    void hand_connect_to_another_device_forgets_mac();
    void picking_another_device_while_connected();
    void serial_survives_a_reconnect();
    void pick_replaces_typed_fields();

private:
    PickerRig& make(bool whole_window = false)
    {
        rig = std::make_unique<PickerRig>(whole_window);
        return *rig;
    }
    std::unique_ptr<PickerRig> rig;
};

void DevicePickerTest::initTestCase()
{
    QApplication::setStyle(QStringLiteral("Fusion"));  // as the program runs
    timings().discovery_timeout_s = 0.5;
    timings().discovery_send_pause_ms = 5;
    timings().link_connect_timeout_s = 2.0;
    timings().link_io_timeout_s = 0.2;
}

void DevicePickerTest::row_layout()
{
    PickerRig& r = make();
    QCOMPARE(r.scan_btn()->text(), QStringLiteral("Scan Devices"));
    QCOMPARE(r.scan_btn()->styleSheet(), QStringLiteral("background-color: #4CAF50; color: white;"));
    QVERIFY(r.scan_btn()->isEnabled());
    QCOMPARE(r.use_btn()->text(), QString::fromUtf8("Use Selected \u2192 Connect"));
    QCOMPARE(r.use_btn()->styleSheet(), QStringLiteral("background-color: #2196F3; color: white;"));
    QCOMPARE(r.combo()->minimumWidth(), 400);
    QCOMPARE(r.combo()->placeholderText(), QString::fromUtf8("No devices found \u2014 click Scan"));
    QCOMPARE(r.combo()->currentIndex(), -1);
    QCOMPARE(r.status()->text(), QString());
    QCOMPARE(r.status()->textFormat(), Qt::PlainText);

    // The hint is really painted, not only stored.
    const QImage with_hint = r.combo()->grab().toImage();
    r.combo()->setPlaceholderText(QString());
    QVERIFY(r.combo()->grab().toImage() != with_hint);
}

void DevicePickerTest::no_device_warning()
{
    PickerRig& r = make();
    const DeviceTarget before = r.session->target();
    r.use_btn()->click();
    QCOMPARE(r.dialogs->calls.size(), 1);
    QCOMPARE(r.dialogs->calls.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(r.dialogs->calls.at(0).title, QStringLiteral("No Device"));
    QCOMPARE(r.dialogs->calls.at(0).text, QStringLiteral("Please scan and select a device first."));
    QCOMPARE(r.session->target().host, QStringLiteral("10.10.10.100"));
    QCOMPARE(r.session->target().mac, QString());
    QVERIFY(r.session->target() == before);
    QVERIFY(!r.session->is_connecting());
}

void DevicePickerTest::list_keeps_first_device_current()
{
    PickerRig& r = make();
    DeviceInfo a = device("10.10.10.100", "127.0.0.1", 6000, "00:60:6E:90:51:02");
    DeviceInfo b = device("10.10.10.101", "127.0.0.1", 6001, "00:60:6E:90:51:03");
    b.part_number = QStringLiteral("PN-1");
    r.picker->on_device_found(a);
    QCOMPARE(r.combo()->currentIndex(), 0);
    r.picker->on_device_found(b);
    QCOMPARE(r.combo()->currentIndex(), 0);
    QCOMPARE(r.combo()->count(), 2);
    QCOMPARE(r.combo()->itemText(1), QStringLiteral("10.10.10.101:6001  MAC=00:60:6E:90:51:03  LIDAR/K1  FW=1.2.0.15"));
    const QStringList log = r.log();
    QCOMPARE(log.count(QStringLiteral("[i]   PN: PN-1")), 1);
    QCOMPARE(log.filter(QStringLiteral("PN:")).size(), 1);
    QCOMPARE(log.first(), QStringLiteral("[i] [OK] Found device: LIDAR @ 10.10.10.100:6000"));
}

// The host comes from where the answer came from, the log names the reported
// address, and a port of 0 lands on the field's lowest value.
void DevicePickerTest::selected_device_fills_fields()
{
    PickerRig& r = make(true);
    r.picker->on_device_found(device("10.10.10.100", "127.0.0.2", 0, "00:60:6E:90:51:02"));
    r.picker->use_selected_device();
    QCOMPARE(r.host()->text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(r.port()->value(), 1);
    QCOMPARE(r.session->target().host, QStringLiteral("127.0.0.2"));
    QCOMPARE(r.session->target().mac, QStringLiteral("00:60:6E:90:51:02"));
    QVERIFY(r.log().contains(QStringLiteral("[i] Selected: 10.10.10.100 MAC=00:60:6E:90:51:02")));
    // The connection goes where the fields say (nothing listens on port 1).
    QCOMPARE(r.session->target().command_port, 1);
    QCOMPARE(r.session->link_port(), 1);
    QTRY_VERIFY(!r.session->is_connecting());

    // Without a source address the reported one is used.
    r.picker->on_device_found(device("127.0.0.3", QString(), 0, "00:60:6E:90:51:03"));
    r.combo()->setCurrentIndex(1);
    r.picker->use_selected_device();
    QCOMPARE(r.host()->text(), QStringLiteral("127.0.0.3"));
    QCOMPARE(r.session->target().mac, QStringLiteral("00:60:6E:90:51:03"));
    QTRY_VERIFY(!r.session->is_connecting());
}

void DevicePickerTest::selected_device_connects_only_when_link_down()
{
    PickerRig& r = make();
    Listener listener;
    QVERIFY(listener.ok);
    const uint16_t port = listener.port();

    r.picker->on_device_found(device("10.10.10.100", "127.0.0.1", port, "00:60:6E:90:51:02"));
    r.picker->on_device_found(device("10.10.10.101", "127.0.0.1", port, "00:60:6E:90:51:03"));
    r.use_btn()->click();
    net::Socket first = listener.sock.accept(2.0);
    QVERIFY(first.valid());
    QTRY_VERIFY(link_up(*r.session));

    // While connected: target, MAC and log follow the choice, the link stays.
    r.combo()->setCurrentIndex(1);
    r.use_btn()->click();
    QCOMPARE(r.session->target().mac, QStringLiteral("00:60:6E:90:51:03"));
    QVERIFY(r.log().contains(QStringLiteral("[i] Selected: 10.10.10.101 MAC=00:60:6E:90:51:03")));
    QVERIFY(!listener.sock.accept(0.2).valid());
    QVERIFY(link_up(*r.session));
    QCOMPARE(r.session->link_port(), int(port));
    QVERIFY(r.dialogs->calls.isEmpty());
}

void DevicePickerTest::scan_outcome_texts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("failed") << -1 << "Scan error" << QStringList{"[X] [X] Scan failed - check network connection"};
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
    PickerRig& r = make();
    QFETCH(int, count);
    r.picker->on_scan_complete(count);
    QTEST(r.status()->text(), "status");
    QFETCH(QStringList, log);
    QCOMPARE(r.log(), log);
}

// A scan that cannot run, or that could not send a single request, ends as a
// failed scan: "no devices found" would blame the device for the network.
void DevicePickerTest::scan_through_button_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("fails");
    QTest::newRow("two devices") << "" << false;
    QTest::newRow("local port taken") << "port taken" << true;
    QTest::newRow("no request sent") << "send fails" << true;
}

void DevicePickerTest::scan_through_button()
{
    QFETCH(QString, fault);
    QFETCH(bool, fails);
    PickerRig& r = make();
    FakeResponder responder({{make_response(ResponseSpec()), make_response(device_b())}});
    r.discovery().target_port = responder.port();
    net::Socket blocker = net::Socket::udp();
    if (fault == QLatin1String("port taken"))
        QVERIFY(blocker.bind("", uint16_t(r.discovery().discovery_port)));
    if (fault == QLatin1String("send fails"))
        r.discovery().target_port = 0;  // loopback still; Linux refuses to send to port 0

    r.picker->on_device_found(device("10.10.10.99", "127.0.0.1", 6000, "00:60:6E:90:51:09"));  // an earlier scan
    r.scan_btn()->click();
    QCOMPARE(r.status()->text(), QStringLiteral("Scanning..."));
    QCOMPARE(r.combo()->count(), 0);
    QCOMPARE(r.combo()->currentIndex(), -1);
    const QString port = QString::number(r.discovery().discovery_port);
    QTRY_VERIFY_WITH_TIMEOUT(r.status()->text() != QStringLiteral("Scanning..."), 10000);
    r.discovery().wait();
    QVERIFY(r.scan_btn()->isEnabled());

    QStringList log = r.log();
    log = log.mid(log.indexOf(QStringLiteral("[i] Scanning for LiDAR devices...")));
    QCOMPARE(log.value(1), QStringLiteral("[i] Broadcasting discovery request on port ") + port + "...");
    if (fails) {
        QCOMPARE(r.status()->text(), QStringLiteral("Scan error"));
        QCOMPARE(log.size(), 4);
        QVERIFY2(log.at(2).startsWith(QStringLiteral("[X] Scan error: ")), qPrintable(log.at(2)));
        QVERIFY(log.at(2).size() > QStringLiteral("[X] Scan error: ").size());
        QCOMPARE(log.at(3), QStringLiteral("[X] [X] Scan failed - check network connection"));
        QCOMPARE(r.dialogs->calls.size(), 1);
        QCOMPARE(r.dialogs->calls.at(0).title, QStringLiteral("Error"));
        QCOMPARE(r.dialogs->calls.at(0).text, log.at(2).mid(4));
        QCOMPARE(r.combo()->count(), 0);
        QVERIFY(responder.requests().isEmpty());
    } else {
        QCOMPARE(r.status()->text(), QStringLiteral("Found 2 device(s)"));
        QCOMPARE(r.combo()->count(), 2);
        QCOMPARE(r.combo()->currentIndex(), 0);
        QVERIFY(r.combo()->currentText().startsWith(QStringLiteral("10.10.10.100:6000  MAC=")));
        QVERIFY(r.combo()->itemText(1).contains(QStringLiteral("LIDAR-B/K1")));
        QVERIFY(log.contains(QStringLiteral("[i] [OK] Found device: LIDAR-B @ 10.10.10.101:6000")));
        QVERIFY(r.dialogs->calls.isEmpty());
    }
}

// One scan at a time: while a scan runs the button is off and a second start
// (a click, or the handler called directly) changes nothing, so the devices
// the running scan already reported stay listed and its count matches the
// list. The next real scan empties the list.
void DevicePickerTest::rescan_while_scanning_is_ignored()
{
    PickerRig& r = make();
    // Requests 1-3 are the first scan's, request 4 the first of the next one.
    ResponseSpec first;
    FakeResponder responder({{make_response(first)}, {}, {}, {make_response(device_b())}});
    r.discovery().target_port = responder.port();
    r.discovery().timeout = 2.0;  // long enough to act while it runs

    r.scan_btn()->click();
    QTRY_COMPARE(r.combo()->count(), 1);
    QCOMPARE(r.status()->text(), QStringLiteral("Scanning..."));
    QVERIFY(!r.scan_btn()->isEnabled());
    r.scan_btn()->click();
    r.picker->scan_devices();
    QCOMPARE(r.combo()->count(), 1);
    QCOMPARE(r.log().count(QStringLiteral("[i] Scanning for LiDAR devices...")), 1);

    QTRY_VERIFY_WITH_TIMEOUT(r.status()->text() != QStringLiteral("Scanning..."), 10000);
    QCOMPARE(r.status()->text(), QStringLiteral("Found 1 device(s)"));
    QCOMPARE(r.combo()->count(), 1);
    QVERIFY(r.combo()->itemText(0).contains(QStringLiteral("LIDAR/K1")));
    QVERIFY(r.scan_btn()->isEnabled());
    QCOMPARE(responder.requests().size(), 3);

    // A new scan really starts: the list empties, then fills anew.
    r.scan_btn()->click();
    QCOMPARE(r.combo()->count(), 0);
    QCOMPARE(r.status()->text(), QStringLiteral("Scanning..."));
    QTRY_VERIFY_WITH_TIMEOUT(r.status()->text() != QStringLiteral("Scanning..."), 10000);
    QCOMPARE(r.status()->text(), QStringLiteral("Found 1 device(s)"));
    QCOMPARE(r.combo()->count(), 1);
    QVERIFY(r.combo()->itemText(0).contains(QStringLiteral("LIDAR-B/K1")));
    QCOMPARE(r.log().count(QStringLiteral("[i] Scanning for LiDAR devices...")), 2);
    QVERIFY(r.dialogs->calls.isEmpty());
}

// The whole road with the simulated board answering every request twice:
// one listed device, and choosing it opens the command link to it and fills
// row 1.
void DevicePickerTest::simulated_device_found_and_connected()
{
    PickerRig& r = make(true);
    sim::SimOptions options;
    options.faults.discovery_twice = true;
    sim::SimDevice board(options);
    std::string error;
    QVERIFY2(board.start(&error), error.c_str());
    r.discovery().target_port = board.discovery_port();

    r.scan_btn()->click();
    QTRY_COMPARE_WITH_TIMEOUT(r.status()->text(), QStringLiteral("Found 1 device(s)"), 10000);
    r.discovery().wait();
    QCOMPARE(r.combo()->count(), 1);
    QVERIFY(board.discovery_replies_sent() >= 2);
    const QString mac = r.combo()->itemText(0).section(QStringLiteral("MAC="), 1).section(QLatin1Char(' '), 0, 0);
    QVERIFY(!mac.isEmpty());

    r.use_btn()->click();
    QCOMPARE(r.host()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(r.port()->value(), int(board.command_port()));
    QCOMPARE(r.session->target().mac, mac);
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.connect_btn()->text(), QStringLiteral("Disconnect"));
    QCOMPARE(r.session->connected_device_mac(), mac);
    QTRY_COMPARE(board.connections_accepted(), uint64_t(1));
    QVERIFY(r.dialogs->calls.isEmpty());
    r.session->disconnect_from_device();
    board.stop();
}

// Device A is picked from a scan and connected; then the user types another
// address into row 1 and connects there. A's MAC belongs to A: the product
// view of the new device must not show it as its serial number.
void DevicePickerTest::hand_connect_to_another_device_forgets_mac_data()
{
    QTest::addColumn<QString>("other_host");
    QTest::addColumn<bool>("same_port");
    QTest::newRow("another port") << "127.0.0.1" << false;
    QTest::newRow("another host, same port") << "127.0.0.2" << true;
}

void DevicePickerTest::hand_connect_to_another_device_forgets_mac()
{
    QFETCH(QString, other_host);
    QFETCH(bool, same_port);
    PickerRig& r = make(true);
    Listener a;
    QVERIFY(a.ok);
    Listener b(other_host.toStdString(), same_port ? a.port() : 0);
    QVERIFY(b.ok);

    ResponseSpec spec;
    spec.tcp_port = a.port();
    FakeResponder responder({{make_response(spec)}});
    r.discovery().target_port = responder.port();
    r.scan_btn()->click();
    QTRY_COMPARE_WITH_TIMEOUT(r.status()->text(), QStringLiteral("Found 1 device(s)"), 10000);
    const QString mac_a = QStringLiteral("00:60:6E:90:51:02");
    r.use_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->target().mac, mac_a);
    r.session->on_data_received(product_payload(), product_packet());
    QVERIFY2(r.version_pane().contains(QStringLiteral("Serial Number: ") + mac_a + "\n"), qPrintable(r.version_pane()));

    r.connect_btn()->click();  // Disconnect
    QVERIFY(!r.session->is_connected());
    r.host()->setText(other_host);
    r.port()->setValue(b.port());
    r.connect_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->link_host(), other_host);
    QCOMPARE(r.session->link_port(), int(b.port()));
    QCOMPARE(r.session->target().mac, QString());
    QCOMPARE(r.session->connected_device_mac(), QString());

    r.session->on_data_received(product_payload(), product_packet());
    const QString pane = r.version_pane();
    QVERIFY2(pane.contains(QStringLiteral("Serial Number: \n")), qPrintable(pane));
    QVERIFY(!pane.contains(mac_a));
    QVERIFY(pane.contains(QStringLiteral("Internal Code: SN0001\n")));
    QVERIFY(r.dialogs->calls.isEmpty());
}

// Connected to A, the user picks B from the list: the link stays with A, and
// the product view of A must not show B's MAC. Once the link serves B, it does.
void DevicePickerTest::picking_another_device_while_connected()
{
    PickerRig& r = make(true);
    Listener a;
    Listener b;
    QVERIFY(a.ok && b.ok);
    const QString mac_a = QStringLiteral("00:60:6E:90:51:02");
    const QString mac_b = QStringLiteral("00:60:6E:90:51:03");
    r.picker->on_device_found(device("10.10.10.100", "127.0.0.1", a.port(), mac_a));
    r.picker->on_device_found(device("10.10.10.101", "127.0.0.1", b.port(), mac_b));
    r.use_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->connected_device_mac(), mac_a);

    r.combo()->setCurrentIndex(1);
    r.use_btn()->click();
    QCOMPARE(r.session->target().mac, mac_b);
    QCOMPARE(r.port()->value(), int(b.port()));
    QCOMPARE(r.session->link_port(), int(a.port()));  // still A
    QCOMPARE(r.session->connected_device_mac(), QString());
    r.session->on_data_received(product_payload(), product_packet());
    QString pane = r.version_pane();
    QVERIFY2(pane.contains(QStringLiteral("Serial Number: \n")), qPrintable(pane));
    QVERIFY(!pane.contains(mac_b));
    QVERIFY(!pane.contains(mac_a));

    // Reconnecting with row 1 as the picker left it reaches B, whose MAC it is.
    r.connect_btn()->click();  // Disconnect
    r.connect_btn()->click();  // Connect to B
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->link_port(), int(b.port()));
    QCOMPARE(r.session->connected_device_mac(), mac_b);
    r.session->on_data_received(product_payload(), product_packet());
    pane = r.version_pane();
    QVERIFY2(pane.contains(QStringLiteral("Serial Number: ") + mac_b + "\n"), qPrintable(pane));
    QVERIFY(r.dialogs->calls.isEmpty());
}

// The board told its MAC in a configuration read, reporting the address the
// link reaches it at: Disconnect and Connect to that address keep it as the
// serial number; another address forgets it.
void DevicePickerTest::serial_survives_a_reconnect()
{
    PickerRig& r = make(true);
    Listener a;
    Listener b;
    QVERIFY(a.ok && b.ok);
    const QString mac_a = QStringLiteral("00:60:6E:90:51:02");
    r.host()->setText(QStringLiteral("127.0.0.1"));
    r.port()->setValue(a.port());
    r.connect_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    DeviceTarget t = r.session->target();
    t.mac = mac_a;
    r.session->set_target_from_link(t);  // as a configuration read does

    for (int round = 0; round < 2; ++round) {
        r.connect_btn()->click();  // Disconnect
        r.connect_btn()->click();  // Connect, to the same address
        QTRY_VERIFY(link_up(*r.session));
        QCOMPARE(r.session->link_port(), int(a.port()));
        QCOMPARE(r.session->connected_device_mac(), mac_a);
        r.session->on_data_received(product_payload(), product_packet());
        QVERIFY2(r.version_pane().contains(QStringLiteral("Serial Number: ") + mac_a + "\n"),
                 qPrintable(r.version_pane()));
    }

    r.connect_btn()->click();  // Disconnect
    r.port()->setValue(b.port());
    r.connect_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->connected_device_mac(), QString());
    QCOMPARE(r.session->target().mac, QString());
    r.session->on_data_received(product_payload(), product_packet());
    QVERIFY2(r.version_pane().contains(QStringLiteral("Serial Number: \n")), qPrintable(r.version_pane()));
}

// With the link down, the user has typed another address into row 1; picking
// the device again (the same target as before) puts its address and port back,
// and the connection goes where the fields say. The Data Stream port is the
// configuration read's to set: a pick leaves a typed one alone.
void DevicePickerTest::pick_replaces_typed_fields()
{
    PickerRig& r = make(true);
    Listener a;
    QVERIFY(a.ok);
    r.picker->on_device_found(device("10.10.10.100", "127.0.0.1", a.port(), "00:60:6E:90:51:02"));
    r.use_btn()->click();
    QTRY_VERIFY(link_up(*r.session));
    r.connect_btn()->click();  // Disconnect
    QVERIFY(!r.session->is_connected());

    QSpinBox* stream_port = find_widget<QSpinBox>(r.window.get(), "udp_port_input_stream");
    r.host()->setText(QStringLiteral("127.0.0.9"));
    r.port()->setValue(7777);
    stream_port->setValue(7001);
    r.use_btn()->click();
    QCOMPARE(r.host()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(r.port()->value(), int(a.port()));
    QTRY_VERIFY(link_up(*r.session));
    QCOMPARE(r.session->link_host(), r.host()->text());
    QCOMPARE(r.session->link_port(), r.port()->value());
    QCOMPARE(stream_port->value(), 7001);
    QVERIFY(r.dialogs->calls.isEmpty());
}

QTEST_MAIN(DevicePickerTest)
#include "device_picker_test.moc"
