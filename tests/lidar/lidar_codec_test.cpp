// The motor status and LiDAR query replies, the speed payload, and the
// verdicts of the motor auto test's steps.

#include "lidar/lidar_codec.h"
#include "link/tcp_command.h"
#include "support/bytes.h"

#include <QTest>

namespace cmd = TcpCommand;

namespace {
// The payload starts with the result byte and carries no CRC; the verdict texts add those two
// bytes themselves.
MotorTestReply reply(int code, const char* payload_hex)
{
    MotorTestReply r;
    r.cmd = code;
    r.payload = hex(payload_hex);
    return r;
}

// A status payload: result 0, the given state, duty 45.52 %, target 8.0 Hz.
QByteArray status(int state, int actual)
{
    // Two-byte values are low byte first: C8 11 is 0x11C8 = 4552, or 45.52 %, and 50 00 is 80
    // tenths, or 8.0 Hz. With the actual speed appended the payload has the full eight bytes.
    QByteArray p = hex("0000C8115000");
    p[1] = char(state);
    // The actual speed is in tenths of a hertz, low byte first: 78 becomes 4E 00 and reads as 7.8
    // Hz.
    p.append(char(actual & 0xFF)).append(char(actual >> 8));
    return p;
}

QStringList texts(const MotorTestVerdict& v)
{
    // Folding the level into the text lets one list comparison check wording, level, order and
    // number of lines. Everything but Error becomes "I:", so the WARN lines carry that prefix too.
    QStringList out;
    for (const LogLine& l : v.lines)
        out << (l.level == Level::Error ? QStringLiteral("E:") : QStringLiteral("I:")) + l.text;
    return out;
}
}  // namespace

// Lets the optional reply travel through QVariant as a column of the verdicts table. It has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::optional<MotorTestReply>)

class LidarCodecTest : public QObject {
    Q_OBJECT
private slots:
    // The payload is the speed in tenths, low byte first: 10.0 gives 100 = 0x64, so 64 00, and
    // 13.0 gives 130 = 0x82, so 82 00.
    void speed_payload_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("10.0") << 10.0 << hex("6400");
        QTest::newRow("6.5") << 6.5 << hex("4100");
        QTest::newRow("13.0") << 13.0 << hex("8200");
        QTest::newRow("6.0") << 6.0 << hex("3C00");
    }
    void speed_payload()
    {
        QFETCH(double, speed);
        QFETCH(QByteArray, payload);
        QCOMPARE(motor_speed_payload(speed), payload);
    }

    // Every tenth the spin box can hold survives the cut toward zero.
    void speed_payload_keeps_every_tenth()
    {
        // Covers 6.0 to 13.0 Hz. A product landing just under a whole number would lose a tenth
        // when cut, 82 turning into 81 for example, so each value is tried.
        for (int tenths = 60; tenths <= 130; ++tenths) {
            // Going through one-decimal text and back gives the double that the written decimal
            // stands for.
            const QByteArray p = motor_speed_payload(QString::number(tenths / 10.0, 'f', 1).toDouble());
            // The casts matter where char is signed: 0x82 would otherwise read as -126 instead of
            // 130.
            QCOMPARE(int(uint8_t(p[0]) | (uint8_t(p[1]) << 8)), tenths);
        }
    }

    void motor_status_texts()
    {
        // Result 1, state 1, duty 4552, target 80, actual 78. The nonzero result doesn't stop the
        // parse or change the texts; it is only kept in the result field.
        const auto st = parse_motor_status(hex("0101C81150004E00"));
        QVERIFY(st);
        QCOMPARE(int(st->result), 1);
        QCOMPARE(motor_status_label_text(*st), QStringLiteral("Motor: Running | Duty: 45.52% | Speed: 7.8Hz"));
        QCOMPARE(motor_status_label_style(*st), QStringLiteral("font-weight: bold; color: green;"));
        QCOMPARE(motor_status_log_line(*st),
                 QStringLiteral("Motor Status: Running, Duty=45.52%, Target=8.0Hz, Actual=7.8Hz"));
        QCOMPARE(motor_status_block(*st), QStringLiteral("=== Motor Status ===\n"
                                                         "State:  Running\n"
                                                         "Duty:   45.52%\n"
                                                         "Target: 8.0 Hz\n"
                                                         "Actual: 7.8 Hz\n"));

        // State 2 is shown as Stopped here, in red, just like state 0 in the verdict rows.
        const auto stopped = parse_motor_status(hex("0002000000000000"));
        QVERIFY(stopped);
        QCOMPARE(motor_status_label_text(*stopped), QStringLiteral("Motor: Stopped | Duty: 0.00% | Speed: 0.0Hz"));
        QCOMPARE(motor_status_label_style(*stopped), QStringLiteral("font-weight: bold; color: red;"));
    }

    // Eight bytes are the minimum: seven give no status, while a ninth is ignored.
    void motor_status_length()
    {
        QVERIFY(!parse_motor_status(QByteArray()));
        QVERIFY(!parse_motor_status(hex("0101C81150004E")));
        const auto nine = parse_motor_status(hex("0101C81150004E00FF"));
        QVERIFY(nine);
        // Still 4E 00 from bytes 6 and 7, so the trailing FF doesn't shift the fields.
        QCOMPARE(int(nine->actual), 78);
        QCOMPARE(motor_status_parse_failed(7), QStringLiteral("Motor status parse failed (7 bytes)"));
    }

    // The first payload byte is the result and the rest is data. Data is printed as lower-case hex
    // pairs, and only on success; a result with nothing after it prints no Data line.
    void query_reply_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("text");
        QTest::newRow("success with data") << int(cmd::LIDAR_GET_SAMPLERATE) << hex("000A1B")
                                           << "Command: LIDAR_GET_SAMPLERATE\nStatus: [OK] Success\nData: 0a 1b\n\n";
        QTest::newRow("failure hides data") << int(cmd::LIDAR_GET_DEVICE_INFO) << hex("030A1B")
                                            << "Command: LIDAR_GET_DEVICE_INFO\nStatus: [X] Failed (error: 3)\n\n";
        QTest::newRow("result only") << int(cmd::LIDAR_GET_ACC_BOARD_FLAG) << hex("00")
                                     << "Command: LIDAR_GET_ACC_BOARD_FLAG\nStatus: [OK] Success\n\n";
        // FF must read as 255 and not -1, so the result byte has to be taken as unsigned.
        QTest::newRow("result 255") << int(cmd::LIDAR_GET_ACC_BOARD_FLAG) << hex("FF01")
                                    << "Command: LIDAR_GET_ACC_BOARD_FLAG\nStatus: [X] Failed (error: 255)\n\n";
        // Without a result byte there is nothing to report, so the text is empty instead of a
        // failure.
        QTest::newRow("empty is ignored") << int(cmd::LIDAR_GET_SAMPLERATE) << QByteArray() << QString();
    }
    void query_reply()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, payload);
        QFETCH(QString, text);
        QCOMPARE(lidar_response_text(code, payload), text);
    }

    // Step 2 sends 50 00, which is 80 tenths or 8.0 Hz, and step 4 sends a target of zero to stop
    // the motor. Step 5 sends no payload.
    void step_commands()
    {
        QCOMPARE(motor_test_command(1), int(cmd::LIDAR_GET_MOTOR_STATUS));
        QCOMPARE(motor_test_command(2), int(cmd::LIDAR_SET_MOTOR_PWM));
        QCOMPARE(motor_test_payload(2), hex("5000"));
        QCOMPARE(motor_test_payload(4), hex("0000"));
        QCOMPARE(motor_test_payload(5), QByteArray());
    }

    // Each row feeds one step a canned reply, or `none` for no reply, and lists the verdict with
    // its exact log lines. The optional is spelled out in the rows because QTest wants the value's
    // type to match the column's.
    void verdicts_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<std::optional<MotorTestReply>>("reply");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QStringList>("lines");
        const int S = cmd::LIDAR_GET_MOTOR_STATUS;
        const int P = cmd::LIDAR_SET_MOTOR_PWM;
        const std::optional<MotorTestReply> none;
        auto st = [S](int state, int actual) {
            MotorTestReply r;
            r.cmd = S;
            r.payload = status(state, actual);
            return std::optional<MotorTestReply>(r);
        };

        QTest::newRow("1 status") << 1 << st(1, 78) << true
                                  << QStringList{"I:  State=Running, Duty=45.52%, Speed=7.8Hz",
                                                 "I:  PASS: Status query OK"};
        // The byte count in the text is the payload plus two CRC bytes, but plain 0 when no reply
        // came. An empty payload therefore reports 2.
        QTest::newRow("1 no reply") << 1 << none << false << QStringList{"E:  FAIL: Bad response (0 bytes)"};
        QTest::newRow("1 empty payload") << 1 << std::optional(reply(S, "")) << false
                                         << QStringList{"E:  FAIL: Bad response (2 bytes)"};
        // Six payload bytes and the CRC are eight reply bytes, but still no status.
        QTest::newRow("1 six bytes") << 1 << std::optional(reply(S, "000100000000")) << false
                                     << QStringList{"E:  FAIL: Bad response (8 bytes)"};
        // These eight bytes would parse as a status, so only the command code can turn the reply
        // down; 8 + 2 gives the 10 in the text.
        QTest::newRow("1 NACK is no status") << 1 << std::optional(reply(cmd::NACK, "0001C81150004E00")) << false
                                             << QStringList{"E:  FAIL: Bad response (10 bytes)"};

        // Step 2 passes only if the reply carries the command that was sent and its first byte is
        // 0; an empty payload counts as refused.
        QTest::newRow("2 accepted") << 2 << std::optional(reply(P, "00")) << true
                                    << QStringList{"I:  PASS: Set target speed 8.0Hz OK"};
        QTest::newRow("2 refused") << 2 << std::optional(reply(P, "01")) << false
                                   << QStringList{"E:  FAIL: Set speed failed"};
        QTest::newRow("2 empty") << 2 << std::optional(reply(P, "")) << false
                                 << QStringList{"E:  FAIL: Set speed failed"};
        // The first byte is 0, as in an accepted reply, so this row fails if the verdict looks at
        // the result without the command code. The ERROR row below does the same.
        QTest::newRow("2 NACK result 0") << 2 << std::optional(reply(cmd::NACK, "000400")) << false
                                         << QStringList{"E:  FAIL: Set speed failed"};
        QTest::newRow("2 ERROR result 0")
            << 2 << std::optional(reply(cmd::ERROR, "00")) << false << QStringList{"E:  FAIL: Set speed failed"};
        QTest::newRow("2 no reply") << 2 << none << false << QStringList{"E:  FAIL: Set speed failed"};

        const QString s3 = QStringLiteral("I:  State=Running, Duty=45.52%, Target=8.0Hz, Actual=%1Hz");
        auto pass3 = [](const char* e) {
            return QStringLiteral("I:  PASS: Speed within ±1.0Hz of target (error=%1Hz)").arg(e);
        };
        auto warn3 = [](const char* e) {
            return QStringLiteral("I:  WARN: Speed error=%1Hz (PID may need tuning)").arg(e);
        };
        // The error is the distance from the target of 80 tenths, on either side: 78 is off by
        // 0.2, and both 71 and 89 by 0.9, still a PASS.
        QTest::newRow("3 actual 78") << 3 << st(1, 78) << true << QStringList{s3.arg("7.8"), pass3("0.2")};
        QTest::newRow("3 actual 71") << 3 << st(1, 71) << true << QStringList{s3.arg("7.1"), pass3("0.9")};
        QTest::newRow("3 actual 89") << 3 << st(1, 89) << true << QStringList{s3.arg("8.9"), pass3("0.9")};
        // The limit itself is outside: 70 and 90 are off by exactly 1.0 and get the WARN line. A
        // warning still passes the step.
        QTest::newRow("3 actual 70") << 3 << st(1, 70) << true << QStringList{s3.arg("7.0"), warn3("1.0")};
        QTest::newRow("3 actual 90") << 3 << st(1, 90) << true << QStringList{s3.arg("9.0"), warn3("1.0")};
        QTest::newRow("3 actual 100") << 3 << st(1, 100) << true << QStringList{s3.arg("10.0"), warn3("2.0")};
        // The speed is right on target, yet the step fails, because the state is judged before the
        // speed. The status line is logged all the same.
        QTest::newRow("3 state 0") << 3 << st(0, 80) << false
                                   << QStringList{"I:  State=Stopped, Duty=45.52%, Target=8.0Hz, Actual=8.0Hz",
                                                  "E:  FAIL: Motor not started"};
        QTest::newRow("3 state 2") << 3 << st(2, 80) << false
                                   << QStringList{"I:  State=Stopped, Duty=45.52%, Target=8.0Hz, Actual=8.0Hz",
                                                  "E:  FAIL: Motor not started"};
        QTest::newRow("3 no reply") << 3 << none << false << QStringList{"E:  FAIL: Parse failed"};

        // Only the first byte decides, so the extra zeros don't matter.
        QTest::newRow("4 accepted") << 4 << std::optional(reply(P, "000000")) << true
                                    << QStringList{"I:  PASS: Stop command sent"};
        QTest::newRow("4 NACK result 0") << 4 << std::optional(reply(cmd::NACK, "00")) << false
                                         << QStringList{"E:  FAIL: Stop failed"};

        // Step 5 goes by the state, not the speed: state 2 at 0 Hz still gets the warning, though
        // step 3 prints that state as Stopped. The warning passes; only a reply that can't be
        // parsed fails.
        QTest::newRow("5 stopped") << 5 << st(0, 0) << true << QStringList{"I:  PASS: Motor stopped"};
        QTest::newRow("5 running") << 5 << st(1, 100) << true
                                   << QStringList{"I:  WARN: Motor still running (may need more time)"};
        QTest::newRow("5 state 2") << 5 << st(2, 0) << true
                                   << QStringList{"I:  WARN: Motor still running (may need more time)"};
        QTest::newRow("5 short") << 5 << std::optional(reply(S, "00")) << false
                                 << QStringList{"E:  FAIL: Parse failed"};
    }
    void verdicts()
    {
        QFETCH(int, step);
        QFETCH(std::optional<MotorTestReply>, reply);
        QFETCH(bool, passed);
        QFETCH(QStringList, lines);
        const MotorTestVerdict v = motor_test_verdict(step, reply);
        // QCOMPARE leaves the function at the first mismatch, so comparing the lines first makes a
        // failure show the actual wording.
        QCOMPARE(texts(v), lines);
        QCOMPARE(v.passed, passed);
        // Set only by an accepted step 2. Step 4 sends the same command, but its success must not
        // count as an accepted speed.
        QCOMPARE(v.speed_accepted, step == 2 && passed);
        // A decoded status is shown whether the step passed or not.
        if (step == 3 && lines.size() == 2)
            QVERIFY(v.status);
    }

    void opening_and_result()
    {
        const QVector<LogLine> open = motor_test_opening();
        QCOMPARE(open.size(), 2);
        // The blank first line sets the run apart from whatever the log already holds.
        QCOMPARE(open[0].text, QString());
        QCOMPARE(open[1].text, QStringLiteral("========== Motor Auto Test Start =========="));
        // The arguments are the passed and failed counts. A run with no failures isn't logged as
        // an error, while a single failed step, as in (4, 1), is enough to make it one.
        QCOMPARE(motor_test_result(5, 0).text, QStringLiteral("========== Result: 5/5 ALL PASSED =========="));
        QVERIFY(motor_test_result(5, 0).level != Level::Error);
        QCOMPARE(motor_test_result(0, 5).text, QStringLiteral("========== Result: 0/5 passed, 5 FAILED =========="));
        QVERIFY(motor_test_result(4, 1).level == Level::Error);
        QCOMPARE(motor_test_step_title(2), QStringLiteral("[Step 2/5] Set motor target speed to 8.0Hz..."));
    }
};

// No application object is created, which suits these direct function calls; a test that needs
// timers or an event loop would need another main macro.
QTEST_APPLESS_MAIN(LidarCodecTest)
#include "lidar_codec_test.moc"
