// Both upgrade flows to the end against the simulated board, in a program
// with no window (QCoreApplication): they need no widgets and ask no
// questions; their states, lines and progress are all a caller gets.

#include "sim/sim_device.h"
#include "support/firmware_image.h"
#include "support/log_capture.h"
#include "support/timings_guard.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"

#include <QCoreApplication>
#include <QtTest>
#include <optional>

namespace {
// Discovery stays off and both device delays drop to 50 ms, so a row needs little waiting for the
// board to reboot or restart.
sim::SimOptions quick_board()
{
    sim::SimOptions o;
    o.discovery_enabled = false;
    o.bootloader_delay_ms = 50;
    o.app_restart_delay_ms = 50;
    return o;
}

// No connection panel exists here, so the address is put into the session directly. The bootloader
// flow's start() is given no address, so the entered endpoint has to be set before an upgrade
// begins. The wait runs the event loop for up to 5 s and returns false if the link never comes up.
bool link(DeviceSession& session, sim::SimDevice& dev)
{
    session.set_entered_endpoint(QStringLiteral("127.0.0.1"), dev.command_port());
    session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
    return QTest::qWaitFor([&] { return session.is_connected(); }, 5000);
}
}  // namespace

class UpgradeFlowsHeadlessTest : public QObject {
    Q_OBJECT
    std::optional<TimingsGuard> restore_;

private slots:
    // QtTest runs init and cleanup around each data row. The guard is built before the first
    // timing is overwritten and destroyed in cleanup, so the changed waits don't outlast the row.
    void init()
    {
        restore_.emplace();
        timings().app_ota_after_start_ms = 5;
        timings().app_ota_after_data_ms = 1;
        timings().bootloader_step_ms = 10;
        timings().bootloader_reply_timeout_s = 1.0;
        timings().bootloader_verify_timeout_s = 1.0;
    }
    void cleanup() { restore_.reset(); }

    void application_path_data()
    {
        QTest::addColumn<bool>("fail_verify");
        QTest::newRow("verified") << false;
        QTest::newRow("VERIFY fails") << true;
    }
    // Runs one AppUpgrade twice: first without an image, which must be refused with a reason, then
    // with one. The flow works through the event loop, so the test polls ota_in_progress() and
    // afterwards compares the recorded states in order.
    void application_path()
    {
        QFETCH(bool, fail_verify);
        sim::SimOptions o = quick_board();
        o.faults.ota_fail_verify = fail_verify;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        DeviceSession session;
        LogCapture log(session);
        QVERIFY(link(session, dev));

        AppUpgrade flow(session);
        QVector<AppUpgrade::State> states;
        connect(&flow, &AppUpgrade::state_changed, [&](AppUpgrade::State s) { states << s; });
        QStringList refusals;
        connect(&flow, &AppUpgrade::refused, [&](const QString& t) { refusals << t; });
        // The refusal can be asked for beforehand and is also signalled by the failed start. The
        // exact list comparison proves that asking alone emits nothing and that one start emits
        // one refusal.
        QCOMPARE(flow.start_refusal(), QStringLiteral("No firmware file loaded"));
        QVERIFY(!flow.ota_start_upgrade());
        QCOMPARE(refusals, QStringList{QStringLiteral("No firmware file loaded")});

        const QByteArray img = test_image(6900, 5);
        flow.set_firmware(img);
        QVERIFY(flow.ota_start_upgrade());
        QTRY_VERIFY_WITH_TIMEOUT(!flow.ota_in_progress(), 10000);
        using S = AppUpgrade::State;
        // Both rows pass through Verifying, because the fault strikes only after the whole upload.
        // A failed verification must leave the board with no installed image.
        if (fail_verify) {
            QCOMPARE(states, (QVector<S>{S::Starting, S::Uploading, S::Verifying, S::Failed}));
            QCOMPARE(flow.failure(), QStringLiteral("Verify error 9"));
            QVERIFY(dev.installed_image().isEmpty());
        } else {
            QCOMPARE(states, (QVector<S>{S::Starting, S::Uploading, S::Verifying, S::Succeeded}));
            QCOMPARE(dev.installed_image(), img);
        }
        // The session logged every reply with no pane to show it.
        QVERIFY(!log.texts().filter(QStringLiteral("← OTA_VERIFY")).isEmpty());
        dev.stop();
    }

    void bootloader_path_data()
    {
        QTest::addColumn<bool>("fail_verify");
        QTest::newRow("verified") << false;
        QTest::newRow("VERIFY fails") << true;
    }
    // Drives BootloaderUpgrade by its signals alone. Unlike the application path it reports no
    // Verifying state: Uploading leads straight to Failed or Succeeded.
    void bootloader_path()
    {
        QFETCH(bool, fail_verify);
        sim::SimOptions o = quick_board();
        o.faults.boot_fail_verify = fail_verify;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        DeviceSession session;
        QVERIFY(link(session, dev));

        BootloaderUpgrade flow(session);
        QVector<BootloaderUpgrade::State> states;
        connect(&flow, &BootloaderUpgrade::state_changed, [&](BootloaderUpgrade::State s) { states << s; });
        QVector<int> progress;
        connect(&flow, &BootloaderUpgrade::progress_changed, [&](int v) { progress << v; });
        QSignalSpy finished(&flow, &BootloaderUpgrade::finished);
        const QByteArray img = test_image(20000, 9);
        QVERIFY(flow.start(QStringLiteral("boot.bin"), img, ota_calc_crc32(img)));
        QVERIFY(!flow.start(QStringLiteral("boot.bin"), img, ota_calc_crc32(img)));  // one at a time
        // The second start() was turned down while the first was running, so one finished signal
        // is expected, and its first argument tells success.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        QCOMPARE(finished.first().first().toBool(), !fail_verify);
        using S = BootloaderUpgrade::State;
        QCOMPARE(states, (QVector<S>{S::Rebooting, S::Uploading, fail_verify ? S::Failed : S::Succeeded}));
        // An empty list counts as sorted, so the check for progress values has to come first.
        // Equal neighbours pass; a step backwards fails.
        QVERIFY(!progress.isEmpty());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(dev.installed_image().isEmpty(), fail_verify);
        dev.stop();
    }
};

QTEST_GUILESS_MAIN(UpgradeFlowsHeadlessTest)
#include "upgrade_flows_headless_test.moc"
