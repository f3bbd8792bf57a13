// The motor auto test to the end against the simulated board in a program
// with no window: the flow's states, step verdicts and log lines are all a
// caller gets.

#include "lidar/motor_test_flow.h"
#include "link/tcp_command.h"
#include "sim/sim_device.h"
#include "support/log_capture.h"
#include "support/timings_guard.h"

#include <QCoreApplication>
#include <QtTest>
#include <optional>

// Drives MotorTest directly on a session, without the tab, and reads the outcome from its signals.
// Each data row switches on one fault in the simulator, or none, and lists the verdict expected
// from each step.
class MotorTestHeadlessTest : public QObject {
    Q_OBJECT
    std::optional<TimingsGuard> restore_;

private slots:
    void init()
    {
        // Created before the timings are changed and dropped in cleanup(), which Qt Test also
        // calls after a failed row.
        restore_.emplace();
        timings().motor_test_settle_s = 0.6;
        timings().motor_test_stop_settle_s = 0.05;
        timings().motor_test_reply_timeout_s = 0.5;
    }
    void cleanup() { restore_.reset(); }

    void runs_to_the_end_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QVector<bool>>("verdicts");  // steps 1-5
        QTest::newRow("healthy") << "" << QVector<bool>{true, true, true, true, true};
        // The board's motor already turns at the test speed, so step 3 still
        // passes; a motor that does not stop only warns in step 5.
        QTest::newRow("motor speed refused (NACK)") << "nack-speed" << QVector<bool>{true, false, true, false, true};
        // Both codes the run uses go unanswered, so each of the five steps waits out its 0.5 s,
        // well within the 15 s limit.
        QTest::newRow("board silent") << "silent" << QVector<bool>{false, false, false, false, false};
    }
    void runs_to_the_end()
    {
        QFETCH(QString, fault);
        QFETCH(QVector<bool>, verdicts);
        sim::SimOptions o;
        o.discovery_enabled = false;
        // With 0.05 s the motor has twelve time constants to settle within the 0.6 s pause.
        o.motor_time_constant_s = 0.05;
        // Steps 2 and 4 send the same code, so refusing it fails both.
        if (fault == QLatin1String("nack-speed"))
            o.faults.nack_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM};
        if (fault == QLatin1String("silent"))
            o.faults.silent_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM, TcpCommand::LIDAR_GET_MOTOR_STATUS};
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        DeviceSession session;
        LogCapture log(session);
        session.connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
        QTRY_VERIFY(session.is_connected());

        MotorTest test(session);
        QVector<bool> got;
        QVector<MotorTest::State> states;
        connect(&test, &MotorTest::step_finished, [&](int step, bool passed, const std::optional<MotorStatus>&) {
            // Steps must arrive as 1, 2, 3 and so on. A mismatch leaves only the lambda, before
            // the verdict is stored.
            QCOMPARE(step, got.size() + 1);
            got << passed;
        });
        connect(&test, &MotorTest::state_changed, [&](MotorTest::State s) { states << s; });
        // Must exist before start() to catch the signal.
        QSignalSpy finished(&test, &MotorTest::finished);
        QVERIFY(test.start());
        // A second start during a run is refused.
        QVERIFY(!test.start());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        QVERIFY2(got == verdicts, qPrintable([&] {
                     QStringList t;
                     for (bool b : got)
                         t << (b ? "pass" : "fail");
                     return t.join(QLatin1Char(' '));
                 }()));
        // The signal's argument is the number of passed steps: 5, 3 and 0 for the three rows.
        QCOMPARE(finished.first().at(0).toInt(), int(std::count(verdicts.begin(), verdicts.end(), true)));
        QCOMPARE(states.last(), MotorTest::State::Idle);
        QVERIFY(states.contains(MotorTest::State::AwaitingReply));
        QVERIFY(!log.texts().isEmpty());
        dev.stop();
    }
};

// Creates a QCoreApplication only, so the flow cannot depend on widgets here.
QTEST_GUILESS_MAIN(MotorTestHeadlessTest)
#include "motor_test_headless_test.moc"
