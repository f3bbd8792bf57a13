// The motor auto test against a scripted device on loopback (shortened
// pauses), without a connection, and against the simulated board.

#include "core/timings.h"
#include "lidar/lidar_control_tab.h"
#include "lidar/motor_test_flow.h"
#include "lidar/scripted_device.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/free_ports.h"
#include "support/log_capture.h"
#include "support/window_probe.h"

#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <memory>

namespace cmd = TcpCommand;

namespace {
// Holds no level tag, since that depends on the outcome: steps() adds "[i] " or "[X] " in front.
const QString RESULT_PREFIX = QStringLiteral("========== Result: ");

// The lines the test itself wrote: the log without the packet lines, dumps,
// NACK lines and the tab's own motor status lines.
QStringList flow_lines(const QStringList& log)
{
    QStringList out;
    for (const QString& l : log) {
        // Lines are dropped by prefix and the rest keep their order. A line of any other kind
        // stays in, so it shows up as a difference wherever a test compares the whole list.
        if (l.startsWith(QStringLiteral("← ")) || l.startsWith(QStringLiteral("[i] RX Data")) ||
            l.startsWith(QStringLiteral("[i] Motor Status:")) || l.startsWith(QStringLiteral("[X] [NACK]")))
            continue;
        out << l;
    }
    return out;
}

// The log of a run in which each status reply says running, target 8.0 Hz, actual 7.8 Hz. The
// error is 8.0 - 7.8 = 0.2 Hz. Step 5 finds the motor still running and only warns, and a warning
// counts as passed, hence 5/5. "Wait 3s" is fixed text: it stays the same when the tests shorten
// the pause.
const QStringList ALL_PASS_RUN = {
    "[i] ",
    "[i] ========== Motor Auto Test Start ==========",
    "[i] [Step 1/5] Query motor status (0x70)...",
    "[i]   State=Running, Duty=45.52%, Speed=7.8Hz",
    "[i]   PASS: Status query OK",
    "[i] [Step 2/5] Set motor target speed to 8.0Hz...",
    "[i]   PASS: Set target speed 8.0Hz OK",
    "[i] [Step 3/5] Wait 3s for PID to converge...",
    "[i]   State=Running, Duty=45.52%, Target=8.0Hz, Actual=7.8Hz",
    "[i]   PASS: Speed within ±1.0Hz of target (error=0.2Hz)",
    "[i] [Step 4/5] Stop motor (speed=0)...",
    "[i]   PASS: Stop command sent",
    "[i] [Step 5/5] Verify motor stopped...",
    "[i]   WARN: Motor still running (may need more time)",
    "[i] ========== Result: 5/5 ALL PASSED ==========",
};
}  // namespace

// A run is asynchronous: lidar_motor_auto_test() starts it and returns, and the steps advance as
// the event loop delivers timers and replies. A test therefore starts a run, waits until
// is_running() turns false, and then reads the log, the verdict label and the commands the device
// received. Pauses and the reply timeout come from the global timings(), which init() sets before
// each test.
class MotorAutoTestTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // Declared first and so destroyed last, after the tab and the log capture that are built
        // on it.
        DeviceSession session;
        LogCapture log_capture{session};
        FakeDialogs* dialogs = nullptr;
        std::unique_ptr<LidarControlTab> tab;

        Fixture()
        {
            auto d = std::make_unique<FakeDialogs>();
            // Kept for inspecting the recorded calls; the session owns the object after the move.
            dialogs = d.get();
            session.set_dialogs(std::move(d));
            tab = std::make_unique<LidarControlTab>(session);
        }
        // Waits up to 5 seconds with the event loop running. It suits connections that should
        // succeed; a test of a failing one calls the session directly and waits for the attempt to
        // end.
        bool connect_to(uint16_t port)
        {
            session.connect_to(QStringLiteral("127.0.0.1"), port);
            return QTest::qWaitFor([this] { return session.is_connected(); }, 5000);
        }
        QStringList log() const { return log_capture.texts(); }
        // Runs the test to its result line and gives back the test's own lines.
        QStringList run(int timeout_ms = 10000)
        {
            tab->lidar_motor_auto_test();
            // On a timeout the caller gets this single line in place of the log, so its comparison
            // fails with a readable reason.
            if (!QTest::qWaitFor([this] { return !tab->motor_test().is_running(); }, timeout_ms))
                return {QStringLiteral("the run did not end")};
            // The log is the one collected since the fixture was made, so a second call would
            // return the lines of both runs.
            return flow_lines(log());
        }
        QPushButton* auto_button() const { return button(tab.get(), QStringLiteral("Motor Auto Test")); }
        double speed() const { return tab->findChild<QDoubleSpinBox*>(QStringLiteral("motor_speed_input"))->value(); }
        QString label() const { return tab->findChild<QLabel*>(QStringLiteral("motor_status_label"))->text(); }
        QLabel* verdict() const { return tab->findChild<QLabel*>(QStringLiteral("motor_test_verdict")); }
    };

private slots:
    // Qt Test calls this before each test function and each data row. All values are reset first,
    // so longer pauses or timeouts set by one test do not reach the next.
    void init()
    {
        timings() = Timings();
        timings().link_io_timeout_s = 0.2;
        timings().motor_test_settle_s = 0.05;
        timings().motor_test_stop_settle_s = 0.02;
        // The expected text of the "no reply" row quotes this value as 0.4 s, so the two must
        // change together.
        timings().motor_test_reply_timeout_s = 0.4;
    }
    // The timings are global, so the values of the last test are cleared too.
    void cleanupTestCase() { timings() = Timings(); }

    // The settle pauses run from the step's start to its command within a
    // few milliseconds (a coarse timer misses a 1.0 s pause by up to 50 ms).
    void pauses_are_precise()
    {
        // At the short pauses from init() a coarse timer's error would be too small to notice; at
        // 1.0 s it can exceed the 20 ms allowed below.
        timings().motor_test_settle_s = 1.0;
        timings().motor_test_stop_settle_s = 0.5;
        // An empty script leaves the device to its own answers, which let all five steps pass.
        ScriptedDevice dev({});
        dev.start();
        Fixture f;
        QVERIFY(f.connect_to(dev.port()));
        QElapsedTimer clock;
        QMap<int, qint64> settled;  // step -> milliseconds its pause took
        qint64 since = 0;
        int step = 0;
        // Steps are counted by their entry into Settling, so the keys 3 and 5 used below hold only
        // while each step enters that state exactly once, even one that has no pause to take.
        connect(&f.tab->motor_test(), &MotorTest::state_changed, this, [&](MotorTest::State s) {
            if (s == MotorTest::State::Settling) {
                ++step;
                since = clock.elapsed();
            } else if (s == MotorTest::State::AwaitingReply) {
                // Waiting for a reply begins once the command is out, so this difference is the
                // time from the step's start to its send.
                settled[step] = clock.elapsed() - since;
            }
        });
        // Must start before the run, because the handler reads the clock from the first step on.
        clock.start();
        QCOMPARE(f.run(20000).last(), QStringLiteral("[i] ========== Result: 5/5 ALL PASSED =========="));
        // Accepts 980 to 1020 ms. A step that was not recorded gives 0 and fails as well.
        QVERIFY2(qAbs(settled.value(3) - 1000) <= 20, qPrintable(QString::number(settled.value(3))));
        QVERIFY2(qAbs(settled.value(5) - 500) <= 20, qPrintable(QString::number(settled.value(5))));
    }

    void all_pass_run()
    {
        ScriptedDevice dev({});
        dev.start();
        Fixture f;
        QVERIFY(f.connect_to(dev.port()));

        f.tab->lidar_motor_auto_test();
        // The run goes on in the background: the window stays live, the
        // button is off and a second start does nothing.
        QVERIFY(f.tab->motor_test().is_running());
        QCOMPARE(f.verdict()->text(), QStringLiteral("Step 1/5..."));
        QVERIFY(!f.auto_button()->isEnabled());
        // Qt ignores a click on a disabled button, so the direct call that follows is what reaches
        // the tab's handler during a run.
        f.auto_button()->click();
        f.tab->lidar_motor_auto_test();
        QTRY_VERIFY_WITH_TIMEOUT(!f.tab->motor_test().is_running(), 10000);

        // The exact comparison also shows that the second start left no line of its own.
        QCOMPARE(flow_lines(f.log()), ALL_PASS_RUN);
        // The verdict beside the button, marked: step 5 logged a WARN line.
        QCOMPARE(f.verdict()->text(), QString::fromUtf8("5/5 ALL PASSED \u26A0"));
        // A warning changes the mark in the text, not the colour of a passed run.
        QCOMPARE(f.verdict()->styleSheet(), QStringLiteral("font-weight: bold; color: #00AA00;"));
        QVERIFY(f.auto_button()->isEnabled());
        // The fixture started at 10.0; the run leaves the spin box at the speed it commanded.
        QCOMPARE(f.speed(), 8.0);
        QCOMPARE(f.label(), QStringLiteral("Motor: Running | Duty: 45.52% | Speed: 7.8Hz"));
        // Each awaited reply also took its usual way through the log.
        QCOMPARE(f.log().count("[i] Motor Status: Running, Duty=45.52%, Target=8.0Hz, Actual=7.8Hz"), 3);

        const QList<ReceivedCommand> sent = dev.received();
        // Status, speed, status, stop, status. Checking the count first also keeps the two index
        // accesses below in range.
        QCOMPARE(sent.size(), 5);
        // 8.0 Hz is 80 tenths, or 0x0050, sent low byte first.
        QCOMPARE(sent[1].payload, QByteArray::fromHex("5000"));
        QCOMPARE(sent[3].payload, QByteArray::fromHex("0000"));
        QVERIFY(f.dialogs->calls.isEmpty());
    }

    // A script has two lists: the answers to status queries, used in steps 1, 3 and 5, and the
    // answers to speed commands, used in steps 2 and 4. Each answer is a list of frames and may be
    // empty for silence. Queries past the end of a list still get a usable answer, so a row
    // scripts only the steps it is about.
    void steps_data()
    {
        QTest::addColumn<DeviceScript>("script");
        QTest::addColumn<QStringList>("expected");  // in this order among the test's lines
        QTest::addColumn<QString>("result");

        // The arguments are the state and the actual speed in tenths: running at 7.8 Hz.
        const Answer ok = status_answer(1, 78);
        // 7.1 and 8.9 Hz are both 0.9 Hz away from the 8.0 Hz target, just inside the limit on
        // either side.
        for (int actual : {71, 89})
            QTest::addRow("actual %d", actual)
                << DeviceScript{{ok, status_answer(1, actual)}, {}}
                << QStringList{"[i]   PASS: Speed within ±1.0Hz of target (error=0.9Hz)"} << "5/5 ALL PASSED";
        // 7.0 and 9.0 Hz are exactly 1.0 Hz away. The limit itself no longer counts as within, but
        // the step only warns and still passes.
        for (int actual : {70, 90})
            QTest::addRow("actual %d", actual)
                << DeviceScript{{ok, status_answer(1, actual)}, {}}
                << QStringList{"[i]   WARN: Speed error=1.0Hz (PID may need tuning)"} << "5/5 ALL PASSED";
        QTest::newRow("actual 100") << DeviceScript{{ok, status_answer(1, 100)}, {}}
                                    << QStringList{"[i]   WARN: Speed error=2.0Hz (PID may need tuning)"}
                                    << "5/5 ALL PASSED";
        // The actual speed is right on target here, so the state alone makes step 3 fail. The
        // third answer, stopped at speed 0, gives step 5 its plain PASS.
        QTest::newRow("state 0 in step 3")
            << DeviceScript{{ok, status_answer(0, 80), status_answer(0, 0)}, {}}
            << QStringList{"[i]   State=Stopped, Duty=45.52%, Target=8.0Hz, Actual=8.0Hz",
                           "[X]   FAIL: Motor not started", "[i]   PASS: Motor stopped"}
            << "4/5 passed, 1 FAILED";
        // A reply with an empty payload is reported as 2 bytes, which sets it apart from the "no
        // reply" row, where the count is 0.
        QTest::newRow("empty status payload")
            << DeviceScript{{{device_frame(cmd::LIDAR_GET_MOTOR_STATUS, QByteArray())}}, {}}
            << QStringList{"[X]   FAIL: Bad response (2 bytes)"} << "4/5 passed, 1 FAILED";
        // A NACK is a refusal whatever its result byte says.
        QTest::newRow("NACK with result 0 to the speed command")
            << DeviceScript{{}, {{device_frame(cmd::NACK, QByteArray::fromHex("000400"))}}}
            << QStringList{"[i] [Step 2/5] Set motor target speed to 8.0Hz...", "[X]   FAIL: Set speed failed",
                           "[i] [Step 3/5] Wait 3s for PID to converge..."}
            << "4/5 passed, 1 FAILED";
        // The normal first answer lets step 2 pass, so that the ERROR frame meets the second speed
        // command, the stop.
        QTest::newRow("ERROR with result 0 to the stop command")
            << DeviceScript{{}, {speed_answer(), {device_frame(cmd::ERROR, QByteArray(1, '\0'))}}}
            << QStringList{"[X]   FAIL: Stop failed"} << "4/5 passed, 1 FAILED";
        // Frames that are not the answer come first; the answer still counts.
        QTest::newRow("heartbeat and a stale reply in the middle of an exchange")
            << DeviceScript{{{device_frame(cmd::HEARTBEAT, QByteArray()),
                              device_frame(cmd::LIDAR_GET_SAMPLERATE, QByteArray::fromHex("000A1B")),
                              device_frame(cmd::LIDAR_GET_MOTOR_STATUS, motor_status_payload(1, 78))}},
                            {{device_frame(cmd::HEARTBEAT, QByteArray()),
                              device_frame(cmd::LIDAR_GET_MOTOR_STATUS, motor_status_payload(1, 78)),
                              device_frame(cmd::LIDAR_SET_MOTOR_PWM, QByteArray(1, '\0'))}}}
            << QStringList{"[i]   PASS: Status query OK", "[i]   PASS: Set target speed 8.0Hz OK"} << "5/5 ALL PASSED";
        // The inner empty braces are one answer without frames: just the first query stays
        // unanswered. The later ones are answered, so one timeout costs one step and does not end
        // the run.
        QTest::newRow("no reply") << DeviceScript{{{}}, {}}
                                  << QStringList{"[X]   Communication error: no reply within 0.4 s",
                                                 "[X]   FAIL: Bad response (0 bytes)"}
                                  << "4/5 passed, 1 FAILED";
    }
    void steps()
    {
        QFETCH(DeviceScript, script);
        QFETCH(QStringList, expected);
        QFETCH(QString, result);
        // Declared before the fixture, so the session is gone before the device is destroyed.
        ScriptedDevice dev(script);
        dev.start();
        Fixture f;
        QVERIFY(f.connect_to(dev.port()));

        const QStringList lines = f.run();
        // Each search begins behind the previous match. The wanted lines must therefore appear in
        // the given order, while other lines may stand between them.
        int at = 0;
        for (const QString& want : expected) {
            const int i = lines.indexOf(want, at);
            // Has to come before the next assignment: a miss gives -1, which would send the
            // following search back to the start.
            QVERIFY2(i >= 0, qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(want, lines.join('\n'))));
            at = i + 1;
        }
        // For "4/5 passed, 1 FAILED" this builds "[X] ========== Result: 4/5 passed, 1 FAILED
        // =========="; a result without FAILED gets the "[i] " tag.
        QCOMPARE(lines.last(), QStringLiteral("[%1] ").arg(result.contains("FAILED") ? "X" : "i") + RESULT_PREFIX +
                                   result + QStringLiteral(" =========="));
        QCOMPARE(lines.count(QStringLiteral("[i] ========== Motor Auto Test Start ==========")), 1);
    }

    // The session was never asked to connect. The steps then fail without an error line or a box,
    // unlike after a refused or lost connection in link_down().
    void not_connected()
    {
        Fixture f;
        QElapsedTimer clock;
        // Started before the first run. The 70 ms checked at the end are the 50 ms and 20 ms
        // pauses from init().
        clock.start();
        const QStringList lines = f.run();
        QCOMPARE(lines, (QStringList{
                            "[i] ",
                            "[i] ========== Motor Auto Test Start ==========",
                            "[i] [Step 1/5] Query motor status (0x70)...",
                            "[X]   FAIL: Bad response (0 bytes)",
                            "[i] [Step 2/5] Set motor target speed to 8.0Hz...",
                            "[X]   FAIL: Set speed failed",
                            "[i] [Step 3/5] Wait 3s for PID to converge...",
                            "[X]   FAIL: Parse failed",
                            "[i] [Step 4/5] Stop motor (speed=0)...",
                            "[X]   FAIL: Stop failed",
                            "[i] [Step 5/5] Verify motor stopped...",
                            "[X]   FAIL: Parse failed",
                            "[X] ========== Result: 0/5 passed, 5 FAILED ==========",
                        }));
        QVERIFY(f.dialogs->calls.isEmpty());
        // The speed command failed, so the spin box keeps its value; a passed run moves it to 8.0.
        QCOMPARE(f.speed(), 10.0);
        QCOMPARE(f.label(), QStringLiteral("Motor: --"));
        QCOMPARE(f.verdict()->text(), QStringLiteral("0/5 passed"));
        QCOMPARE(f.verdict()->styleSheet(), QStringLiteral("font-weight: bold; color: #CC0000;"));
        // The next run clears it.
        f.tab->lidar_motor_auto_test();
        QCOMPARE(f.verdict()->text(), QStringLiteral("Step 1/5..."));
        // Without this the red of the failed run would stay on the progress text.
        QCOMPARE(f.verdict()->styleSheet(), QString());
        // The second run must also end before the fixture is destroyed.
        QTRY_VERIFY(!f.tab->motor_test().is_running());
        // Both settle pauses are still taken.
        QVERIFY(clock.elapsed() >= 70);
    }

    // The link is down while the test runs. After a failed connect or once
    // the device has ended the connection, every step's send is refused with
    // the not-connected error (log line and box), then says why it has no
    // reply, then fails. After the user's disconnect nothing is sent or shown.
    void link_down_data()
    {
        // A key that link_down() compares to pick its branch, so the strings in both places must
        // match.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("step_one");  // what step 1 logs after its title
        QTest::addColumn<bool>("refused");          // later steps: refused send, box and error line

        // The log line carries the tag twice: once for the level and once as part of the message,
        // which the box shows as well.
        const QStringList refused_step1 = {"[X] [X] Not connected - please connect first",
                                           "[X]   Communication error: not connected",
                                           "[X]   FAIL: Bad response (0 bytes)"};
        QTest::newRow("connect refused") << "refused" << refused_step1 << true;
        QTest::newRow("device ended the link before the run") << "ended" << refused_step1 << true;
        // The first query has already been sent when the link goes, so step 1 reports a closed
        // connection and raises no box. The refusals begin with step 2.
        QTest::newRow("device ended the link mid-run")
            << "ended mid-run"
            << QStringList{"[X]   Communication error: the connection was closed", "[X]   FAIL: Bad response (0 bytes)"}
            << true;
        // Step 1 has just its FAIL line here, and so have the later steps.
        QTest::newRow("user disconnected")
            << "disconnected" << QStringList{"[X]   FAIL: Bad response (0 bytes)"} << false;
    }
    void link_down()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, step_one);
        QFETCH(bool, refused);
        ScriptedDevice dev({{{}}, {}});  // the first status query is never answered
        dev.start();
        Fixture f;
        // Nothing listens on a free port, so the attempt fails. The test waits for its end before
        // starting the run.
        if (how == "refused") {
            f.session.connect_to(QStringLiteral("127.0.0.1"), free_tcp_port());
            QTRY_VERIFY(!f.session.is_connecting());
            QVERIFY(!f.session.is_connected());
        } else {
            QVERIFY(f.connect_to(dev.port()));
        }
        if (how == "ended") {
            dev.stop();
            // The session learns of the closed link through the event loop; starting earlier would
            // turn this case into the mid-run one.
            QTRY_VERIFY(!f.session.is_connected());
        } else if (how == "disconnected") {
            f.session.disconnect_from_device();
        }
        // Boxes raised while the link was being set up or lost must not count towards the run.
        f.dialogs->calls.clear();
        // Far above the 5 seconds allowed for the whole run, so the run can finish in time only if
        // the lost link ends the wait, not the timeout.
        timings().motor_test_reply_timeout_s = 30.0;
        f.tab->lidar_motor_auto_test();
        if (how == "ended mid-run") {
            // The query must have arrived before the device stops, otherwise the run would not be
            // waiting for a reply when the link goes.
            QTRY_VERIFY(dev.received().size() == 1);
            dev.stop();  // closes the device's end
        }
        QTRY_VERIFY_WITH_TIMEOUT(!f.tab->motor_test().is_running(), 5000);

        const QStringList later = refused ? QStringList{"[X] [X] Not connected - please connect first",
                                                        "[X]   Communication error: not connected"}
                                          : QStringList{};
        QStringList expected = QStringList{"[i] ", "[i] ========== Motor Auto Test Start ==========",
                                           "[i] [Step 1/5] Query motor status (0x70)..."} +
                               step_one;
        const struct {
            const char* title;
            const char* fail;
        } steps[] = {
            {"[i] [Step 2/5] Set motor target speed to 8.0Hz...", "[X]   FAIL: Set speed failed"},
            {"[i] [Step 3/5] Wait 3s for PID to converge...", "[X]   FAIL: Parse failed"},
            {"[i] [Step 4/5] Stop motor (speed=0)...", "[X]   FAIL: Stop failed"},
            {"[i] [Step 5/5] Verify motor stopped...", "[X]   FAIL: Parse failed"},
        };
        // Each later step logs its title, then the two refusal lines if there are any, then its
        // failure.
        for (const auto& st : steps)
            expected << st.title << later << st.fail;
        expected << "[X] ========== Result: 0/5 passed, 5 FAILED ==========";
        QStringList lines = flow_lines(f.log());
        // Cuts off what the connection attempt or the lost link logged earlier. The step back by
        // one keeps the empty line written just before the start line.
        lines = lines.mid(lines.indexOf("[i] ========== Motor Auto Test Start ==========") - 1);
        QCOMPARE(lines, expected);

        // A refused first step adds one box and the later steps four: 1 + 4 = 5 without a link at
        // the start, 0 + 4 = 4 when it ends mid-run, and 0 after the user's disconnect.
        const int boxes = int(step_one.contains("[X] [X] Not connected - please connect first")) + (refused ? 4 : 0);
        QCOMPARE(f.dialogs->calls.size(), boxes);
        for (const DialogCall& c : f.dialogs->calls) {
            QCOMPARE(c.title, QStringLiteral("Error"));
            QCOMPARE(c.text, QStringLiteral("[X] Not connected - please connect first"));
        }
        // Just the mid-run case gets a command through, the first status query.
        QCOMPARE(dev.received().size(), how == "ended mid-run" ? 1 : 0);
    }

    void against_the_simulator()
    {
        // Replaces the short values from init() for this test alone, giving the simulated motor
        // time to follow the speed commands.
        timings().motor_test_settle_s = 1.0;
        timings().motor_test_stop_settle_s = 0.5;
        timings().motor_test_reply_timeout_s = 2.0;
        sim::SimOptions o;
        // The test connects straight to the command port and needs no discovery.
        o.discovery_enabled = false;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        Fixture f;
        QVERIFY(f.connect_to(dev.command_port()));
        const QStringList lines = f.run();
        // On failure the whole run is printed, since the result line alone does not say which step
        // failed.
        QVERIFY2(lines.last() == "[i] ========== Result: 5/5 ALL PASSED ==========", qPrintable(lines.join('\n')));
        // After the stop the motor returns to its internal 10 Hz and still runs.
        QVERIFY2(lines.contains("[i]   WARN: Motor still running (may need more time)"), qPrintable(lines.join('\n')));
        QVERIFY2(f.label().startsWith(QStringLiteral("Motor: Running |")), qPrintable(f.label()));
        QCOMPARE(f.speed(), 8.0);
        QVERIFY(f.dialogs->calls.isEmpty());
        // The session lets go first, so stopping the simulator does not look like a lost
        // connection.
        f.session.disconnect_from_device();
        dev.stop();
    }
};

// The tab is a widget, so this needs the QApplication that the macro creates in a widgets build.
QTEST_MAIN(MotorAutoTestTest)
#include "motor_test_flow_test.moc"
