#pragma once
// The motor status and LiDAR query replies, the motor speed payload, and the
// step-by-step verdicts of the motor auto test. No widgets: the tab and the
// test flow apply what these give back.

#include "core/log_line.h"
#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

constexpr int MOTOR_STATUS_SIZE = 8;
constexpr uint16_t MOTOR_STOP = 0;  // the stop request of LIDAR_SET_MOTOR_PWM

// A decoded LIDAR_GET_MOTOR_STATUS reply.
struct MotorStatus {
    uint8_t result = 0;   // carried along, never shown
    uint8_t state = 0;    // 1 = running, anything else is shown as stopped
    uint16_t duty = 0;    // 0.01 %
    uint16_t target = 0;  // 0.1 Hz
    uint16_t actual = 0;  // 0.1 Hz
};

// The record from the first 8 bytes; nothing when there are fewer.
std::optional<MotorStatus> parse_motor_status(const QByteArray& data);

// "Running" for state 1, "Stopped" otherwise.
QString motor_state_text(const MotorStatus& st);
// "Motor: {state} | Duty: {duty:.2f}% | Speed: {actual:.1f}Hz"
QString motor_status_label_text(const MotorStatus& st);
// "font-weight: bold; color: green;" when running, red otherwise.
QString motor_status_label_style(const MotorStatus& st);
// "Motor Status: {state}, Duty={duty:.2f}%, Target={target:.1f}Hz, Actual={actual:.1f}Hz"
QString motor_status_log_line(const MotorStatus& st);
// The five-line "=== Motor Status ===" block, values in one column.
QString motor_status_block(const MotorStatus& st);
// "Motor status parse failed ({length} bytes)"
QString motor_status_parse_failed(int length);

// The u16 target speed in 0.1 Hz: speed_hz x 10, fraction cut toward zero.
// The spin box keeps speed_hz within 6.0-13.0 at one decimal.
QByteArray motor_speed_payload(double speed_hz);
QByteArray motor_speed_payload_raw(uint16_t tenths_hz);

// What a LiDAR query reply (codes 37, 39, 40) appends to the pane: command,
// status and, on success, the data bytes in lower-case hex, followed by an
// empty line. Empty for an empty payload, which shows nothing.
QString lidar_response_text(int cmd, const QByteArray& data);

// --- motor auto test ---

constexpr int MOTOR_TEST_STEPS = 5;
constexpr uint16_t MOTOR_TEST_SPEED_TENTHS = 80;  // 8.0 Hz
constexpr double MOTOR_TEST_SPEED_HZ = 8.0;

// A reply the test took for one of its commands.
struct MotorTestReply {
    int cmd = 0;
    QByteArray payload;
    // What the step examines of the frame: its payload followed by the CRC.
    int reply_byte_count() const;
};

// The command of a step (1-5), its payload and the line that opens it.
int motor_test_command(int step);
QByteArray motor_test_payload(int step);
QString motor_test_step_title(int step);
// Steps 3 and 5 let the motor settle before their exchange.
bool motor_test_step_settles(int step);

struct MotorTestVerdict {
    bool passed = false;
    std::optional<MotorStatus> status;  // to be shown on the status label
    bool speed_accepted = false;        // step 2 passed: the spin box shows the test speed
    QVector<LogLine> lines;
};
// The verdict of a step on its reply (nothing: no reply came). A NACK or
// ERROR reply fails the step whatever its payload holds; a status is read
// from the payload only.
MotorTestVerdict motor_test_verdict(int step, const std::optional<MotorTestReply>& reply);

// The opening lines of a run: an empty line, then the banner.
QVector<LogLine> motor_test_opening();
// The closing line of a run.
LogLine motor_test_result(int passed, int failed);
// "  Communication error: {error}"
LogLine motor_test_communication_error(const QString& error);
