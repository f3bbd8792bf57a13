/*
 * Runs the motor test flow on a session and condenses its signals into one job outcome. The state
 * changes time each reply, on_step turns each finished step into a record in steps_, and
 * on_finished adds the totals and picks the exit code. Lost replies are learned from the session's
 * log, and no_reply_ then separates an unreachable board from a failed check. interrupt takes the
 * flow's place: it deletes the flow and puts the motor speed back itself; done_ keeps it and
 * on_finished from both reporting.
 */
#include "ctl/motor_test_job.h"

#include "core/timings.h"
#include "lidar/motor_test_flow.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/exchange.h"

#include <QJsonObject>
#include <cmath>

namespace {
// The flow's own line for an exchange that got no reply.
const QString COMMUNICATION_ERROR = QStringLiteral("  Communication error: ");
}  // namespace

MotorTestJob::MotorTestJob(DeviceSession& session, std::optional<double> tolerance_hz, QObject* parent)
    : BoardJob(parent),
      session_(session),
      tolerance_hz_(tolerance_hz),
      test_(new MotorTest(session, this))
{
    connect(test_, &MotorTest::step_finished, this, &MotorTestJob::on_step);
    connect(test_, &MotorTest::finished, this, &MotorTestJob::on_finished);
    connect(test_, &MotorTest::state_changed, this, [this](MotorTest::State s) {
        // steps_ holds only finished steps, so the running one is its size plus one: after one
        // finished step this shows 2/5.
        if (s == MotorTest::State::Settling)
            emit progress(QStringLiteral("step %1/5: waiting for the motor…").arg(steps_.size() + 1));
        else if (s == MotorTest::State::AwaitingReply) {
            // The flow enters this state as it sends the step's command.
            reply_clock_.start();
            emit progress(QStringLiteral("step %1/5: awaiting the reply…").arg(steps_.size() + 1));
        }
    });
    // The flow tells a missing reply only in the log; the job needs it to
    // tell "the board stopped answering" from "the board said no".
    connect(&session_.log(), &CommunicationLog::line_added, this, [this](const LogLine& line) {
        // The line's text begins with its time stamp.
        const int at = line.text.indexOf(COMMUNICATION_ERROR);
        const int warn = line.text.indexOf(QLatin1String("  WARN: "));
        // Lines are taken only while the test runs, since other traffic on the session writes to
        // the same log. test_ is null once interrupt has deleted the flow. The offset of 2 drops
        // the leading spaces but keeps "WARN: " in the text.
        if (test_ && test_->is_running() && warn >= 0)
            warnings_ << line.text.mid(warn + 2);
        if (test_ && test_->is_running() && at >= 0) {
            no_reply_ = true;
            comm_error_ = line.text.mid(at + COMMUNICATION_ERROR.size());
        }
    });
}

void MotorTestJob::start()
{
    if (!test_->start())
        emit finished(JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("a motor test is already running")));
}

void MotorTestJob::interrupt()
{
    // Once an outcome has been reported, or an undo is under way, a further request does nothing.
    if (done_)
        return;
    done_ = true;
    // Must be read before the flow is deleted. Step 2 is the one that sets the speed, so while no
    // step has finished there is nothing to put back.
    const bool speed_asked = test_->is_running() && !steps_.isEmpty();
    // The flow goes first, with its timers and the reply it waited for.
    delete test_;
    test_ = nullptr;
    QJsonObject data;
    data.insert(QStringLiteral("steps"), steps_);
    if (!speed_asked) {
        emit finished(JobOutcome::interrupted(QStringLiteral("the motor's speed was not changed yet"), data));
        return;
    }
    // The speed to restore comes from the status step 1 read: its target if the state was 1,
    // otherwise 0, also when no status came. The unit is tenths of a hertz, so 80 is shown as "8.0
    // Hz".
    const uint16_t tenths = found_ && found_->state == 1 ? found_->target : 0;
    const QString speed = QStringLiteral("%1 Hz").arg(tenths / 10.0, 0, 'f', 1);
    emit progress(QStringLiteral("setting the motor back to %1…").arg(speed));
    exchange(session_, TcpCommand::LIDAR_SET_MOTOR_PWM, motor_speed_payload_raw(tenths),
             timings().motor_test_reply_timeout_s, this,
             [this, data, speed](const std::optional<Reply>& reply, const QString& error) {
                 // Success needs a reply that is no refusal and whose first byte is 0. The empty
                 // check has to come before the index.
                 const bool ok = reply && !reply->refused() && !reply->payload.isEmpty() && reply->payload[0] == 0;
                 emit finished(
                     JobOutcome::interrupted(ok ? QStringLiteral("motor speed set back to %1").arg(speed)
                                                : QStringLiteral("could not set the motor speed back to %1: %2")
                                                      .arg(speed, reply ? QStringLiteral("the board refused") : error),
                                             data));
             });
}

void MotorTestJob::on_step(int step, bool passed, const std::optional<MotorStatus>& status)
{
    // Kept from before the test changes the speed; interrupt restores from it.
    if (step == 1)
        found_ = status;
    // Without a link the flow's exchange ends at once and says nothing.
    if (!passed && !status && !session_.link_open()) {
        no_reply_ = true;
        // A reason already taken from the log is more exact, so it is not overwritten.
        if (comm_error_.isEmpty())
            comm_error_ = QStringLiteral("the connection was closed");
    }
    // The step's reply, unless it never came.
    if (reply_clock_.isValid() && !no_reply_)
        reply_ms_.append(reply_ms(reply_clock_));
    // Stops a later step that sends nothing from recording a time measured from this step's
    // command.
    reply_clock_.invalidate();
    QString why;
    // The board reports tenths of a hertz: 75 is 7.5 Hz, which against a target of 8.0 Hz is an
    // error of 0.5. A tolerance of 0.5 fails that, as the limit itself is already too much. The
    // measured speed is kept even when the step fails.
    if (step == 3 && status) {
        const double actual = status->actual / 10.0;
        speed_hz_ = actual;
        const double error_hz = std::fabs(actual - MOTOR_TEST_SPEED_HZ);
        // The extra rule applies only where the flow passed the step.
        if (passed && tolerance_hz_ && error_hz >= *tolerance_hz_) {
            passed = false;
            why = QStringLiteral("speed error %1 Hz is at or over the tolerance of %2 Hz")
                      .arg(error_hz, 0, 'f', 1)
                      .arg(*tolerance_hz_);
        }
    }
    // A tolerance failure has set its own reason above; otherwise the lost reply's reason is used,
    // or a general text.
    if (!passed && why.isEmpty())
        why = no_reply_ && !comm_error_.isEmpty() ? comm_error_ : QStringLiteral("the board's reply failed the check");
    QJsonObject s;
    s.insert(QStringLiteral("step"), step);
    // "[Step 2/5] Set motor target speed to 8.0Hz..." → "Set motor target speed to 8.0Hz"
    QString name = motor_test_step_title(step);
    // Relies on the title having its closing bracket followed by one space.
    name = name.mid(name.indexOf(QLatin1Char(']')) + 2);
    if (name.endsWith(QLatin1String("...")))
        name.chop(3);
    s.insert(QStringLiteral("name"), name);
    s.insert(QStringLiteral("passed"), passed);
    if (!warnings_.isEmpty())
        s.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings_));
    // Warnings belong to the step during which they were logged, so the next step starts with
    // none.
    warnings_.clear();
    if (!passed)
        s.insert(QStringLiteral("error"), why);
    steps_.append(s);
    ++(passed ? passed_ : failed_);
    // Only the earliest failure is kept, as the error text of the whole job.
    if (!passed && first_failure_.isEmpty())
        first_failure_ = QStringLiteral("step %1 failed: %2").arg(step).arg(why);
}

void MotorTestJob::on_finished()
{
    // An interrupt has already taken over the reporting.
    if (done_)
        return;
    done_ = true;
    QJsonObject data;
    data.insert(QStringLiteral("steps"), steps_);
    data.insert(QStringLiteral("passed"), passed_);
    data.insert(QStringLiteral("failed"), failed_);
    // Without a status from step 3 the key is still written, as null, so readers find it in each
    // finished result; reply_ms, by contrast, is left out when empty.
    if (speed_hz_)
        data.insert(QStringLiteral("speed_hz"), *speed_hz_);
    else
        data.insert(QStringLiteral("speed_hz"), QJsonValue());
    data.insert(QStringLiteral("tolerance_hz"), tolerance_hz_ ? QJsonValue(*tolerance_hz_) : QJsonValue());
    if (!reply_ms_.isEmpty())
        data.insert(QStringLiteral("reply_ms"), reply_ms_);
    if (failed_ == 0) {
        emit finished({ExitCode::Passed, data, QString()});
        return;
    }
    // A lost reply outranks a failed check: if step 3 missed the tolerance and step 4 got no
    // reply, the code is 3 and not 1.
    if (no_reply_)
        emit finished(JobOutcome::failed(ExitCode::Unreachable,
                                         QStringLiteral("the board stopped answering: %1").arg(comm_error_), data));
    else
        emit finished(JobOutcome::failed(ExitCode::CheckFailed, first_failure_, data));
}
