// lidarctl stopped by a signal while a job runs: the job undoes on the board
// what it started (the test speed, the open upgrade, the scan), says so, and
// the program exits 130; a second signal ends it at once.

#include "ctl_runner.h"
#include "lidar/lidar_codec.h"
#include "link/tcp_command.h"
#include "sim/sim_device.h"
#include "support/free_ports.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the real lidarctl against a simulated board living in this process, signals it once the
// board's own counters show that the job has reached a chosen point, then checks both what the
// program said and what the board received. The conditions passed to run_ctl_signalled capture the
// device by reference, so it must outlive the run. One temporary directory serves all the tests,
// so their plans and databases have different file names. last_payload overwrites its copy at each
// match, so the newest command with that code wins, and no match gives an empty array.
QByteArray last_payload(const sim::SimDevice& dev, int cmd)
{
    QByteArray p;
    for (const sim::SimReceived& r : dev.received())
        if (r.channel == sim::SimChannel::Command && r.cmd == cmd)
            p = r.payload;
    return p;
}

}  // namespace

class CtlInterruptTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this slot before the others and runs none of them if it fails, so the tests use
    // dir_ without checking it.
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void undoes_what_it_started_data();
    void undoes_what_it_started();
    void second_signal_ends_at_once();
    void station_between_tries();

private:
    QTemporaryDir dir_;
};

void CtlInterruptTest::undoes_what_it_started_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("signo");
    // Each job is paired with one signal: the three rows cover SIGINT, SIGTERM and SIGHUP without
    // running all nine combinations.
    QTest::newRow("motor test, Ctrl-C during the settle") << "motor-test" << SIGINT;
    QTest::newRow("application upgrade, SIGTERM mid-upload") << "upgrade" << SIGTERM;
    QTest::newRow("station, SIGHUP while the board streams") << "station" << SIGHUP;
}

void CtlInterruptTest::undoes_what_it_started()
{
    QFETCH(QString, job);
    QFETCH(int, signo);
    const uint16_t scan_port = free_udp_port();
    sim::SimOptions o;
    o.record_frames = 1024;
    o.scan_target_port = scan_port;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString target = QStringLiteral("127.0.0.1:%1").arg(dev.command_port());

    QStringList args;
    std::function<bool()> when;
    const QString junit = dir_.filePath(job + QStringLiteral(".xml"));
    if (job == QLatin1String("motor-test")) {
        args = QStringList{job, target, QStringLiteral("--json")};
        // Polled every 10 ms by the runner, which signals at the first true. One speed command
        // means there is now something to undo; the undo is the second.
        when = [&dev] { return dev.received_count(TcpCommand::LIDAR_SET_MOTOR_PWM) >= 1; };
    } else if (job == QLatin1String("upgrade")) {
        const QString image = dir_.filePath(QStringLiteral("fw.bin"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The signal waits for the fifth OTA_DATA, so the image must need more chunks than that,
        // or the upload would be over before there was anything to cancel.
        f.write(QByteArray(40000, '\x5A'));
        f.close();
        args =
            QStringList{job, target, image, QStringLiteral("--via"), QStringLiteral("app"), QStringLiteral("--json")};
        when = [&dev] { return dev.received_count(TcpCommand::OTA_DATA) >= 5; };
    } else {
        const QString plan = dir_.filePath(QStringLiteral("plan.toml"));
        QFile f(plan);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The 60 s stream outlasts the runner's 30 s limit, so a station that sat it out would be
        // killed and give -1. The motor test comes after it to show what happens to steps not yet
        // begun.
        f.write("[info]\n[stream]\nseconds = 60\n[motor_test]\ntolerance_hz = 1\n");
        f.close();
        args = QStringList{job,
                           QStringLiteral("--plan"),
                           plan,
                           QStringLiteral("--db"),
                           dir_.filePath(QStringLiteral("r.sqlite")),
                           QStringLiteral("--junit"),
                           junit,
                           QStringLiteral("--scan-port"),
                           QString::number(scan_port),
                           QStringLiteral("--json"),
                           target};
        when = [&dev] { return dev.streaming(); };
    }
    const CtlRun r = run_ctl_signalled(args, when, signo);
    // 130 is 128 + 2, the shell's number for SIGINT, and is expected here for SIGTERM and SIGHUP
    // too. A process that dies of the signal itself gives -1 in the runner.
    QVERIFY2(r.code == 130, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    const QJsonObject res = r.json().value(0);
    QCOMPARE(res.value(QStringLiteral("ok")).toBool(), false);

    if (job == QLatin1String("motor-test")) {
        // Step 1 found the motor running at its own speed; it runs at it again.
        QCOMPARE(dev.received_count(TcpCommand::LIDAR_SET_MOTOR_PWM), size_t(2));
        const QByteArray restored = last_payload(dev, TcpCommand::LIDAR_SET_MOTOR_PWM);
        QVERIFY(restored != motor_speed_payload_raw(MOTOR_TEST_SPEED_TENTHS));
        // The payload counts tenths of a hertz: 100 is the 10.0 Hz that the undone text names.
        QCOMPARE(restored, motor_speed_payload_raw(100));
        QVERIFY2(res.value(QStringLiteral("undone")).toString().contains(QStringLiteral("set back to 10.0 Hz")),
                 qPrintable(r.out));
    } else if (job == QLatin1String("upgrade")) {
        QCOMPARE(dev.received_count(TcpCommand::OTA_CANCEL), size_t(1));
        QVERIFY(dev.ota_state() != sim::OTA_STARTED && dev.ota_state() != sim::OTA_RECEIVING);
        QVERIFY(dev.installed_image().isEmpty());
        QVERIFY2(res.value(QStringLiteral("undone")).toString().contains(QStringLiteral("cancelled")),
                 qPrintable(r.out));
    } else {
        // The board may handle the stop a little after lidarctl has exited, so this waits up to a
        // second with the event loop running.
        QVERIFY(QTest::qWaitFor([&dev] { return !dev.streaming(); }, 1000));
        QCOMPARE(res.value(QStringLiteral("verdict")).toString(), QStringLiteral("interrupted"));
        QVERIFY(res.value(QStringLiteral("recorded")).toBool());
        // Keyed by name, which keeps one verdict per step; that is enough because this plan asks
        // for no retries.
        QMap<QString, QString> verdicts;
        for (const QJsonValue& s : res.value(QStringLiteral("steps")).toArray())
            verdicts.insert(s[QStringLiteral("name")].toString(), s[QStringLiteral("verdict")].toString());
        QCOMPARE(verdicts.value("info"), QStringLiteral("pass"));
        QCOMPARE(verdicts.value("stream"), QStringLiteral("interrupted"));
        QCOMPARE(verdicts.value("motor_test"), QStringLiteral("skipped"));
        // Skipped has to mean untouched: not one speed command reached the board.
        QCOMPARE(dev.received_count(TcpCommand::LIDAR_SET_MOTOR_PWM), size_t(0));
        QFile report(junit);
        QVERIFY(report.open(QIODevice::ReadOnly));
        QVERIFY(report.readAll().contains("type=\"interrupted\""));
        // A new process reads the run back, which shows that it was committed to the file and not
        // just printed.
        const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"),
                                       dir_.filePath(QStringLiteral("r.sqlite")), QStringLiteral("--json")});
        QCOMPARE(listed.json().value(0).value(QStringLiteral("verdict")).toString(), QStringLiteral("interrupted"));
    }
    dev.stop();
}

// The undo waits for a board that does not answer it; a second Ctrl-C does
// not wait with it.
void CtlInterruptTest::second_signal_ends_at_once()
{
    sim::SimOptions o;
    // The board counts the command but does not answer it, so lidarctl is still waiting, with its
    // 60 s timeout, when the signals arrive.
    o.faults.silent_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM};
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    // Two SIGINTs go out 100 ms apart. The 20 s limit is well under the 60 s reply timeout, so
    // waiting for the board would fail the test.
    const CtlRun r = run_ctl_signalled(
        {QStringLiteral("motor-test"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()),
         QStringLiteral("--timeout"), QStringLiteral("60")},
        [&dev] { return dev.received_count(TcpCommand::LIDAR_SET_MOTOR_PWM) >= 1; }, SIGINT, 2, 20000);
    QVERIFY2(r.code == 130, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QVERIFY2(r.err.contains(QStringLiteral("second signal")), qPrintable(r.err));
    dev.stop();
}

// Ctrl-C while a failed step waits to be tried again: the station does not
// wait out the pause; the try that never began is recorded as interrupted,
// the steps after it skipped, and it exits 130.
void CtlInterruptTest::station_between_tries()
{
    sim::SimOptions o;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString plan = dir_.filePath(QStringLiteral("retry.toml"));
    QFile f(plan);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The mask is one the board does not have, so the first try fails. The 60 s pause is longer
    // than the 20 s limit of the run below.
    f.write("[config]\nmask = \"255.255.0.0\"\nretries = 3\nretry_delay_s = 60\n[info]\n");
    f.close();
    QElapsedTimer since_asked;
    const CtlRun r = run_ctl_signalled(
        {QStringLiteral("station"), QStringLiteral("--plan"), plan, QStringLiteral("--db"),
         dir_.filePath(QStringLiteral("retry.sqlite")), QStringLiteral("--json"),
         QStringLiteral("127.0.0.1:%1").arg(dev.command_port())},
        [&] {
            // Well after the first try's answer: the station is in its pause.
            if (dev.received_count(TcpCommand::NET_CONFIG_GET) < 1)
                return false;
            // The clock starts at the first poll that sees the read and later polls leave it
            // alone. If the read is seen at 500 ms, the signal goes out just after 800 ms.
            if (!since_asked.isValid())
                since_asked.start();
            return since_asked.elapsed() > 300;
        },
        SIGINT, 1, 20000);
    QVERIFY2(r.code == 130, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(dev.received_count(TcpCommand::NET_CONFIG_GET), size_t(1));
    QStringList steps;
    for (const QJsonValue& s : r.json().value(0).value(QStringLiteral("steps")).toArray())
        steps << s[QStringLiteral("name")].toString() + QLatin1Char('=') + s[QStringLiteral("verdict")].toString();
    // A list, not a map: the two config entries share a name, and their order is part of the
    // check.
    QCOMPARE(steps, (QStringList{"config=fail", "config=interrupted", "info=skipped"}));
    dev.stop();
}

// Makes a main with a QCoreApplication, so no display is needed. The .moc include is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(CtlInterruptTest)
#include "ctl_interrupt_test.moc"
