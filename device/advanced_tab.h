#pragma once
// The "Advanced" tab: general device operations (status, calibration, reset,
// heartbeat) and any command code with any payload typed in by hand.

#include <QByteArray>
#include <QWidget>

class DeviceSession;
class QLineEdit;
class QTextEdit;

class AdvancedTab : public QWidget {
    Q_OBJECT
public:
    explicit AdvancedTab(DeviceSession& session, QWidget* parent = nullptr);

    void get_device_status();
    void calibrate_device();
    void reset_device();
    void send_heartbeat();
    void send_custom_command();

    void parse_device_status(const QByteArray& data);

private:
    void send_logged(int cmd, const char* line);

    DeviceSession& session_;
    QLineEdit* custom_cmd_input_ = nullptr;
    QLineEdit* custom_data_input_ = nullptr;
    QTextEdit* advanced_display_ = nullptr;
};
