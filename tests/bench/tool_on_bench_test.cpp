// The real window on the PC side of the virtual bench, with every factory
// default untouched: Scan Devices finds lidar-sim at 10.10.10.100, Use Selected
// connects to it, a version query is answered, and the scan stream reaches
// UDP 7000. Runs only under scripts/bench-net (exit 77 = skipped elsewhere).

#include "app/lidar_test_tool.h"
#include "link/tcp_client.h"
#include "support/bench_guard.h"
#include "support/fake_dialogs.h"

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

class ToolOnBenchTest : public QObject {
    Q_OBJECT
private slots:
    void factory_defaults_reach_the_simulated_board();
};

void ToolOnBenchTest::factory_defaults_reach_the_simulated_board()
{
    LidarTestTool w;
    auto fake = std::make_unique<FakeDialogs>();
    FakeDialogs* dialogs = fake.get();
    w.set_dialogs(std::move(fake));

    QCOMPARE(w.host_input->text(), QStringLiteral("10.10.10.100"));
    QCOMPARE(w.port_input->value(), 6000);

    w.scan_devices();
    QTRY_COMPARE_WITH_TIMEOUT(w.scan_status->text(), QStringLiteral("Found 1 device(s)"), 10000);
    QCOMPARE(w.device_combo->count(), 1);
    QVERIFY2(w.device_combo->itemText(0).startsWith(QStringLiteral("10.10.10.100:6000  MAC=")),
             qPrintable(w.device_combo->itemText(0)));

    w.use_selected_device();
    QCOMPARE(w.host_input->text(), QStringLiteral("10.10.10.100"));
    QVERIFY(w.tcp_client->is_running);
    QCOMPARE(w.connect_btn->text(), QStringLiteral("Disconnect"));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Connected to 10.10.10.100:6000"));

    w.get_all_versions();
    QTRY_VERIFY_WITH_TIMEOUT(
        w.version_display->toPlainText().startsWith(QStringLiteral("=== All Version Information ===")), 5000);

    w.toggle_udp_listening();
    QCOMPARE(w.udp_listen_btn->text(), QStringLiteral("Stop UDP Listening"));
    w.start_data_stream();
    QTRY_VERIFY_WITH_TIMEOUT(w.total_frames >= 10, 5000);
    QVERIFY(w.total_points > 0);
    w.stop_data_stream();
    w.toggle_udp_listening();

    QVERIFY2(dialogs->calls.isEmpty(), qPrintable(dialogs->calls.value(0).text));
}

int main(int argc, char** argv)
{
    if (!inside_bench_namespace()) {
        std::printf("skipped: runs only inside the namespace made by scripts/bench-net\n");
        return 77;
    }
    QApplication app(argc, argv);
    ToolOnBenchTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tool_on_bench_test.moc"
