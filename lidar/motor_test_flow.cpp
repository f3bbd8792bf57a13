#include "lidar/motor_test_flow.h"

#include "core/timings.h"
#include "link/command_frame.h"
#include "session/device_session.h"

#include <QTimer>
#include <cmath>

namespace {
int to_ms(double seconds)
{
    return int(std::lround(seconds * 1000.0));
}
}  // namespace

MotorTest::MotorTest(DeviceSession& session, QObject* parent)
    : QObject(parent),
      session_(session),
      pause_(new QTimer(this)),
      reply_timeout_(new QTimer(this))
{
    // The pauses are part of the protocol (the motor's settle times): a
    // coarse timer may fire 5 % early or late.
    pause_->setSingleShot(true);
    pause_->setTimerType(Qt::PreciseTimer);
    reply_timeout_->setSingleShot(true);
    reply_timeout_->setTimerType(Qt::PreciseTimer);
    connect(pause_, &QTimer::timeout, this, &MotorTest::exchange);
    connect(reply_timeout_, &QTimer::timeout, this, &MotorTest::on_reply_timeout);
    connect(&session_, &DeviceSession::request_answered, this,
            [this](quint64 request, int, int reply_cmd, const QByteArray& payload) {
                on_answer(request, reply_cmd, payload);
            });
    connect(&session_, &DeviceSession::link_state_changed, this, &MotorTest::on_link_state_changed);
}

bool MotorTest::start()
{
    if (is_running())
        return false;
    passed_ = 0;
    failed_ = 0;
    warned_ = false;
    for (const LogLine& line : motor_test_opening())
        log(line);
    begin_step(1);
    return true;
}

void MotorTest::begin_step(int step)
{
    step_ = step;
    log({Level::Info, motor_test_step_title(step)});
    emit step_started(step);
    // Even without a settle pause the exchange waits for the event loop, so
    // the step's line is painted before its command goes out.
    double pause_s = 0.0;
    if (step == 3)
        pause_s = timings().motor_test_settle_s;
    else if (step == 5)
        pause_s = timings().motor_test_stop_settle_s;
    set_state(State::Settling);
    pause_->start(to_ms(pause_s));
}

void MotorTest::set_state(State state)
{
    if (state == state_)
        return;
    state_ = state;
    emit state_changed(state);
}

void MotorTest::exchange()
{
    // Before any connect attempt and after the user disconnected nothing is
    // sent and nothing is logged: the step simply has no reply.
    if (!session_.link_open()) {
        conclude(std::nullopt);
        return;
    }
    // After a failed attempt, or once the device has ended the connection,
    // the send is tried: the session says why it was refused (log line and
    // box), and the step then says why it has no reply.
    const int cmd = motor_test_command(step_);
    const bool was_connected = session_.is_connected();
    uint64_t request = 0;
    if (!session_.send(cmd, motor_test_payload(step_), &request)) {
        fail_exchange(was_connected ? QStringLiteral("the command could not be sent")
                                    : QStringLiteral("not connected"));
        return;
    }
    request_ = request;
    set_state(State::AwaitingReply);
    reply_timeout_->start(to_ms(timings().motor_test_reply_timeout_s));
}

void MotorTest::on_answer(quint64 request, int reply_cmd, const QByteArray& payload)
{
    if (request_ == 0 || request != request_)
        return;
    MotorTestReply reply;
    reply.cmd = reply_cmd;
    reply.payload = payload;
    conclude(reply);
}

void MotorTest::on_link_state_changed(LinkState state)
{
    if (link_down(state) && request_ != 0)
        fail_exchange(QStringLiteral("the connection was closed"));
}

void MotorTest::on_reply_timeout()
{
    if (request_ == 0)
        return;
    // A reply that comes after all answers nothing of this run's.
    session_.withdraw_request(request_);
    fail_exchange(QStringLiteral("no reply within %1 s").arg(timings().motor_test_reply_timeout_s, 0, 'f', 1));
}

void MotorTest::fail_exchange(const QString& error)
{
    log(motor_test_communication_error(error));
    conclude(std::nullopt);
}

void MotorTest::conclude(const std::optional<MotorTestReply>& reply)
{
    request_ = 0;
    reply_timeout_->stop();

    const MotorTestVerdict v = motor_test_verdict(step_, reply);
    if (v.status)
        emit status_decoded(*v.status);
    for (const LogLine& line : v.lines) {
        warned_ = warned_ || line.text.trimmed().startsWith(QLatin1String("WARN:"));
        log(line);
    }
    if (v.speed_accepted)
        emit speed_set(MOTOR_TEST_SPEED_HZ);
    ++(v.passed ? passed_ : failed_);
    emit step_finished(step_, v.passed, v.status);

    if (step_ < MOTOR_TEST_STEPS) {
        begin_step(step_ + 1);
        return;
    }
    log(motor_test_result(passed_, failed_));
    set_state(State::Idle);
    emit finished(passed_, failed_);
}

void MotorTest::log(const LogLine& line)
{
    session_.log().append(line);
}
