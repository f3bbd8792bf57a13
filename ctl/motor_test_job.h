#pragma once
// The motor's five-step test (the window's MotorTest flow) as a lidarctl job.
// Data: `steps` (array of {step, name, passed, warnings}), `passed`, `failed`,
// `speed_hz` (what step 3 measured, when it measured anything), `tolerance_hz`
// (null when none was given: the window's rule, where a large error only warns),
// `reply_ms` (each answered step's reply time, milliseconds).
//
// With a tolerance, a speed error at or over it fails step 3 as well; the
// flow itself keeps the window's rule. A step that got no reply at all (the
// board stopped answering, the link closed) makes the outcome Unreachable; a
// step that failed on the board's answer makes it CheckFailed.

#include "ctl/job.h"
#include "lidar/lidar_codec.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QStringList>
#include <optional>

class DeviceSession;
class MotorTest;

class MotorTestJob : public BoardJob {
    Q_OBJECT
public:
    MotorTestJob(DeviceSession& session, std::optional<double> tolerance_hz, QObject* parent = nullptr);
    void start() override;
    // Stops the test and sets the motor back to the speed step 1 found (0
    // when it was stopped or step 1 read nothing), once the test had asked
    // for its own speed.
    void interrupt() override;

private:
    void on_step(int step, bool passed, const std::optional<MotorStatus>& status);
    void on_finished();

    DeviceSession& session_;
    std::optional<double> tolerance_hz_;
    MotorTest* test_;
    QJsonArray steps_;
    std::optional<double> speed_hz_;
    int passed_ = 0;
    int failed_ = 0;
    QString comm_error_;  // the last "Communication error" of the run, if any
    bool no_reply_ = false;
    QString first_failure_;
    QStringList warnings_;              // the flow's WARN lines of the step under way
    std::optional<MotorStatus> found_;  // what step 1 read, before the test changed anything
    bool done_ = false;
    QElapsedTimer reply_clock_;  // since the step under way sent its command
    QJsonArray reply_ms_;
};
