// The real window on the PC side of the virtual bench, with every factory
// default untouched: Scan Devices finds lidar-sim at 10.10.10.100, Use Selected
// connects to it, a version query is answered, and the scan stream reaches
// UDP 7000. Runs only under scripts/bench-net (exit 77 = skipped elsewhere).

#include "app/lidar_test_tool.h"
#include "device/version_tab.h"
#include "discovery/device_picker.h"
#include "scan/tab/data_stream_tab.h"
#include "session/device_session.h"
#include "support/bench_guard.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextEdit>
#include <QtTest>

#include <cstdio>

// Walks one LidarTestTool window through a whole session in a single slot, in the order a user
// would follow. The scan fills the device combo, the selection opens the connection, and the
// version query and the scan stream then run over that connection, so a step that fails ends the
// test there. Results arrive through the event loop, which is why the slow steps poll with a time
// limit. Most checks read the widgets, the rest the session and the stream tab.
class ToolOnBenchTest : public QObject {
    Q_OBJECT
private slots:
    void factory_defaults_reach_the_simulated_board();
};

void ToolOnBenchTest::factory_defaults_reach_the_simulated_board()
{
    LidarTestTool w;
    DeviceSession& session = w.session();
    auto fake = std::make_unique<FakeDialogs>();
    // Ownership of the fake passes to the session below; this raw pointer is kept to read the
    // recorded calls at the end.
    FakeDialogs* dialogs = fake.get();
    session.set_dialogs(std::move(fake));
    auto* picker = w.findChild<DevicePicker*>();
    auto* versions = w.findChild<VersionTab*>();
    auto* stream = w.findChild<DataStreamTab*>();
    QVERIFY(picker && versions && stream);
    auto* host_input = find_widget<QLineEdit>(&w, "host_input");
    auto* port_input = find_widget<QSpinBox>(&w, "port_input");
    auto* scan_status = find_widget<QLabel>(&w, "scan_status");
    auto* device_combo = find_widget<QComboBox>(&w, "device_combo");
    auto* connect_btn = find_widget<QPushButton>(&w, "connect_btn");
    auto* version_display = find_widget<QTextEdit>(&w, "version_display");
    auto* udp_listen_btn = find_widget<QPushButton>(&w, "udp_listen_btn");
    QVERIFY(host_input && port_input && scan_status && device_combo && connect_btn && version_display &&
            udp_listen_btn);

    // Checked before the scan, so the later check of the same text shows that the selection kept
    // the address.
    QCOMPARE(host_input->text(), QStringLiteral("10.10.10.100"));
    QCOMPARE(port_input->value(), 6000);

    find_widget<QPushButton>(&w, "scan_devices_btn")->click();
    // The count in the label is awaited first; reading the combo earlier could find it still
    // empty.
    QTRY_COMPARE_WITH_TIMEOUT(scan_status->text(), QStringLiteral("Found 1 device(s)"), 10000);
    QCOMPARE(device_combo->count(), 1);
    QVERIFY2(device_combo->itemText(0).startsWith(QStringLiteral("10.10.10.100:6000  MAC=")),
             qPrintable(device_combo->itemText(0)));

    find_widget<QPushButton>(&w, "use_selected_btn")->click();
    QCOMPARE(host_input->text(), QStringLiteral("10.10.10.100"));
    // The connect runs on the link's worker; the session learns of it a moment later.
    QTRY_VERIFY_WITH_TIMEOUT(session.is_connected() && !session.is_connecting(), 5000);
    QCOMPARE(connect_btn->text(), QStringLiteral("Disconnect"));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Connected to 10.10.10.100:6000"));
    // Two empty MACs would compare equal, so this check gives the next one its meaning.
    QVERIFY(!session.target().mac.isEmpty());
    QCOMPARE(session.connected_device_mac(), session.target().mac);

    versions->get_all_versions();
    QTRY_VERIFY_WITH_TIMEOUT(
        version_display->toPlainText().startsWith(QStringLiteral("=== All Version Information ===")), 5000);

    // Listening starts before the stream does, so the first frames already find the port open.
    udp_listen_btn->click();
    QCOMPARE(udp_listen_btn->text(), QStringLiteral("Stop UDP Listening"));
    stream->start_data_stream();
    QTRY_VERIFY_WITH_TIMEOUT(stream->total_frames() >= 10, 5000);
    QVERIFY(stream->total_points() > 0);
    stream->stop_data_stream();
    udp_listen_btn->click();

    // No step may have raised a dialog. The message can be evaluated even when the check passes,
    // and value(0) then yields a default entry where indexing an empty list would be invalid.
    QVERIFY2(dialogs->calls.isEmpty(), qPrintable(dialogs->calls.value(0).text));
}

int main(int argc, char** argv)
{
    // Decided before QApplication exists, so a skipped run needs no display.
    if (!inside_bench_namespace()) {
        std::printf("skipped: runs only inside the namespace made by scripts/bench-net\n");
        return 77;
    }
    QApplication app(argc, argv);
    ToolOnBenchTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tool_on_bench_test.moc"
