/*
 * Builds the panel of scan, motor and filter buttons and shows what the device answers. Requests
 * and replies are separate: a button's handler sends a command through the session and returns,
 * and the reply arrives later through a route chosen by its command code. Routes exist for the
 * three LiDAR queries and the motor status only, so replies to the other commands are not shown by
 * this tab. The motor status label has two sources, the status route and the signals of the auto
 * test, and both end in the same update method.
 */
#include "lidar/lidar_control_tab.h"

#include "lidar/motor_test_flow.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "ui/ui_helpers.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace cmd = TcpCommand;

// The session is held by reference and has to outlive the tab; the MotorTest is a child of the tab
// and is deleted with it. The signal and route handlers are connected last because they use
// widgets made above them.
LidarControlTab::LidarControlTab(DeviceSession& session, QWidget* parent)
    : QWidget(parent),
      session_(session),
      motor_test_(new MotorTest(session, this))
{
    auto* layout = new QVBoxLayout(this);

    // The grid is already installed on its group box, so addWidget() gives the new button its
    // parent and nothing here has to delete it. The button is returned for callers that style or
    // keep it.
    auto add_button = [this](QGridLayout* grid, const QString& text, int row, int col,
                             void (LidarControlTab::*handler)()) {
        auto* b = new QPushButton(text);
        connect(b, &QPushButton::clicked, this, handler);
        grid->addWidget(b, row, col);
        return b;
    };

    auto* control = new QGroupBox(QStringLiteral("LiDAR Control"));
    auto* grid = new QGridLayout(control);
    add_button(grid, QStringLiteral("Start Scan"), 0, 0, &LidarControlTab::lidar_start_scan);
    add_button(grid, QStringLiteral("Stop Scan"), 0, 1, &LidarControlTab::lidar_stop_scan);
    add_button(grid, QStringLiteral("Force Scan"), 0, 2, &LidarControlTab::lidar_force_scan);
    add_button(grid, QStringLiteral("Stop Data"), 0, 3, &LidarControlTab::lidar_stop_data);
    add_button(grid, QStringLiteral("Get Device Info"), 1, 0, &LidarControlTab::lidar_get_device_info);
    add_button(grid, QStringLiteral("Get Sample Rate"), 1, 1, &LidarControlTab::lidar_get_samplerate);
    add_button(grid, QStringLiteral("Get ACC Board"), 1, 2, &LidarControlTab::lidar_get_acc_board);

    grid->addWidget(new QLabel(QStringLiteral("Target Speed (Hz):")), 2, 0);
    motor_speed_input_ = new QDoubleSpinBox;
    motor_speed_input_->setObjectName(QStringLiteral("motor_speed_input"));
    // The range is set before the value because the spin box forces a value into its current
    // range. One decimal matches the 0.1 Hz unit that is sent: the initial 10.0 goes out as 100.
    motor_speed_input_->setRange(6.0, 13.0);
    motor_speed_input_->setSingleStep(0.5);
    motor_speed_input_->setDecimals(1);
    motor_speed_input_->setValue(10.0);
    grid->addWidget(motor_speed_input_, 2, 1);
    add_button(grid, QStringLiteral("Set Speed"), 2, 2, &LidarControlTab::lidar_set_motor_speed);
    add_button(grid, QStringLiteral("Stop Motor"), 2, 3, &LidarControlTab::lidar_stop_motor)
        ->setStyleSheet(QStringLiteral("background-color: #FF6666;"));

    add_button(grid, QStringLiteral("Get Motor Status"), 3, 0, &LidarControlTab::lidar_get_motor_status);
    // Kept in a member, unlike the other buttons, because it is disabled while a test runs.
    auto_test_button_ =
        add_button(grid, QStringLiteral("Motor Auto Test"), 3, 1, &LidarControlTab::lidar_motor_auto_test);
    auto_test_button_->setStyleSheet(QStringLiteral("background-color: #4CAF50; color: white;"));
    // The auto test's verdict beside its button: the running step, then the
    // result.
    motor_test_verdict_ = new QLabel;
    motor_test_verdict_->setObjectName(QStringLiteral("motor_test_verdict"));
    // Plain text keeps Qt from guessing whether the content is rich text.
    motor_test_verdict_->setTextFormat(Qt::PlainText);
    grid->addWidget(motor_test_verdict_, 3, 2);
    // The dashes stand until a first status has been decoded.
    motor_status_label_ = new QLabel(QStringLiteral("Motor: --"));
    motor_status_label_->setObjectName(QStringLiteral("motor_status_label"));
    motor_status_label_->setStyleSheet(QStringLiteral("font-weight: bold;"));
    // Its text grows with a decoded status: it takes the free width, the
    // button columns keep theirs.
    grid->addWidget(motor_status_label_, 3, 3, 1, 2);
    grid->setColumnStretch(4, 1);  // the buttons keep their width
    layout->addWidget(control);

    auto* filter = new QGroupBox(QStringLiteral("Filter Control"));
    auto* fgrid = new QGridLayout(filter);
    add_button(fgrid, QStringLiteral("Filter Start"), 0, 0, &LidarControlTab::lidar_filter_start);
    add_button(fgrid, QStringLiteral("Filter Stop"), 0, 1, &LidarControlTab::lidar_filter_stop);
    add_button(fgrid, QStringLiteral("Filter Reset"), 0, 2, &LidarControlTab::lidar_filter_reset);
    add_button(fgrid, QStringLiteral("Smooth ON"), 1, 0, &LidarControlTab::lidar_smooth_on);
    add_button(fgrid, QStringLiteral("Smooth OFF"), 1, 1, &LidarControlTab::lidar_smooth_off);
    add_button(fgrid, QStringLiteral("Filter ON"), 2, 0, &LidarControlTab::lidar_filter_on);
    add_button(fgrid, QStringLiteral("Filter OFF"), 2, 1, &LidarControlTab::lidar_filter_off);
    // Column 3 holds no button, so it takes up the spare width and the filter buttons stay
    // together on the left.
    fgrid->setColumnStretch(3, 1);
    layout->addWidget(filter);

    lidar_display_ = make_reply_pane(10);
    lidar_display_->setObjectName(QStringLiteral("lidar_display"));
    layout->addWidget(lidar_display_);
    // The stretch takes spare height at the bottom, so the groups stay at the top.
    layout->addStretch();

    // The button follows is_running() at every state change, so it comes back whichever way a run
    // ends, provided the change is signalled.
    connect(motor_test_, &MotorTest::state_changed, this,
            [this] { auto_test_button_->setEnabled(!motor_test_->is_running()); });
    connect(motor_test_, &MotorTest::status_decoded, this,
            [this](const MotorStatus& st) { _update_motor_status_display(st); });
    // Changes only what the box shows. No handler here listens for a new value, so nothing is sent
    // to the motor.
    connect(motor_test_, &MotorTest::speed_set, motor_speed_input_, &QDoubleSpinBox::setValue);
    connect(motor_test_, &MotorTest::step_started, this, [this](int step) {
        // Clears the green or red of the run before, which would otherwise colour the progress
        // text.
        motor_test_verdict_->setStyleSheet(QString());
        motor_test_verdict_->setText(QStringLiteral("Step %1/%2...").arg(step).arg(MOTOR_TEST_STEPS));
    });
    // Five passed and none failed reads "5/5 ALL PASSED" in green, with the warning sign added if
    // a step warned; four and one read "4/5 passed" in red. Warnings never turn the result red,
    // since a step that warns still counts as passed.
    connect(motor_test_, &MotorTest::finished, this, [this](int passed, int failed) {
        const int total = passed + failed;
        if (failed == 0) {
            // "⚠" marks a run that logged a WARN line.
            motor_test_verdict_->setText(QStringLiteral("%1/%2 ALL PASSED%3")
                                             .arg(passed)
                                             .arg(total)
                                             .arg(motor_test_->warned() ? QStringLiteral(" \u26A0") : QString()));
            motor_test_verdict_->setStyleSheet(QStringLiteral("font-weight: bold; color: #00AA00;"));
        } else {
            motor_test_verdict_->setText(QStringLiteral("%1/%2 passed").arg(passed).arg(total));
            motor_test_verdict_->setStyleSheet(QStringLiteral("font-weight: bold; color: #CC0000;"));
        }
    });

    // One handler serves all three queries, since their replies share a form: a result byte, then
    // data. The code is passed on to name the command in the pane.
    session_.route({cmd::LIDAR_GET_DEVICE_INFO, cmd::LIDAR_GET_SAMPLERATE, cmd::LIDAR_GET_ACC_BOARD_FLAG},
                   [this](int code, const QByteArray& payload) { parse_lidar_response(code, payload); });
    // The code is dropped because this route carries a single command.
    session_.route({cmd::LIDAR_GET_MOTOR_STATUS},
                   [this](int, const QByteArray& payload) { parse_motor_status_response(payload); });
}

// The line is logged only when send() returns true. It tells of the request, not of its outcome,
// which comes with the reply.
void LidarControlTab::send_logged(int code, const QByteArray& payload, const QString& line)
{
    if (session_.send(code, payload))
        session_.log_info(line);
}

void LidarControlTab::lidar_start_scan()
{
    send_logged(cmd::LIDAR_SCAN, {}, QStringLiteral("Starting LiDAR scan..."));
}

void LidarControlTab::lidar_stop_scan()
{
    send_logged(cmd::LIDAR_STOP, {}, QStringLiteral("Stopping LiDAR scan..."));
}

void LidarControlTab::lidar_force_scan()
{
    send_logged(cmd::LIDAR_FORCE_SCAN, {}, QStringLiteral("Force scanning..."));
}

void LidarControlTab::lidar_stop_data()
{
    send_logged(cmd::LIDAR_STOP_DATA, {}, QStringLiteral("Stopping data transmission..."));
}

// Like the next two queries, its answer comes back through the route to parse_lidar_response().
void LidarControlTab::lidar_get_device_info()
{
    send_logged(cmd::LIDAR_GET_DEVICE_INFO, {}, QStringLiteral("Getting device information..."));
}

void LidarControlTab::lidar_get_samplerate()
{
    send_logged(cmd::LIDAR_GET_SAMPLERATE, {}, QStringLiteral("Getting sample rate..."));
}

void LidarControlTab::lidar_get_acc_board()
{
    send_logged(cmd::LIDAR_GET_ACC_BOARD_FLAG, {}, QStringLiteral("Getting ACC board flag..."));
}

// The value is read once, so payload and log line speak of the same speed: 9.5 is sent as 95 and
// logged as "9.5Hz".
void LidarControlTab::lidar_set_motor_speed()
{
    const double speed_hz = motor_speed_input_->value();
    send_logged(cmd::LIDAR_SET_MOTOR_PWM, motor_speed_payload(speed_hz),
                QStringLiteral("Setting motor target speed to %1Hz...").arg(speed_hz, 0, 'f', 1));
}

// There is no separate stop command: this is the speed command with a target of 0. It uses the raw
// payload because 0 lies outside the spin box's range, and it leaves the box as it is.
void LidarControlTab::lidar_stop_motor()
{
    send_logged(cmd::LIDAR_SET_MOTOR_PWM, motor_speed_payload_raw(MOTOR_STOP),
                QStringLiteral("Stopping motor (reverts to internal 10Hz)..."));
}

// The answer reaches parse_motor_status_response(), which updates the label, the log and the pane.
void LidarControlTab::lidar_get_motor_status()
{
    send_logged(cmd::LIDAR_GET_MOTOR_STATUS, {}, QStringLiteral("Getting motor status..."));
}

// The filter and smooth commands carry no payload and have no reply route here, so the log line is
// the only trace this tab leaves of them.
void LidarControlTab::lidar_filter_start()
{
    send_logged(cmd::LIDAR_FILTER_START, {}, QStringLiteral("Starting filter..."));
}

void LidarControlTab::lidar_filter_stop()
{
    send_logged(cmd::LIDAR_FILTER_STOP, {}, QStringLiteral("Stopping filter..."));
}

void LidarControlTab::lidar_filter_reset()
{
    send_logged(cmd::LIDAR_FILTER_RESET, {}, QStringLiteral("Resetting filter..."));
}

void LidarControlTab::lidar_smooth_on()
{
    send_logged(cmd::LIDAR_FILTER_SMOOTH_ON, {}, QStringLiteral("Turning smooth ON..."));
}

void LidarControlTab::lidar_smooth_off()
{
    send_logged(cmd::LIDAR_FILTER_SMOOTH_OFF, {}, QStringLiteral("Turning smooth OFF..."));
}

void LidarControlTab::lidar_filter_on()
{
    send_logged(cmd::LIDAR_FILTER_ON, {}, QStringLiteral("Turning filter ON..."));
}

void LidarControlTab::lidar_filter_off()
{
    send_logged(cmd::LIDAR_FILTER_OFF, {}, QStringLiteral("Turning filter OFF..."));
}

// Does not touch the button itself; the state_changed handler disables it once the test reports
// that it is running.
void LidarControlTab::lidar_motor_auto_test()
{
    motor_test_->start();
}

std::optional<MotorStatus> LidarControlTab::_parse_motor_status_data(const QByteArray& data)
{
    return parse_motor_status(data);
}

// Without a status the label keeps the last one shown. It takes an optional so that a parse result
// can be passed straight in; the plain MotorStatus of the auto test converts to one.
void LidarControlTab::_update_motor_status_display(const std::optional<MotorStatus>& st)
{
    if (!st)
        return;
    motor_status_label_->setText(motor_status_label_text(*st));
    motor_status_label_->setStyleSheet(motor_status_label_style(*st));
}

void LidarControlTab::parse_lidar_response(int code, const QByteArray& data)
{
    const QString text = lidar_response_text(code, data);
    // An empty payload gives an empty text, and the pane is left untouched.
    if (!text.isEmpty())
        append_plain(lidar_display_, text);
}

void LidarControlTab::parse_motor_status_response(const QByteArray& data)
{
    const std::optional<MotorStatus> st = _parse_motor_status_data(data);
    // Returns before st is dereferenced below. A 5-byte payload logs "Motor status parse failed (5
    // bytes)", while label and pane keep what they showed.
    if (!st) {
        session_.log_error(motor_status_parse_failed(data.size()));
        return;
    }
    _update_motor_status_display(st);
    session_.log_info(motor_status_log_line(*st));
    append_plain(lidar_display_, motor_status_block(*st));
}
