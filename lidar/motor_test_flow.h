#pragma once
// The motor auto test: five scripted steps (status, set 8.0 Hz, settle and
// check the speed, stop, settle and check the stop), each one command and its
// reply, then a result line.
//
// It never blocks: every step is a state of its own, moved on by single-shot
// timers (the settle pauses, the reply time limit) and by the session's
// `request_answered`, so the window keeps painting and handling input for the
// whole run. A step's reply is the frame that answers the step's own request
// (its code, or a NACK/ERROR), after the session has logged and dispatched
// it; a frame the device sends of its own accord never ends a step. It never
// reads the link itself.

#include "lidar/lidar_codec.h"

#include <QMetaType>
#include <QObject>
#include <cstdint>
#include <optional>

Q_DECLARE_METATYPE(MotorStatus)

class DeviceSession;
enum class LinkState;
class QTimer;
struct PacketInfo;

class MotorTest : public QObject {
    Q_OBJECT
public:
    // Idle between runs; during a run a step either lets the motor settle
    // or waits for the reply to its command.
    enum class State {
        Idle,
        Settling,
        AwaitingReply
    };
    Q_ENUM(State)

    explicit MotorTest(DeviceSession& session, QObject* parent = nullptr);

    // Begins a run; false (and nothing happens) while one is in progress.
    bool start();
    bool is_running() const { return state_ != State::Idle; }
    // A WARN line was logged during the current or last run.
    bool warned() const { return warned_; }
    State state() const { return state_; }

signals:
    // Step 1-5 has begun (its pause, then its exchange).
    void step_started(int step);
    // Idle again means the run is over (`finished` follows).
    void state_changed(MotorTest::State state);
    // A step (1-5) has its verdict; `status` is what its reply said of the
    // motor, when it carried a status.
    void step_finished(int step, bool passed, const std::optional<MotorStatus>& status);
    // A motor status one of the steps decoded.
    void status_decoded(const MotorStatus& status);
    // The device accepted the test speed.
    void speed_set(double speed_hz);
    void finished(int passed, int failed);

private:
    void begin_step(int step);
    void exchange();
    void on_answer(quint64 request, int reply_cmd, const QByteArray& payload);
    void on_link_state_changed(LinkState state);
    void on_reply_timeout();
    // Ends the current step's exchange, with its reply or without one.
    void conclude(const std::optional<MotorTestReply>& reply);
    void fail_exchange(const QString& error);
    void log(const LogLine& line);
    void set_state(State state);

    DeviceSession& session_;
    State state_ = State::Idle;
    QTimer* pause_;
    QTimer* reply_timeout_;
    int step_ = 0;          // the step of the run (1-5), meaningful while it runs
    uint64_t request_ = 0;  // the request whose reply is awaited, 0 when none is
    int passed_ = 0;
    bool warned_ = false;
    int failed_ = 0;
};
