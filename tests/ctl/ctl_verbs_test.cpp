// lidarctl's button verbs, run as a program against a simulated board: each
// puts on the wire what the window's button sends (code and payload, read
// back from the board's record) and prints the window's log line; the stream
// starts its own scan with --start.

#include "ctl_runner.h"
#include "link/tcp_command.h"
#include "support/free_ports.h"
#include "support/sim_line.h"

#include <QtTest>
#include <memory>

namespace cmd = TcpCommand;

namespace {
// Put at the end of the command lines that talk to the board, to keep an unanswered command from
// holding up the run.
const QStringList FAST = {QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--connect-timeout"),
                          QStringLiteral("2")};
}

// All tests share one simulated board, started once. Each test therefore clears the board's record
// before the run it inspects, and those that need a running application wait for that mode first,
// since an earlier row may have restarted it.
class CtlVerbsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void verb_sends_the_buttons_frame_data();
    void verb_sends_the_buttons_frame();
    void refused_before_the_board_data();
    void refused_before_the_board();
    void target_from_the_environment_data();
    void target_from_the_environment();
    void database_from_the_environment();
    void stream_start_scans_and_stops();

private:
    QString target() const;
    std::unique_ptr<SimLine> line_;
    // Zero until initTestCase() picks a port. The simulated line and the stream command must be
    // given the same one, or the program would listen where no scan data arrives.
    uint16_t scan_port_ = 0;
};

void CtlVerbsTest::initTestCase()
{
    scan_port_ = free_udp_port();
    line_ = std::make_unique<SimLine>(1, scan_port_);
    // The options are changed before start(), so the board comes up with them. The record is what
    // lets the tests read back the code and payload of a frame, and the short reboot delay keeps
    // the reboot row quick.
    line_->options(0).record_frames = 16;
    line_->options(0).reboot_delay_ms = 50;
    std::string err;
    QVERIFY2(line_->start(&err), err.c_str());
}

void CtlVerbsTest::cleanupTestCase()
{
    line_.reset();
}

// Reads the address from the running line, so it may be called only after initTestCase() has
// created and started it.
QString CtlVerbsTest::target() const
{
    const SimLine::Board b = line_->board(0);
    return QStringLiteral("%1:%2").arg(QString::fromStdString(b.host)).arg(b.command_port);
}

// The codes, payloads and lines are the LiDAR Control, Data Stream, Network
// Config, Advanced, Version and Firmware tabs' buttons.
void CtlVerbsTest::verb_sends_the_buttons_frame_data()
{
    // Qt Test requires a row's values to have the column types, hence the int() around every
    // command code. Plain string literals are accepted for a QString column.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    const QByteArray none;
    QTest::newRow("scan start") << QStringList{"scan", "start"} << int(cmd::LIDAR_SCAN) << none
                                << "Starting LiDAR scan...";
    QTest::newRow("scan stop") << QStringList{"scan", "stop"} << int(cmd::LIDAR_STOP) << none
                               << "Stopping LiDAR scan...";
    QTest::newRow("stream-control start")
        << QStringList{"stream-control", "start"} << int(cmd::START_STREAM) << none << "Starting TCP data stream...";
    QTest::newRow("stream-control stop") << QStringList{"stream-control", "stop"} << int(cmd::STOP_STREAM) << none
                                         << "Stopping TCP data stream...";
    // The speed travels as tenths of a hertz in two bytes, low byte first: 6.5 Hz is 65, or 0x41,
    // which gives 41 00.
    QTest::newRow("motor set 6.5") << QStringList{"motor", "set", "6.5"} << int(cmd::LIDAR_SET_MOTOR_PWM)
                                   << QByteArray::fromHex("4100") << "Setting motor target speed to 6.5Hz...";
    // The upper end of the accepted range: 13.0 Hz is 130, or 0x82, which gives 82 00. The
    // argument has no decimal, yet the log line prints "13.0Hz".
    QTest::newRow("motor set 13") << QStringList{"motor", "set", "13"} << int(cmd::LIDAR_SET_MOTOR_PWM)
                                  << QByteArray::fromHex("8200") << "Setting motor target speed to 13.0Hz...";
    // Stopping has no code of its own; it is the speed command with a value of zero.
    QTest::newRow("motor stop") << QStringList{"motor", "stop"} << int(cmd::LIDAR_SET_MOTOR_PWM)
                                << QByteArray::fromHex("0000") << "Stopping motor (reverts to internal 10Hz)...";
    QTest::newRow("motor status") << QStringList{"motor", "status"} << int(cmd::LIDAR_GET_MOTOR_STATUS) << none
                                  << "=== Motor Status ===";
    QTest::newRow("filter on") << QStringList{"filter", "on"} << int(cmd::LIDAR_FILTER_ON) << none
                               << "Turning filter ON...";
    QTest::newRow("filter smooth-off") << QStringList{"filter", "smooth-off"} << int(cmd::LIDAR_FILTER_SMOOTH_OFF)
                                       << none << "Turning smooth OFF...";
    QTest::newRow("lidar sample-rate") << QStringList{"lidar", "sample-rate"} << int(cmd::LIDAR_GET_SAMPLERATE) << none
                                       << "Command: LIDAR_GET_SAMPLERATE";
    QTest::newRow("status") << QStringList{"status"} << int(cmd::GET_STATUS) << none << "=== Device Status ===";
    QTest::newRow("heartbeat") << QStringList{"heartbeat"} << int(cmd::HEARTBEAT) << none << "Sending heartbeat...";
    QTest::newRow("save-config") << QStringList{"save-config"} << int(cmd::NET_CONFIG_SAVE_FLASH) << none
                                 << "Saving configuration to Flash...";
    // The verb needs --yes here. Without it nothing is sent, as refused_before_the_board_data()
    // checks.
    QTest::newRow("factory-reset") << QStringList{"factory-reset", "--yes"} << int(cmd::NET_CONFIG_FACTORY_RESET)
                                   << none << "Factory reset requested...";
    // Expects IDLE, so no other test may leave an upgrade open on the shared board.
    QTest::newRow("ota status") << QStringList{"ota", "status"} << int(cmd::OTA_STATUS) << none << "OTA Status: IDLE";
    QTest::newRow("ota cancel") << QStringList{"ota", "cancel"} << int(cmd::OTA_CANCEL) << none << "← OTA_CANCEL";
    QTest::newRow("bootloader-version") << QStringList{"bootloader-version"} << int(cmd::VERSION_GET_BOOTLOADER) << none
                                        << "Requesting bootloader version...";
    // The board goes away after this row's reply, twice in fact, because the test runs each
    // command a second time with --json.
    QTest::newRow("reboot") << QStringList{"reboot", "--yes"} << int(cmd::RESET_DEVICE) << none
                            << "Sending reboot command to device...";
}

void CtlVerbsTest::verb_sends_the_buttons_frame()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    sim::SimDevice& board = line_->device(0);
    // The previous row may have been the reboot, so the board can still be restarting when this
    // row begins.
    QVERIFY(board.wait_for_mode(sim::SimMode::Application, 5000));
    board.clear_received();
    const CtlRun r = run_ctl(args + QStringList{target()} + FAST);
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.out.contains(line), qPrintable(r.out));
    const std::vector<sim::SimReceived> got = board.received();
    // Exactly one frame: a verb may not add a query or a repeat of its own around the button's
    // command.
    QCOMPARE(int(got.size()), 1);
    QCOMPARE(got[0].cmd, code);
    // Compared as hex text so that a mismatch prints readable bytes. A null and an empty payload
    // both give an empty text and so count as equal.
    QCOMPARE(got[0].payload.toHex(), payload.toHex());

    QTest::qWait(100);  // a reboot's restart begins after its reply
    QVERIFY(board.wait_for_mode(sim::SimMode::Application, 5000));
    // This run sends the command again. With --json the result is read from the fields "cmd" and
    // "ok", and the log line is not checked.
    const CtlRun j = run_ctl(args + QStringList{target(), QStringLiteral("--json")} + FAST);
    QCOMPARE(j.code, 0);
    QCOMPARE(j.json().value(0).value(QStringLiteral("cmd")).toInt(), code);
    QVERIFY(j.json().value(0).value(QStringLiteral("ok")).toBool());
}

// Wrong words and unanswered questions send nothing.
void CtlVerbsTest::refused_before_the_board_data()
{
    QTest::addColumn<QStringList>("args");
    // A part of the expected message, searched for in stderr, and not the whole text.
    QTest::addColumn<QString>("err");
    QTest::newRow("no action") << QStringList{"scan"} << "scan takes an action first: start|stop|force|stop-data";
    QTest::newRow("unknown action") << QStringList{"filter", "sideways"} << "'sideways' is not an action of filter";
    // Half a hertz over the upper limit, where 13 itself is accepted by the row "motor set 13"
    // above.
    QTest::newRow("speed over the range") << QStringList{"motor", "set", "13.5"} << "from 6.0 to 13.0 Hz";
    // Inside the speed range but still refused: in tenths of a hertz 10.25 would be 102.5, which
    // the whole number on the wire cannot hold.
    QTest::newRow("speed with two decimals") << QStringList{"motor", "set", "10.25"} << "at most one decimal";
    QTest::newRow("factory reset unconfirmed") << QStringList{"factory-reset"} << "--yes";
    QTest::newRow("reboot unconfirmed") << QStringList{"reboot"} << "--yes";
}

void CtlVerbsTest::refused_before_the_board()
{
    QFETCH(QStringList, args);
    QFETCH(QString, err);
    sim::SimDevice& board = line_->device(0);
    // Empties the record of the shared board, since the check at the end expects to find no frame
    // of any kind.
    board.clear_received();
    const CtlRun r = run_ctl(args + QStringList{target()} + FAST);
    // Exit 2 stands for a command line that is wrong or incomplete.
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QCOMPARE(board.received_count(), size_t(0));
}

void CtlVerbsTest::target_from_the_environment_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("sent");  // the command the board must have received; -1: none
    QTest::newRow("button verb") << QStringList{"heartbeat"} << 0 << int(cmd::HEARTBEAT);
    // With the target left out, the first word after "send" has to be read as the command and not
    // as the board's address. The next row checks the same for a number.
    QTest::newRow("send by name") << QStringList{"send", "heartbeat"} << 0 << int(cmd::HEARTBEAT);
    QTest::newRow("send by number") << QStringList{"send", QString::number(cmd::HEARTBEAT)} << 0 << int(cmd::HEARTBEAT);
    QTest::newRow("config get") << QStringList{"config", "get"} << 0 << int(cmd::NET_CONFIG_GET);
    // The image is checked before the board is touched: exit 4 (not 2) shows
    // the target was taken from the environment.
    QTest::newRow("upgrade") << QStringList{"upgrade", "--via", "app", "/nonexistent/fw.bin"} << 4 << -1;
}

void CtlVerbsTest::target_from_the_environment()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(int, sent);
    sim::SimDevice& board = line_->device(0);
    board.clear_received();
    // The process is started by hand because it needs one more environment variable. Only the
    // child gets it; the environment of the test itself stays as it was for the second run below.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIDARCTL_TARGET"), target());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LIDARCTL), args + FAST);
    QVERIFY(p.waitForStarted(5000));
    // Waits while the event loop of this thread keeps turning, which waitForFinished() would not
    // do.
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 10000);
    QVERIFY2(p.exitCode() == code, p.readAllStandardError().constData());
    // At least one frame of the expected kind is enough here; the exact count is the business of
    // verb_sends_the_buttons_frame().
    if (sent >= 0)
        QTRY_VERIFY(board.received_count(sent) > 0);
    else
        QCOMPARE(board.received_count(), size_t(0));

    // Without it the same command line names no board.
    const CtlRun r = run_ctl(args + FAST);
    // The counterpart that gives the first run its meaning: the arguments are the same, so the
    // variable alone made the difference.
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains(QStringLiteral("TARGET")), qPrintable(r.err));
}

void CtlVerbsTest::database_from_the_environment()
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A scheme the program does not support is enough to show that the variable was read, because
    // the error names it. No database has to exist for this.
    env.insert(QStringLiteral("LIDARCTL_DB"), QStringLiteral("mysql://nowhere/results"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LIDARCTL), QStringList{QStringLiteral("results")});
    QVERIFY(p.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 10000);
    QCOMPARE(p.exitCode(), 4);
    QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("the scheme mysql: is not supported")));
}

// A stopped board sends nothing: plain `stream` says how to have it send,
// `stream --start` starts the scan, watches and stops it again.
void CtlVerbsTest::stream_start_scans_and_stops()
{
    sim::SimDevice& board = line_->device(0);
    QVERIFY(board.wait_for_mode(sim::SimMode::Application, 5000));
    // The board must be silent at first, otherwise the plain stream run would receive frames and
    // not end with exit 3.
    board.set_streaming(false);
    const QStringList watch = {QStringLiteral("--port"), QString::number(scan_port_), QStringLiteral("--seconds"),
                               QStringLiteral("0.5")};
    const CtlRun idle = run_ctl(QStringList{QStringLiteral("stream")} + watch);
    // Exit 3 here means that nothing was heard within the half second of watching.
    QCOMPARE(idle.code, 3);
    QVERIFY2(idle.err.contains(QStringLiteral("a board sends only once told to (stream --start TARGET")),
             qPrintable(idle.err));

    board.clear_received();
    const CtlRun r = run_ctl(QStringList{QStringLiteral("stream"), QStringLiteral("--start"), target()} + watch + FAST);
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.out.contains(QStringLiteral("frames/s")), qPrintable(r.out));
    // Polled and not checked at once, because the board's state may change a moment after the
    // program has exited.
    QTRY_VERIFY(!board.streaming());
    // One start and one stop: a missing stop would leave the board scanning, and a second of
    // either would mean the program repeats itself.
    QCOMPARE(board.received_count(cmd::LIDAR_SCAN), size_t(1));
    QCOMPARE(board.received_count(cmd::LIDAR_STOP), size_t(1));
}

QTEST_GUILESS_MAIN(CtlVerbsTest)
#include "ctl_verbs_test.moc"
