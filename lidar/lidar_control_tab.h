#pragma once
// The "LiDAR Control" tab: sensor and filter commands, the motor speed and its
// status, the LiDAR query replies, and the motor auto test.

#include "lidar/lidar_codec.h"

#include <QByteArray>
#include <QWidget>
#include <optional>

class DeviceSession;
class MotorTest;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTextEdit;

class LidarControlTab : public QWidget {
    Q_OBJECT
public:
    explicit LidarControlTab(DeviceSession& session, QWidget* parent = nullptr);

    // Button handlers: each sends its command and logs its line when sent.
    void lidar_start_scan();
    void lidar_stop_scan();
    void lidar_force_scan();
    void lidar_stop_data();
    void lidar_get_device_info();
    void lidar_get_samplerate();
    void lidar_get_acc_board();
    void lidar_set_motor_speed();
    void lidar_stop_motor();
    void lidar_get_motor_status();
    void lidar_filter_start();
    void lidar_filter_stop();
    void lidar_filter_reset();
    void lidar_smooth_on();
    void lidar_smooth_off();
    void lidar_filter_on();
    void lidar_filter_off();
    // Starts the motor auto test; the button stays disabled while it runs.
    void lidar_motor_auto_test();

    static std::optional<MotorStatus> _parse_motor_status_data(const QByteArray& data);
    void _update_motor_status_display(const std::optional<MotorStatus>& st);

    // Reply interpreters, registered with the session for their codes.
    void parse_lidar_response(int cmd, const QByteArray& data);
    void parse_motor_status_response(const QByteArray& data);

    MotorTest& motor_test() { return *motor_test_; }

private:
    // Sends `cmd` and logs `line` when the send went out.
    void send_logged(int cmd, const QByteArray& payload, const QString& line);

    DeviceSession& session_;
    MotorTest* motor_test_;
    QDoubleSpinBox* motor_speed_input_;
    QLabel* motor_status_label_;
    QPushButton* auto_test_button_;
    QLabel* motor_test_verdict_;
    QTextEdit* lidar_display_;
};
