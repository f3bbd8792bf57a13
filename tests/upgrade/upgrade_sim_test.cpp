// Both upgrade paths end to end: the OTA Upgrade tab against the simulated
// device on 127.0.0.1, on shortened waits. A verified upgrade installs the
// image and changes the firmware version the device reports; a device that
// refuses or fails ends in red and installs nothing.

#include "core/timings.h"
#include "sim/sim_device.h"
#include "upgrade/upgrade_fixture.h"

#include <QTest>
#include <QTimer>

namespace {
// The tests compare the label's whole style sheet with these strings, so a change of spacing or
// weight in the tab fails them just as a change of colour does.
const QString RED = QStringLiteral("font-weight: bold; color: #CC0000;");
const QString GREEN = QStringLiteral("font-weight: bold; color: #00AA00;");
}  // namespace

class UpgradeSimTest : public QObject {
    Q_OBJECT
    Timings saved_;

    // The 50 ms delays belong to the simulated device, while init() shortens the waits on the
    // upgrading side. The two have to fit together: the bootloader must be listening by the time
    // the upgrade tries to connect.
    static sim::SimOptions options()
    {
        sim::SimOptions o;
        o.discovery_enabled = false;
        o.bootloader_delay_ms = 50;
        o.app_restart_delay_ms = 50;
        return o;
    }

    // The session linked to the simulator, which serves on 127.0.0.1 only.
    // Connects as the user does: the address typed into the connection
    // fields, then Connect.
    static bool link(UpgradeFixture& f, sim::SimDevice& dev)
    {
        // Filling in the fields also sets the session's entered host and port, which
        // bootloader_path checks before it starts. connect_to gets the same address separately, so
        // both calls are needed.
        f.set_fields(QStringLiteral("127.0.0.1"), dev.command_port());
        f.session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
        return QTest::qWaitFor([&] { return f.session.is_connected(); }, 5000);
    }

private slots:
    // The full set of timings is copied before any is changed, and cleanup() writes it back after
    // each row. A timing added here therefore needs no restore code of its own.
    void init()
    {
        saved_ = timings();
        timings().app_ota_after_start_ms = 5;
        timings().app_ota_after_data_ms = 1;
        timings().bootloader_step_ms = 10;  // 50 ms after the reboot command, 300 ms for the bootloader
        timings().bootloader_reply_timeout_s = 1.0;
        timings().bootloader_verify_timeout_s = 1.0;
    }
    void cleanup() { timings() = saved_; }

    void application_path_data()
    {
        QTest::addColumn<bool>("fail_verify");
        QTest::newRow("verified") << false;
        QTest::newRow("VERIFY fails") << true;
    }
    // Goes through the tab as a user would: load a file, press start, confirm, then read the
    // label, bar and log. The simulator is asked as well, so a tab that merely claims success
    // would not pass.
    void application_path()
    {
        QFETCH(bool, fail_verify);
        sim::SimOptions o = options();
        o.faults.ota_fail_verify = fail_verify;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        UpgradeFixture f;
        QVERIFY(link(f, dev));
        const auto version_before = dev.firmware_version();
        const QByteArray image = test_image(6900, 5);
        QVERIFY(f.tab->ota_load_firmware(f.write_file("app.bin", image)));
        // The answer must be queued before the click, because the click handler runs inside
        // click() and its question takes the scripted reply.
        f.dialogs->answers << true;
        f.start_btn()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.app().ota_in_progress(), 10000);
        if (fail_verify) {
            QCOMPARE(f.status()->text(), QStringLiteral("Verify error 9"));
            QCOMPARE(f.status()->styleSheet(), RED);
            QVERIFY(dev.installed_image().isEmpty());
            QVERIFY(dev.firmware_version() == version_before);
        } else {
            QCOMPARE(f.status()->text(), QStringLiteral("Complete!"));
            QCOMPARE(f.status()->styleSheet(), GREEN);
            // 6900 bytes in packets of 256 make 26 full packets (6656 bytes) and a last one of
            // 244, hence 27.
            QCOMPARE(f.bar()->text(), QStringLiteral("100% - 27/27 packets"));
            QCOMPARE(dev.installed_image(), image);
            // The version is polled, not read once, because the simulated restart takes another 50
            // ms and may end after the tab shows completion.
            QTRY_VERIFY(dev.firmware_version() != version_before);
        }
        // Both rows log the same three progress lines, since a failing VERIFY comes after the last
        // packet has been sent.
        QCOMPARE(f.ota_log().filter("Progress:").size(), 3);
        dev.stop();
    }

    // The whole flow: reboot command, link closed, wait, upload to the
    // bootloader that now listens on the command port, verify.
    void bootloader_path_data()
    {
        // The fault name is turned into simulator options in bootloader_path, and an empty one
        // means a device without faults. A new name has to be handled there too, or its row runs
        // against a healthy device.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("tail");  // last lines before the closing rule
        QTest::newRow("verified") << "" << QStringList({"Verify response: 00", "Firmware verified successfully!"});
        QTest::newRow("replies in 3-byte pieces")
            << "pieces" << QStringList({"Verify response: 00", "Firmware verified successfully!"});
        QTest::newRow("VERIFY fails") << "fail-verify"
                                      << QStringList({"Verify response: 010900",
                                                      "Verification failed: result=1, error=0x0009"});
        QTest::newRow("drops the link at packet 3") << "close-at-3" << QStringList({"Packet 3 failed"});
        // The reply's header is skipped unread, whatever the bootloader puts there.
        const QStringList ok = {"Verify response: 00", "Firmware verified successfully!"};
        QTest::newRow("zero header") << "header-zero" << ok;
        QTest::newRow("another magic") << "header-magic" << ok;
        QTest::newRow("ACK code in the command byte") << "header-ack" << ok;
        QTest::newRow("3-byte replies") << "short-3"
                                        << QStringList({"Short reply to OTA_START (3 bytes)", "OTA_START rejected"});
        QTest::newRow("bootloader never comes up")
            << "never"
            << QStringList({"Socket created, connecting...",
                            "Failed to connect to bootloader: ConnectionRefusedError: Connection refused"});
    }
    // One body serves all the rows: it maps the fault to options, presses the full upgrade button,
    // waits for the button to come back, then checks log, label, dialog and device against the
    // expected outcome.
    void bootloader_path()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, tail);
        sim::SimOptions o = options();
        o.faults.boot_fail_verify = fault == QLatin1String("fail-verify");
        // Rows without this fault pass -1, which matches no packet number.
        o.faults.bootloader_close_at_packet = fault == QLatin1String("close-at-3") ? 3 : -1;
        o.faults.bootloader_never = fault == QLatin1String("never");
        // Three-byte chunks with a 1 ms pause split each reply over several reads, so the upgrade
        // has to gather a reply before judging it.
        if (fault == QLatin1String("pieces")) {
            o.faults.bootloader_chunk_size = 3;
            o.faults.bootloader_chunk_pause_ms = 1;
        }
        if (fault == QLatin1String("header-zero"))
            o.faults.boot_header = sim::BootHeader::Zero;
        else if (fault == QLatin1String("header-magic"))
            o.faults.boot_header = sim::BootHeader::OtherMagic;
        else if (fault == QLatin1String("header-ack"))
            o.faults.boot_header = sim::BootHeader::AckCode;
        // Zero leaves replies at their normal length; 3 cuts them short, which the expected log
        // reports as "3 bytes".
        o.faults.boot_short_reply = fault == QLatin1String("short-3") ? 3 : 0;
        // Pieces and odd headers are still successes. The other named faults must end in failure,
        // so a new harmless fault has to be added to this condition.
        const bool verified = fault.isEmpty() || fault == QLatin1String("pieces") || fault.startsWith("header-");
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        UpgradeFixture f;
        QVERIFY(link(f, dev));
        // The bootloader is reached at the address in the connection fields.
        QCOMPARE(f.session.entered_host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(f.session.entered_port(), int(dev.command_port()));
        const auto version_before = dev.firmware_version();
        const QByteArray image = test_image(53248 - 300, 9);
        f.path()->setText(f.write_file("boot.bin", image));
        f.dialogs->answers << true;

        // The window keeps running its event loop through the waits and the upload.
        int ticks = 0;
        // The ticker counts how often the event loop gets to run. The two waits of 50 and 300 ms
        // alone leave room for about 35 ticks of 10 ms, so the later demand for 20 allows for a
        // slow machine but not for a blocking wait.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);

        auto* full = f.widget<QPushButton>("ota_full_upgrade_btn");
        full->click();
        // Both bootloader buttons must be disabled by the time click() returns, before any event
        // is processed, so that no second upgrade can be started. The button's return to enabled
        // then marks the end of the run.
        QVERIFY(!full->isEnabled());
        QVERIFY(!f.widget<QPushButton>("ota_bootloader_btn")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(full->isEnabled(), 15000);
        QVERIFY(ticks >= 20);

        const QStringList log = f.ota_log();
        // Index 0 is skipped, and the two lines after it must name the upgrade and the address in
        // use.
        QCOMPARE(log.mid(1, 2), QStringList({"Starting Full Bootloader OTA Upgrade",
                                             QStringLiteral("Device: 127.0.0.1:%1").arg(dev.command_port())}));
        QVERIFY(log.contains("Step 1: Triggering reboot to bootloader..."));
        // Holds in every row: the upgrade closes the command link for the reboot and doesn't
        // reconnect, even after success.
        QVERIFY(!f.session.is_connected());
        // The log ends with the tail, a closing rule and the result line, so the tail starts 2 +
        // tail.size() lines from the end. With 30 lines and a tail of 2 that is index 26, leaving
        // 28 for the rule and 29 for the result.
        QCOMPARE(log.mid(log.size() - 2 - tail.size(), tail.size()), tail);
        if (verified) {
            QCOMPARE(log.last(), QStringLiteral("OTA upgrade completed successfully!"));
            QCOMPARE(f.status()->text(), QStringLiteral("Complete!"));
            QCOMPARE(f.status()->styleSheet(), GREEN);
            QCOMPARE(f.bar()->value(), 100);
            QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("OTA Complete"));
            QCOMPARE(f.dialogs->calls.last().text,
                     QStringLiteral("Firmware upgrade completed!\nDevice is rebooting with new firmware."));
            QCOMPARE(log.filter("Progress:").size(), 11);  // every 20th of 208, and the last
            QCOMPARE(dev.installed_image(), image);
            QTRY_VERIFY(dev.firmware_version() != version_before);
        } else {
            // Every failing row must end the same way whatever its cause: the failed label in red,
            // no completion dialog as the last one, no installed image and an unchanged version.
            QCOMPARE(log.last(), QStringLiteral("OTA upgrade failed!"));
            QCOMPARE(f.status()->text(), QStringLiteral("Failed"));
            QCOMPARE(f.status()->styleSheet(), RED);
            QVERIFY(f.dialogs->calls.last().title != QStringLiteral("OTA Complete"));
            QVERIFY(dev.installed_image().isEmpty());
            QVERIFY(dev.firmware_version() == version_before);
        }
        dev.stop();
    }
};

// The tab and the panel are widgets, so this test needs the QApplication that this macro sets up.
QTEST_MAIN(UpgradeSimTest)
#include "upgrade_sim_test.moc"
