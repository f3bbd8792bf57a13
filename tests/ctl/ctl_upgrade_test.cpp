// lidarctl upgrade, run as a program against a simulated board on loopback:
// both paths end with the new version read back from the restarted board.

#include "ctl_runner.h"
#include "link/tcp_command.h"
#include "sim/sim_device.h"
#include "support/firmware_image.h"
#include "upgrade/firmware_codec.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString version_text(const std::array<uint8_t, 4>& v)
{
    return QStringLiteral("v%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

// A board that restarts (into its bootloader, into new firmware) quickly.
sim::SimOptions quick_restarts()
{
    // Options not set here keep their defaults. Callers add their faults to the returned object
    // and only then build the SimDevice, which takes the options through its constructor.
    sim::SimOptions o;
    o.reboot_delay_ms = 50;
    o.bootloader_delay_ms = 100;
    o.app_restart_delay_ms = 100;
    return o;
}

}  // namespace

// Each test function builds its own simulated board, so a fault or a new firmware version in one
// row cannot reach the next. The temporary directory is the only state the rows share.
class CtlUpgradeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgrade_data();
    void upgrade();
    void refused_image_data();
    void refused_image();
    void what_the_line_says_data();
    void what_the_line_says();
    void recovers_a_board_in_its_bootloader();

private:
    QString write_file(const QString& name, int size);
    // Lives as long as the test object, so the data functions and the tests can both put files in
    // it. The directory is deleted with its contents when the object is destroyed.
    QTemporaryDir dir_;
};

void CtlUpgradeTest::initTestCase()
{
    // When initTestCase() fails, Qt Test runs none of the test functions, so they need not check
    // the directory again.
    QVERIFY(dir_.isValid());
}

QString CtlUpgradeTest::write_file(const QString& name, int size)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    // An empty path is the sign of failure. Opening for writing alone truncates the file, so rows
    // that reuse a name, such as the two "app" rows of upgrade(), start from a fresh file.
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    // The QFile destructor flushes and closes on return, before the path is handed to the separate
    // lidarctl process that reads the file.
    f.write(test_image(size, 3));
    return path;
}

void CtlUpgradeTest::upgrade_data()
{
    QTest::addColumn<QString>("via");
    QTest::addColumn<int>("refuse_packet");  // the application path refuses this DATA packet; -1: none
    QTest::addColumn<bool>("fail_verify");   // the bootloader's VERIFY fails
    QTest::addColumn<int>("code");

    QTest::newRow("app path") << QStringLiteral("app") << -1 << false << 0;
    QTest::newRow("bootloader path") << QStringLiteral("bootloader") << -1 << false << 0;
    // The fault fires only if the upload gets as far as packet 3, so the image in upgrade() must
    // stay large enough to need that many DATA packets.
    QTest::newRow("app: board refuses a packet") << QStringLiteral("app") << 3 << false << 1;
    // A refusal by the board exits with 1 on either path. A link lost during the upload is told
    // apart from it by exit 3, as a row of what_the_line_says_data() shows.
    QTest::newRow("bootloader: verify fails") << QStringLiteral("bootloader") << -1 << true << 1;
}

void CtlUpgradeTest::upgrade()
{
    QFETCH(QString, via);
    QFETCH(int, refuse_packet);
    QFETCH(bool, fail_verify);
    QFETCH(int, code);

    sim::SimOptions o = quick_restarts();
    o.faults.ota_refuse_packet = refuse_packet;
    o.faults.boot_fail_verify = fail_verify;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    // Has to be read before the program runs, because a successful upgrade changes the version the
    // board reports.
    const QString before = version_text(dev.firmware_version());
    const QString image = write_file(QStringLiteral("fw-%1.bin").arg(via), 3000);
    QVERIFY(!image.isEmpty());

    const CtlRun r = run_ctl({QStringLiteral("upgrade"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), image,
                              QStringLiteral("--via"), via, QStringLiteral("--json"), QStringLiteral("--timeout"),
                              QStringLiteral("1")},
                             60000);
    // Checked ahead of the JSON, so that a wrong exit shows the program's stderr and not just a
    // missing field.
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    // If the program printed no object, value(0) gives an empty one, whose "ok" reads as false. In
    // the rows that expect failure it is then the firmware_before comparison that catches the
    // missing output.
    const QJsonObject res = r.json().value(0);
    QCOMPARE(res.value(QStringLiteral("ok")).toBool(), code == 0);
    QCOMPARE(res.value(QStringLiteral("firmware_before")).toString(), before);
    if (code == 0) {
        // The version read back is the one the board runs now, and it moved on.
        QVERIFY(dev.wait_for_mode(sim::SimMode::Application, 2000));
        // Read only once the board is back in Application mode, since the upgrade restarts it and
        // the version wanted is that of the firmware now running.
        const QString after = version_text(dev.firmware_version());
        QVERIFY(after != before);
        QCOMPARE(res.value(QStringLiteral("firmware_after")).toString(), after);
        // The same 3000 bytes that write_file() was asked for, so neither a truncated nor a padded
        // image passes.
        QCOMPARE(dev.installed_image().size(), 3000);
    } else {
        // The key must be absent altogether, not null or empty, when no new version was confirmed.
        QVERIFY(!res.contains(QStringLiteral("firmware_after")));
        QVERIFY(r.err.contains(QStringLiteral("upgrade failed")));
        QVERIFY(dev.installed_image().isEmpty());
    }
    dev.stop();
}

void CtlUpgradeTest::refused_image_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("via");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << dir_.filePath(QStringLiteral("none.bin")) << QStringLiteral("app")
                             << QStringLiteral("no such file");
    QTest::newRow("empty") << write_file(QStringLiteral("empty.bin"), 0) << QStringLiteral("app")
                           << QStringLiteral("is empty");
    // One byte over is the smallest size that must be refused: with the 49152 the message names,
    // the file has 49153 bytes. The number is spelled out in the expected text, so a changed limit
    // means changing this row too.
    QTest::newRow("over the app limit") << write_file(QStringLiteral("big.bin"), APP_FIRMWARE_MAX_SIZE + 1)
                                        << QStringLiteral("app") << QStringLiteral("over the 49152 bytes");
    // The bootloader path has its own, higher limit, so the size check depends on --via and each
    // path needs its own row.
    QTest::newRow("over the bootloader limit")
        << write_file(QStringLiteral("bigger.bin"), BOOT_FIRMWARE_MAX_SIZE + 1) << QStringLiteral("bootloader")
        << QStringLiteral("over the 53248 bytes");
    // Only the path is looked for in the message, so the wording of this refusal is left open.
    QTest::newRow("a directory") << dir_.path() << QStringLiteral("app") << dir_.path();
}

// A bad image is refused before the board is touched: nothing reaches it.
void CtlUpgradeTest::refused_image()
{
    QFETCH(QString, file);
    QFETCH(QString, via);
    QFETCH(QString, reason);
    // The default options will do, since the board is never restarted here.
    sim::SimDevice dev;
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const CtlRun r = run_ctl({QStringLiteral("upgrade"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), file,
                              QStringLiteral("--via"), via});
    // Exit 4 marks an input that cannot be used, as distinct from 1 for an upgrade that failed and
    // 3 for a lost link.
    QCOMPARE(r.code, 4);
    QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    // Stronger than counting frames: the program must not even have opened a connection.
    QCOMPARE(dev.connections_accepted(), uint64_t(0));
    dev.stop();
}

void CtlUpgradeTest::what_the_line_says_data()
{
    // The word is turned into a fault by the string comparisons in what_the_line_says(). A new
    // word needs its own comparison there, or the row runs against a healthy board.
    QTest::addColumn<QString>("board");     // what is wrong with the simulated board
    QTest::addColumn<QStringList>("args");  // more of the command line
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("head");  // how stdout begins ({before} stands for the version before)

    const QStringList app{QStringLiteral("--via"), QStringLiteral("app")};
    const QStringList boot{QStringLiteral("--via"), QStringLiteral("bootloader")};
    // The newline at the end pins the whole first line. Heads that stop at "v" or "(" leave the
    // rest of the line open, because the text after it is not fixed by the row.
    QTest::newRow("verify refused") << "ota-fail-verify" << app << 1 << "upgrade FAILED: Verify error 9\n";
    // The upload itself goes through, but the version read back is the old one, and that alone
    // makes the upgrade a failure.
    QTest::newRow("bootloader flashes nothing")
        << "boot-flash-nothing" << boot << 1 << "upgrade FAILED: firmware version unchanged: {before}\n";
    // The same board as in the row above. Only the added option turns the unchanged version from
    // exit 1 into exit 0.
    QTest::newRow("a deliberate re-flash") << "boot-flash-nothing" << boot + QStringList{"--allow-same-version"} << 0
                                           << "upgraded via bootloader: {before} → {before}\n";
    QTest::newRow("another version expected")
        << "" << app + QStringList{"--expect-version", "9.9.9.9"} << 1 << "upgrade FAILED: firmware version v";
    // VERIFY answered after 1.5 s while each other reply has 0.5 s.
    QTest::newRow("slow verify") << "ota-verify-delay" << app << 0 << "upgraded via app: {before} → v";
    QTest::newRow("bootloader drops the link mid-upload") << "bootloader-close-at" << boot << 3 << "";
    QTest::newRow("an upgrade left open on the board") << "ota-open" << app << 1 << "upgrade FAILED: ALREADY_RUNNING (";
    QTest::newRow("left open, --cancel-running")
        << "ota-open" << app + QStringList{"--cancel-running"} << 0 << "upgraded via app: {before} → v";
}

// The first line says the outcome, the exit code agrees, and nothing that
// changed nothing passes.
void CtlUpgradeTest::what_the_line_says()
{
    QFETCH(QString, board);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, head);

    sim::SimOptions o = quick_restarts();
    // Every fault is set from the one word, so at most one is active in a row. A delay of 0 and a
    // packet number of -1 leave those two faults off.
    o.faults.ota_fail_verify = board == QLatin1String("ota-fail-verify");
    o.faults.boot_flash_nothing = board == QLatin1String("boot-flash-nothing");
    o.faults.ota_verify_delay_ms = board == QLatin1String("ota-verify-delay") ? 1500 : 0;
    o.faults.bootloader_close_at_packet = board == QLatin1String("bootloader-close-at") ? 3 : -1;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString target = QStringLiteral("127.0.0.1:%1").arg(dev.command_port());
    if (board == QLatin1String("ota-open")) {
        // An OTA_START for a 256-byte image that nobody finishes.
        const CtlRun sent = run_ctl(
            {QStringLiteral("send"), target, QStringLiteral("0x50"), QStringLiteral("000100000001010000000000")});
        QVERIFY2(sent.code == 0, qPrintable(sent.err));
        // Confirms that the upgrade is still open after the first program has exited. Without this
        // check, a failed setup would look like a fault in how the upgrade handles it.
        QCOMPARE(dev.ota_state(), uint8_t(sim::OTA_STARTED));
    }
    const QString before = version_text(dev.firmware_version());
    const QString image = write_file(QStringLiteral("fw-line.bin"), 3000);
    const CtlRun r = run_ctl(
        QStringList{QStringLiteral("upgrade"), target, image, QStringLiteral("--timeout"), QStringLiteral("0.5")} +
            args,
        60000);
    // Passing both texts to one arg() call replaces them together, so a percent sign in stdout
    // cannot be taken for a placeholder.
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    // Filled in here because the version is known only from the running board, after the data rows
    // were built.
    head.replace(QStringLiteral("{before}"), before);
    if (!head.isEmpty())
        QVERIFY2(r.out.startsWith(head), qPrintable(r.out));
    // The failure line begins "upgrade FAILED", which does not contain "upgraded", so this catches
    // a success line printed anywhere in the output.
    if (code != 0)
        QVERIFY2(!r.out.contains(QStringLiteral("upgraded")), qPrintable(r.out));
    if (code == 1 && board == QLatin1String("ota-open"))
        QVERIFY2(r.err.contains(QStringLiteral("--cancel-running")), qPrintable(r.err));
    dev.stop();
}

// A board already in its bootloader answers no command: the upgrade goes
// straight to the upload, with no reboot command, and the board comes back.
void CtlUpgradeTest::recovers_a_board_in_its_bootloader()
{
    sim::SimOptions o = quick_restarts();
    // The test later asserts a count of zero for one command, which means something only while
    // frames are being recorded.
    o.record_frames = 64;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString target = QStringLiteral("127.0.0.1:%1").arg(dev.command_port());
    QCOMPARE(run_ctl({QStringLiteral("send"), target, QStringLiteral("0x55")}).code, 0);
    QVERIFY(dev.wait_for_mode(sim::SimMode::Bootloader, 3000));
    // Drops the frame that the setup above sent. It has to follow the wait, so that only what the
    // upgrade sends is counted below.
    dev.clear_received();

    const QString image = write_file(QStringLiteral("fw-recover.bin"), 3000);
    const CtlRun r = run_ctl({QStringLiteral("upgrade"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), image,
                              QStringLiteral("--via"), QStringLiteral("bootloader"), QStringLiteral("--timeout"),
                              QStringLiteral("0.5"), QStringLiteral("--json")},
                             60000);
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(dev.installed_image().size(), 3000);
    QCOMPARE(dev.received_count(TcpCommand::OTA_REBOOT_TO_BOOTLOADER), size_t(0));
    const QJsonObject res = r.json().value(0);
    // isNull() is false for a missing key, which reads as undefined, so the program has to write
    // the key with an explicit null.
    QVERIFY(res.value(QStringLiteral("firmware_before")).isNull());  // nothing answered before
    QCOMPARE(res.value(QStringLiteral("firmware_after")).toString(), version_text(dev.firmware_version()));
    dev.stop();
}

QTEST_GUILESS_MAIN(CtlUpgradeTest)
#include "ctl_upgrade_test.moc"
