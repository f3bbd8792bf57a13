// The OTA Upgrade tab: its widgets, the upgrade log, loading an image for the
// application path, and the checks before a bootloader upgrade.

#include "core/timings.h"
#include "upgrade/fake_bootloader.h"
#include "upgrade/upgrade_fixture.h"

#include <QTest>
#include <fcntl.h>
#include <unistd.h>

// Drives the real tab through UpgradeFixture: a test fills the path field, clicks a button or
// calls the slot behind it, then reads the labels, the log pane, the recorded dialogs and the
// frames that went out. Where a bootloader is needed, FakeBootloader listens on a free local port
// and the connection fields are pointed at it. Answers and file choices for dialogs must be queued
// before the action that opens them; a question with nothing queued counts as No. Each test builds
// its own fixture, and the timings, the one state shared between tests, are shortened before every
// run and put back after it.
class FirmwareTabTest : public QObject {
    Q_OBJECT
    Timings saved_;

private slots:
    void init()
    {
        // The timings are reached by reference and outlive a test, so a copy is kept for cleanup
        // to restore. Qt Test calls init before every row, not once for the class.
        saved_ = timings();
        // A bootloader upgrade that started would reach the bootloader at once.
        timings().bootloader_step_ms = 1;
        // The step above is in milliseconds, these two are in seconds. A full second leaves a
        // local reply ample time, while a missing one still fails the test quickly.
        timings().bootloader_reply_timeout_s = 1.0;
        timings().bootloader_verify_timeout_s = 1.0;
    }
    // This runs even when a check in the test has failed, so shortened timings do not leak into
    // the next one.
    void cleanup() { timings() = saved_; }

    void fresh_tab()
    {
        UpgradeFixture f;
        QCOMPARE(f.path()->text(), QString());
        QCOMPARE(f.path()->placeholderText(), QStringLiteral("Select firmware .bin file..."));
        QVERIFY(!f.path()->isReadOnly());
        for (const char* name : {"ota_file_size_label", "ota_crc_label", "ota_packets_label"})
            QCOMPARE(f.label(name)->text(), QStringLiteral("-"));
        // 52 KB is the bootloader path's limit, 53248 / 1024. The application path stops at 48 KB,
        // as the load rows show.
        QCOMPARE(f.label("ota_max_size_label")->text(), QStringLiteral("52 KB"));
        QCOMPARE(f.bar()->minimum(), 0);
        QCOMPARE(f.bar()->maximum(), 100);
        QCOMPARE(f.bar()->text(), QStringLiteral("0% - 0 packets"));
        QCOMPARE(f.status()->text(), QStringLiteral("Idle"));
        QCOMPARE(f.status()->styleSheet(), QStringLiteral("font-weight: bold;"));
        QVERIFY(f.start_btn()->isEnabled());
        // Start and Cancel are opposites: with no upgrade running there is nothing to cancel.
        QVERIFY(!f.cancel_btn()->isEnabled());
        QCOMPARE(f.widget<QPushButton>("ota_full_upgrade_btn")->text(), QStringLiteral("Full OTA Upgrade"));
        QCOMPARE(f.widget<QPushButton>("ota_bootloader_btn")->text(), QStringLiteral("Reboot to Bootloader"));
        QVERIFY(button(f.tab.get(), "Get Status"));
        QVERIFY(f.widget<QTextEdit>("ota_log_display")->isReadOnly());
        QVERIFY(f.ota_log().isEmpty());
        // While the bootloader path moves the value, the bar reads {value}% - {value} packets.
        f.bar()->setValue(42);
        QCOMPARE(f.bar()->text(), QStringLiteral("42% - 42 packets"));
    }

    // Shown, the bar paints what the upgrade reports, but never inside the
    // handler of a reply: a text and a value that change together are painted
    // once, when the handler has returned, and a change that comes within a
    // frame of that painting is painted as well, at the latest at the frame's
    // end, and the bar is left painting normally.
    void bar_painting()
    {
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                // The filter only counts. Returning false lets the event go on to the bar, which
                // still paints itself.
                if (e->type() == QEvent::Paint)
                    ++paints;
                return false;
            }
        } counter;
        UpgradeFixture f;
        f.tab->resize(900, 700);
        f.tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.tab.get()));
        QTest::qWait(test_time::QUIET_MS);  // the first paintings of the window are done
        // Installed only now, so the window's first paintings are not counted and the total at the
        // end can be compared with exactly 2.
        f.bar()->installEventFilter(&counter);
        AppUpgrade& app = f.app();
        // The second round starts as soon as the first painting is seen, which makes it the change
        // that falls within a frame of a painting.
        for (int packet : {1, 2}) {
            const int before = counter.paints;
            // Integer division gives 100 / 27 = 3 and 200 / 27 = 7, hence "3% - 1/27 packets" and
            // then "7% - 2/27 packets".
            emit app.progress_format_changed(QStringLiteral("%1% - %2/27 packets").arg(packet * 100 / 27).arg(packet));
            emit app.progress_changed(packet * 100 / 27);
            // The event loop has not run since the two signals, so a count that has moved means
            // the bar painted synchronously inside the handler.
            QCOMPARE(counter.paints, before);
            // This check runs the event loop until the painting arrives. Text and value changed
            // separately, yet only one painting may follow.
            QTRY_COMPARE(counter.paints, before + 1);
        }
        QTest::qWait(test_time::QUIET_MS);
        // After a quiet spell the count must still be 2, which rules out a late extra painting
        // that the loop above would have missed.
        QCOMPARE(counter.paints, 2);
        // A bar left with updates disabled would hold the right text and value and never show them
        // again.
        QVERIFY(f.bar()->updatesEnabled());
        QCOMPARE(f.bar()->text(), QStringLiteral("7% - 2/27 packets"));
    }

    void log_levels_data()
    {
        QTest::addColumn<Level>("level");
        QTest::addColumn<QString>("color");
        QTest::newRow("info") << Level::Info << "#666666";
        QTest::newRow("success") << Level::Success << "#00aa00";
        QTest::newRow("error") << Level::Error << "#cc0000";
        QTest::newRow("warning") << Level::Warning << "#ff8800";
    }
    void log_levels()
    {
        QFETCH(Level, level);
        QFETCH(QString, color);
        UpgradeFixture f;
        // The message looks like markup on purpose. The pane must show the tags and the ampersand
        // as typed, not as bold text.
        f.tab->ota_log(QStringLiteral("a <b>bold</b> & more"), level);
        const QVector<PaneLine> lines = f.ota_lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].stamped);
        QCOMPARE(lines[0].text, QStringLiteral("a <b>bold</b> & more"));
        QCOMPARE(lines[0].color, color);
    }

    // Each row loads "123456789" first, then the row's file; a refused file
    // leaves the labels of that first load and makes the image absent.
    void load_data()
    {
        QTest::addColumn<QString>("file");  // a size in bytes, or a path
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("size_label");
        QTest::addColumn<QString>("packets_label");
        // The expected line stops at "CRC=0x", because the CRC depends on the generated image and
        // is checked separately in load.
        QTest::newRow("at the limit") << "49152" << true << "Firmware loaded: 49152 bytes, CRC=0x"
                                      << "49152 bytes (48.00 KB)"
                                      << "192";
        QTest::newRow("1000 bytes") << "1000" << true << "Firmware loaded: 1000 bytes, CRC=0x"
                                    << "1000 bytes (0.98 KB)"
                                    << "4";
        // The labels in refused rows are those of the nine digits loaded first: 9 / 1024 is
        // 0.0088, shown as 0.01 KB, in 1 packet.
        QTest::newRow("one over") << "49153" << false << "Firmware too large: 49153 > 49152 bytes"
                                  << "9 bytes (0.01 KB)"
                                  << "1";
        // The file reader returns an empty file as Ok, so this refusal is the tab's own.
        QTest::newRow("empty") << "0" << false << "Firmware file is empty"
                               << "9 bytes (0.01 KB)"
                               << "1";
        // Only a regular file is read: never a device without end, never a
        // FIFO that would hold the window until someone writes to it.
        QTest::newRow("/dev/zero") << "/dev/zero" << false << "Failed to load firmware: Not a regular file"
                                   << "9 bytes (0.01 KB)"
                                   << "1";
        QTest::newRow("FIFO without a writer") << "fifo" << false << "Failed to load firmware: Not a regular file"
                                               << "9 bytes (0.01 KB)"
                                               << "1";
    }
    void load()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QString, line);
        QFETCH(QString, size_label);
        QFETCH(QString, packets_label);
        UpgradeFixture f;
        // A known image comes first, so that a later refusal has something to clear and labels to
        // leave alone.
        QVERIFY(f.tab->ota_load_firmware(f.write_file("digits.bin", "123456789")));
        QCOMPARE(f.label("ota_crc_label")->text(), QStringLiteral("0xCBF43926"));
        QCOMPARE(f.ota_log().last(), QStringLiteral("Firmware loaded: 9 bytes, CRC=0xCBF43926"));

        // Only the other rows hold a number; a path or "fifo" must not reach toInt, which would
        // give 0 and so an empty image.
        const bool special = file.startsWith('/') || file == QLatin1String("fifo");
        const QByteArray image = special ? QByteArray() : test_image(file.toInt());
        const QString path = file == QLatin1String("fifo") ? f.make_fifo("pipe.bin")
                             : special                     ? file
                                                           : f.write_file("fw.bin", image);
        QCOMPARE(f.tab->ota_load_firmware(path), ok);
        const PaneLine last = f.ota_lines().last();
        QVERIFY2(last.text.startsWith(line), qPrintable(last.text));
        QCOMPARE(last.color, ok ? QStringLiteral("#00aa00") : QStringLiteral("#cc0000"));
        QCOMPARE(f.label("ota_file_size_label")->text(), size_label);
        QCOMPARE(f.label("ota_packets_label")->text(), packets_label);
        if (ok) {
            QCOMPARE(*f.app().ota_firmware_data(), image);
            // The CRC is padded to 8 digits, so leading zeros stay visible. Only the digits are
            // put in upper case; the 0x is added afterwards and keeps its small x.
            QCOMPARE(f.label("ota_crc_label")->text(),
                     "0x" + QStringLiteral("%1").arg(ota_calc_crc32(image), 8, 16, QLatin1Char('0')).toUpper());
            // text() returns a copy, so prepending to it builds the expected line without touching
            // the label.
            QCOMPARE(last.text, f.label("ota_crc_label")
                                    ->text()
                                    .prepend(QStringLiteral("Firmware loaded: %1 bytes, CRC=").arg(image.size())));
        } else {
            // The refused file takes the earlier image with it, although the labels and the packet
            // count still describe that image. The labels alone therefore do not prove that there
            // is something to send.
            QVERIFY(!f.app().ota_firmware_data());
            QCOMPARE(f.label("ota_crc_label")->text(), QStringLiteral("0xCBF43926"));
            QCOMPARE(f.app().ota_total_packets(), 1);
        }
    }

    // A path that does not exist changes nothing, the loaded image included.
    void load_missing_file()
    {
        UpgradeFixture f;
        QVERIFY(f.tab->ota_load_firmware(f.write_file("digits.bin", "123456789")));
        QVERIFY(!f.tab->ota_load_firmware(f.dir.filePath("gone.bin")));
        QCOMPARE(f.ota_lines().last().text, QStringLiteral("File not found"));
        QCOMPARE(f.ota_lines().last().color, QStringLiteral("#cc0000"));
        // This is the difference from a file that is found but refused, which makes the loaded
        // image absent.
        QCOMPARE(*f.app().ota_firmware_data(), QByteArray("123456789"));
    }

    void browse()
    {
        UpgradeFixture f;
        f.path()->setText(QStringLiteral("typed.bin"));
        // No path is queued, so the fake dialog returns as if cancelled; the typed path must
        // survive and nothing may be loaded.
        f.tab->ota_browse_file();  // cancelled
        QCOMPARE(f.dialogs->calls.size(), 1);
        QCOMPARE(f.dialogs->calls[0].kind, QStringLiteral("open_file"));
        QCOMPARE(f.dialogs->calls[0].title, QStringLiteral("Select Firmware File"));
        QCOMPARE(f.path()->text(), QStringLiteral("typed.bin"));
        QVERIFY(f.ota_log().isEmpty());

        const QString path = f.write_file("fw.bin", test_image(300));
        f.dialogs->open_file_paths << path;
        // Choosing a file loads it at once, without a further click: 300 bytes fill one chunk and
        // start a second, so the label reads 2.
        button(f.tab.get(), "Browse...")->click();
        QCOMPARE(f.path()->text(), path);
        QCOMPARE(f.label("ota_packets_label")->text(), QStringLiteral("2"));
    }

    // ---- checks before a bootloader upgrade: none of them touches the network ----

    void bootloader_checks_data()
    {
        QTest::addColumn<QString>("file");  // "" (empty field), "missing", "/dev/zero" or a size
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty path") << ""
                                    << "Please select a firmware file first";
        QTest::newRow("missing") << "missing"
                                 << "Firmware file not found: %1";
        // 53249 is one byte over 52 x 1024. The same file would also be too large for the
        // application path, but here the limit named is the bootloader's.
        QTest::newRow("one over") << "53249"
                                  << "Firmware too large: 53249 bytes (max 52KB)";
    }
    void bootloader_checks()
    {
        QFETCH(QString, file);
        QFETCH(QString, warning);
        UpgradeFixture f;
        QString path;
        if (file == QLatin1String("missing"))
            path = f.dir.filePath(QStringLiteral("missing.bin"));
        else if (file.startsWith('/'))
            path = file;
        else if (!file.isEmpty())
            path = f.write_file("big.bin", test_image(file.toInt()));
        f.path()->setText(path);
        f.widget<QPushButton>("ota_full_upgrade_btn")->click();
        // Exactly one dialog: after the warning the upgrade must stop, with no confirmation behind
        // it.
        QCOMPARE(f.dialogs->calls.size(), 1);
        QCOMPARE(f.dialogs->calls[0].kind, QStringLiteral("warning"));
        QCOMPARE(f.dialogs->calls[0].title, QStringLiteral("Error"));
        // Only one row has a place for the path. Calling arg on a text without a place marker
        // makes Qt print a warning, so the others are compared as they are.
        QCOMPARE(f.dialogs->calls[0].text, warning.contains("%1") ? warning.arg(path) : warning);
        QVERIFY(f.ota_log().isEmpty());
        QCOMPARE(f.status()->text(), QStringLiteral("Idle"));
    }

    // The smallest and the largest image get to the confirmation; No stops there.
    void bootloader_confirmation_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("head");
        QTest::newRow("one byte") << 1 << "Firmware: fw.bin\nSize: 1 bytes\nCRC32: 0x";
        // 53248 bytes is the limit itself and must pass; one byte more is turned away in
        // bootloader_checks.
        QTest::newRow("at the limit") << 53248 << "Firmware: fw.bin\nSize: 53248 bytes\nCRC32: 0x";
    }
    void bootloader_confirmation()
    {
        QFETCH(int, size);
        QFETCH(QString, head);
        UpgradeFixture f;
        f.path()->setText(f.write_file("fw.bin", test_image(size)));
        // No answer is queued, so the question is answered No.
        f.tab->ota_full_bootloader_upgrade();
        QCOMPARE(f.dialogs->calls.size(), 1);
        QCOMPARE(f.dialogs->calls[0].kind, QStringLiteral("question"));
        QCOMPARE(f.dialogs->calls[0].title, QStringLiteral("Confirm Full OTA Upgrade"));
        const QString text = f.dialogs->calls[0].text;
        QVERIFY2(text.startsWith(head), qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral("\n\nThis will:\n1. Reboot device to Bootloader OTA mode\n"
                                             "2. Upload firmware to Bootloader\n3. Device will reboot with new "
                                             "firmware\n\nContinue?")));
        QVERIFY(f.ota_log().isEmpty());
        // Declining must leave the button usable, since nothing has started that would enable it
        // again later.
        QVERIFY(f.widget<QPushButton>("ota_full_upgrade_btn")->isEnabled());
    }

    // A file the bootloader path must not send: refused before the
    // confirmation, with nothing sent on the command link (no reboot) nor to
    // the bootloader. The FIFO has no writer: opening it to read would wait
    // for ever.
    void bootloader_refuses_before_sending_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << "empty"
                               << "Firmware file is empty";
        QTest::newRow("FIFO without a writer") << "fifo"
                                               << "Failed to load firmware: Not a regular file";
        QTest::newRow("/dev/zero") << "/dev/zero"
                                   << "Failed to load firmware: Not a regular file";
    }
    void bootloader_refuses_before_sending()
    {
        QFETCH(QString, file);
        QFETCH(QString, line);
        UpgradeFixture f;
        FakeBootloader boot(accept_all);
        // The link is really up here, so a reboot command sent too early would be seen by
        // nothing_sent below.
        QVERIFY(f.link());
        // The fake listens on a port chosen by the system, so the fields must be given that port
        // after it has been created.
        f.set_fields(QStringLiteral("127.0.0.1"), boot.port());
        const QString path = file == QLatin1String("empty")  ? f.write_file("empty.bin", QByteArray())
                             : file == QLatin1String("fifo") ? f.make_fifo("pipe.bin")
                                                             : file;
        // An empty path would end in the "select a firmware file" warning and test something else,
        // so a file that could not be made stops the test here.
        QVERIFY(!path.isEmpty());
        f.path()->setText(path);
        // Yes is queued although no question may come. If one did, the upgrade would go ahead, and
        // the checks on dialogs and frames would fail.
        f.dialogs->answers << true;
        f.widget<QPushButton>("ota_full_upgrade_btn")->click();
        QCOMPARE(f.ota_log(), QStringList({line}));
        QCOMPARE(f.ota_lines().last().color, QStringLiteral("#cc0000"));
        QVERIFY(f.dialogs->calls.isEmpty());
        QVERIFY(f.nothing_sent(200));
        QVERIFY(boot.frames().empty());
        // Refusing the file must not cost the user the link either.
        QVERIFY(f.session.is_connected());
        QCOMPARE(f.status()->text(), QStringLiteral("Idle"));
        QVERIFY(f.widget<QPushButton>("ota_full_upgrade_btn")->isEnabled());
    }

    // The upgrade goes to the address typed into the connection fields, with
    // no connect ever made, and finds a file whose name is not valid UTF-8
    // (shown, and typed back, with U+FFFD in place of its odd bytes).
    void bootloader_goes_to_the_fields_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("plain name") << QByteArray("fw.bin");
        // The bytes FF and FE occur nowhere in valid UTF-8. The dot after them also ends the hex
        // escape, which would otherwise swallow any hex digit that followed.
        QTest::newRow("name not UTF-8") << QByteArray("fw-\xff\xfe.bin");
    }
    void bootloader_goes_to_the_fields()
    {
        QFETCH(QByteArray, name);
        UpgradeFixture f;
        FakeBootloader boot(accept_all);
        f.set_fields(QStringLiteral("127.0.0.1"), boot.port());
        const QByteArray image = test_image(600);
        const QByteArray local = QFile::encodeName(f.dir.path()) + '/' + name;
        // The file is created with the system call because the name must reach the disk byte for
        // byte; a QString could not carry the two odd bytes.
        const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, image.constData(), size_t(image.size())), ssize_t(image.size()));
        ::close(fd);
        // From here on only the decoded name is used, as the tab would get it from its field, so
        // the tab has to find the real file from a text that no longer matches it exactly.
        const QString path = QFile::decodeName(local);

        QVERIFY(f.tab->ota_load_firmware(path));
        QCOMPARE(*f.app().ota_firmware_data(), image);
        f.path()->setText(path);
        f.dialogs->answers << true;
        f.widget<QPushButton>("ota_full_upgrade_btn")->click();
        // The upgrade runs while this check turns the event loop. The ten seconds are an upper
        // bound; normally it ends as soon as the text appears.
        QTRY_COMPARE_WITH_TIMEOUT(f.status()->text(), QStringLiteral("Complete!"), 10000);
        const QStringList log = f.ota_log();
        QVERIFY(log.contains(QStringLiteral("Device: 127.0.0.1:%1").arg(boot.port())));
        // No link is up, so the upgrade goes straight to the bootloader and logs no first step.
        QVERIFY(log.filter("Step 1").isEmpty());
        QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("OTA Complete"));
        const auto frames = boot.frames();
        // 600 bytes make chunks of 256, 256 and 88, so three DATA frames between START and VERIFY.
        QCOMPARE(int(frames.size()), 5);  // START, 3 DATA, VERIFY
        // The START payload opens with the image size, low byte first: 600 is 0x0258, so 58 02 00
        // 00.
        QCOMPARE(frames[0].payload.left(4), from_hex("58 02 00 00"));
        // The first 4 bytes of a DATA payload are its head; the image bytes begin after them.
        QCOMPARE(frames[1].payload.mid(4), image.left(256));
        // The link was never pointed anywhere.
        QCOMPARE(f.session.link_host(), QStringLiteral("10.10.10.100"));
        QVERIFY(!f.session.is_connected());
    }

    void reboot_to_bootloader()
    {
        UpgradeFixture f;
        f.widget<QPushButton>("ota_bootloader_btn")->click();
        QCOMPARE(f.dialogs->calls.size(), 1);
        // Without a link the only dialog is this message. The user is not asked to confirm a
        // command that could not be sent.
        QCOMPARE(f.dialogs->calls[0].text, QStringLiteral("Not connected to device"));
        QVERIFY(f.ota_log().isEmpty());

        QVERIFY(f.link());
        // Cleared so that index 0 below is the confirmation and not the message from the
        // unconnected try.
        f.dialogs->calls.clear();
        f.tab->ota_reboot_to_bootloader();  // answered No
        QCOMPARE(f.dialogs->calls[0].title, QStringLiteral("Confirm Reboot"));
        QCOMPARE(f.dialogs->calls[0].text,
                 QStringLiteral("This will reboot the device to bootloader OTA mode.\n\nContinue?"));
        QVERIFY(f.nothing_sent());

        f.dialogs->answers << true;
        f.tab->ota_reboot_to_bootloader();
        // The earlier No sent nothing, so the next frame on the link must be the reboot command,
        // which has no payload.
        const SentFrame s = f.next_frame();
        QCOMPARE(s.cmd, 0x55);
        QVERIFY(s.payload.isEmpty());
        // The whole log is compared, which also shows that the two earlier tries left no line in
        // it.
        QCOMPARE(f.ota_log(), QStringList({"Sending reboot to bootloader command...", "Reboot command sent!",
                                           "Device will reboot to bootloader OTA mode"}));
        // Sending the command does not make the tab drop the link by itself.
        QVERIFY(f.session.is_connected());
    }
};

// Unlike the codec tests, these create widgets and wait on events, so they need the application
// object this macro sets up.
QTEST_MAIN(FirmwareTabTest)
#include "firmware_tab_test.moc"
