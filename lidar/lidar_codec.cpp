/*
 * Decodes motor status replies, encodes speed requests, words what the user reads and judges the
 * motor auto test, keeping no state between calls. A payload becomes a MotorStatus whose numbers
 * stay in the units of the wire; small helpers scale them, so label, log line and text block
 * agree. The auto test hangs on the step number alone: command, payload, title, settling and
 * verdict each choose by it, so a step that is changed or added has to be followed through all of
 * them.
 */
#include "lidar/lidar_codec.h"

#include "core/bytes.h"
#include "link/command_frame.h"
#include "link/tcp_command.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
// QString::number ignores the user's locale, so the decimal separator is a point everywhere.
QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}
// Hundredths of a percent: 1234 reads "12.34".
QString duty_text(const MotorStatus& st)
{
    return fixed(st.duty / 100.0, 2);
}
// Tenths of a hertz: 85 reads "8.5".
QString target_text(const MotorStatus& st)
{
    return fixed(st.target / 10.0, 1);
}
QString actual_text(const MotorStatus& st)
{
    return fixed(st.actual / 10.0, 1);
}

LogLine info(const QString& text)
{
    return {Level::Info, text};
}
LogLine error(const QString& text)
{
    return {Level::Error, text};
}

}  // namespace

// The reads follow the order of the fields in the payload: two single bytes, then three 16-bit
// values, 8 bytes in all. Bytes beyond these are ignored, and a non-zero result does not stop the
// parse.
std::optional<MotorStatus> parse_motor_status(const QByteArray& data)
{
    if (data.size() < MOTOR_STATUS_SIZE)
        return std::nullopt;
    ByteReader r(data);
    MotorStatus st;
    st.result = r.u8();
    st.state = r.u8();
    st.duty = r.u16();
    st.target = r.u16();
    st.actual = r.u16();
    return st;
}

QString motor_state_text(const MotorStatus& st)
{
    return st.state == 1 ? QStringLiteral("Running") : QStringLiteral("Stopped");
}

QString motor_status_label_text(const MotorStatus& st)
{
    // In "%2%" the second percent sign is literal text after the value. Passing all values to one
    // arg() call fills them in together, so no value is searched for placeholders.
    return QStringLiteral("Motor: %1 | Duty: %2% | Speed: %3Hz")
        .arg(motor_state_text(st), duty_text(st), actual_text(st));
}

QString motor_status_label_style(const MotorStatus& st)
{
    return QStringLiteral("font-weight: bold; color: %1;")
        .arg(st.state == 1 ? QStringLiteral("green") : QStringLiteral("red"));
}

QString motor_status_log_line(const MotorStatus& st)
{
    return QStringLiteral("Motor Status: %1, Duty=%2%, Target=%3Hz, Actual=%4Hz")
        .arg(motor_state_text(st), duty_text(st), target_text(st), actual_text(st));
}

QString motor_status_block(const MotorStatus& st)
{
    return QStringLiteral("=== Motor Status ===\nState:  %1\nDuty:   %2%\nTarget: %3 Hz\nActual: %4 Hz\n")
        .arg(motor_state_text(st), duty_text(st), target_text(st), actual_text(st));
}

QString motor_status_parse_failed(int length)
{
    return QStringLiteral("Motor status parse failed (%1 bytes)").arg(length);
}

QByteArray motor_speed_payload_raw(uint16_t tenths_hz)
{
    QByteArray out;
    put_u16(out, tenths_hz);
    return out;
}

QByteArray motor_speed_payload(double speed_hz)
{
    // Clamped only so that a value outside the spin box's range cannot make
    // the conversion undefined; within 6.0-13.0 it is the plain cut.
    const double tenths = std::clamp(std::trunc(speed_hz * 10.0), 0.0, 65535.0);
    return motor_speed_payload_raw(uint16_t(tenths));
}

QString lidar_response_text(int cmd, const QByteArray& data)
{
    if (data.isEmpty())
        return QString();
    // The cast keeps a byte of 0xFF at 255; a plain char may be signed and give -1.
    const int result = uint8_t(data[0]);
    const QString status =
        result == 0 ? QStringLiteral("[OK] Success") : QStringLiteral("[X] Failed (error: %1)").arg(result);
    QString text = QStringLiteral("Command: %1\nStatus: %2\n").arg(TcpCommand::get_name(cmd), status);
    // Bytes after a failed result are left out, and a success of just the result byte has no Data
    // line.
    if (result == 0 && data.size() > 1)
        text += QStringLiteral("Data: %1\n").arg(hex_lower(data.mid(1)));
    return text + QLatin1Char('\n');
}

// --- motor auto test ---

int MotorTestReply::reply_byte_count() const
{
    // A reply with an empty payload still counts its CRC, while step 1 prints 0 when no reply came
    // at all.
    return payload.size() + COMMAND_CRC_SIZE;
}

// Steps 2 and 4 send the same command and differ only in payload; any other number queries the
// status.
int motor_test_command(int step)
{
    return step == 2 || step == 4 ? TcpCommand::LIDAR_SET_MOTOR_PWM : TcpCommand::LIDAR_GET_MOTOR_STATUS;
}

QByteArray motor_test_payload(int step)
{
    // The tenths go on the wire and into the step 3 check, while MOTOR_TEST_SPEED_HZ feeds the
    // texts, so the two constants have to change together.
    if (step == 2)
        return motor_speed_payload_raw(MOTOR_TEST_SPEED_TENTHS);
    if (step == 4)
        return motor_speed_payload_raw(MOTOR_STOP);
    return QByteArray();
}

// The step total and the waiting time are typed into these texts and do not follow
// MOTOR_TEST_STEPS or the flow's timing.
QString motor_test_step_title(int step)
{
    switch (step) {
    case 1: return QStringLiteral("[Step 1/5] Query motor status (0x70)...");
    case 2: return QStringLiteral("[Step 2/5] Set motor target speed to %1Hz...").arg(fixed(MOTOR_TEST_SPEED_HZ, 1));
    case 3: return QStringLiteral("[Step 3/5] Wait 3s for PID to converge...");
    case 4: return QStringLiteral("[Step 4/5] Stop motor (speed=0)...");
    case 5: return QStringLiteral("[Step 5/5] Verify motor stopped...");
    default: return QString();
    }
}

bool motor_test_step_settles(int step)
{
    return step == 3 || step == 5;
}

namespace {
// The motor status of a status step: only a reply with the query's own code
// carries one, and it is read from the payload (never from the CRC bytes).
std::optional<MotorStatus> reply_status(const std::optional<MotorTestReply>& reply)
{
    if (!reply || reply->cmd != TcpCommand::LIDAR_GET_MOTOR_STATUS)
        return std::nullopt;
    return parse_motor_status(reply->payload);
}

// A speed command is accepted by a reply of its own code whose result byte is 0.
bool speed_accepted(const std::optional<MotorTestReply>& reply)
{
    // The order matters: the reply must exist and its payload hold a byte before byte 0 is read.
    return reply && reply->cmd == TcpCommand::LIDAR_SET_MOTOR_PWM && !reply->payload.isEmpty() &&
           reply->payload[0] == 0;
}
}  // namespace

// The verdict starts as failed with no lines, and that is what an unknown step returns. A status
// that was decoded is handed back even when the step fails, so the label can still show it.
MotorTestVerdict motor_test_verdict(int step, const std::optional<MotorTestReply>& reply)
{
    MotorTestVerdict v;
    switch (step) {
    case 1:
        v.status = reply_status(reply);
        if (v.status) {
            const MotorStatus& st = *v.status;
            v.lines << info(QStringLiteral("  State=%1, Duty=%2%, Speed=%3Hz")
                                .arg(motor_state_text(st), duty_text(st), actual_text(st)))
                    << info(QStringLiteral("  PASS: Status query OK"));
            v.passed = true;
        } else {
            v.lines << error(
                QStringLiteral("  FAIL: Bad response (%1 bytes)").arg(reply ? reply->reply_byte_count() : 0));
        }
        break;
    case 2:
        // Step 4 gets the same kind of reply but leaves speed_accepted false, since stopping must
        // not put the test speed in the spin box.
        v.passed = v.speed_accepted = speed_accepted(reply);
        v.lines << (v.passed
                        ? info(QStringLiteral("  PASS: Set target speed %1Hz OK").arg(fixed(MOTOR_TEST_SPEED_HZ, 1)))
                        : error(QStringLiteral("  FAIL: Set speed failed")));
        break;
    case 3:
        v.status = reply_status(reply);
        if (v.status) {
            const MotorStatus& st = *v.status;
            v.lines << info(QStringLiteral("  State=%1, Duty=%2%, Target=%3Hz, Actual=%4Hz")
                                .arg(motor_state_text(st), duty_text(st), target_text(st), actual_text(st)));
            // Only a missing status or a motor that is not running fails this step. An actual of
            // 85 is 5 tenths off and logs PASS; 90 is 10 off, which is not below 10, and logs
            // WARN, yet the step passes.
            if (st.state == 1) {
                // In tenths of a hertz, so 7.0 and 9.0 Hz are exactly 1.0 Hz off.
                const int error_tenths = std::abs(int(st.actual) - int(MOTOR_TEST_SPEED_TENTHS));
                const QString error_hz = fixed(error_tenths / 10.0, 1);
                v.lines
                    << (error_tenths < 10
                            ? info(QStringLiteral("  PASS: Speed within ±1.0Hz of target (error=%1Hz)").arg(error_hz))
                            : info(QStringLiteral("  WARN: Speed error=%1Hz (PID may need tuning)").arg(error_hz)));
                v.passed = true;
            } else {
                v.lines << error(QStringLiteral("  FAIL: Motor not started"));
            }
        } else {
            v.lines << error(QStringLiteral("  FAIL: Parse failed"));
        }
        break;
    case 4:
        v.passed = speed_accepted(reply);
        v.lines << (v.passed ? info(QStringLiteral("  PASS: Stop command sent"))
                             : error(QStringLiteral("  FAIL: Stop failed")));
        break;
    case 5:
        v.status = reply_status(reply);
        if (v.status) {
            // Either line passes the step; only a reply without a readable status fails it.
            v.lines << (v.status->state == 0
                            ? info(QStringLiteral("  PASS: Motor stopped"))
                            : info(QStringLiteral("  WARN: Motor still running (may need more time)")));
            v.passed = true;
        } else {
            v.lines << error(QStringLiteral("  FAIL: Parse failed"));
        }
        break;
    default: break;
    }
    return v;
}

QVector<LogLine> motor_test_opening()
{
    return {info(QString()), info(QStringLiteral("========== Motor Auto Test Start =========="))};
}

// The total is the steps that were judged, not MOTOR_TEST_STEPS: 5 and 0 read "5/5 ALL PASSED", 3
// and 2 read "3/5 passed, 2 FAILED" as an error line.
LogLine motor_test_result(int passed, int failed)
{
    const int total = passed + failed;
    if (failed == 0)
        return info(QStringLiteral("========== Result: %1/%2 ALL PASSED ==========").arg(passed).arg(total));
    return error(
        QStringLiteral("========== Result: %1/%2 passed, %3 FAILED ==========").arg(passed).arg(total).arg(failed));
}

LogLine motor_test_communication_error(const QString& text)
{
    // Joined with + and not arg(), so percent signs in the text stay as they are.
    return error(QStringLiteral("  Communication error: ") + text);
}
