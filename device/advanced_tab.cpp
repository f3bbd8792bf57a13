/*
 * Builds a form that sends commands through the shared session and shows the board's status.
 * Sending and displaying are separate: a button just sends, and the reply comes back later through
 * the route registered in the constructor. GET_STATUS is the one reply routed to this tab's
 * display. Text typed for a custom command is decoded before anything is sent.
 */
#include "device/advanced_tab.h"

#include "core/bytes.h"
#include "device/device_ops_codec.h"
#include "device/reboot_prompt.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "ui/ui_helpers.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

AdvancedTab::AdvancedTab(DeviceSession& session, QWidget* parent) : QWidget(parent), session_(session)
{
    auto* layout = new QVBoxLayout(this);

    auto* ops = new QGroupBox(QStringLiteral("Device Operations"));
    auto* ops_row = new QHBoxLayout(ops);
    // Each row pairs a label with the member function its button calls, so a new operation without
    // input fields needs just one more row.
    const struct {
        const char* text;
        void (AdvancedTab::*handler)();
    } actions[] = {
        {"Get Status", &AdvancedTab::get_device_status},
        {"Calibrate", &AdvancedTab::calibrate_device},
        {"Reset Device", &AdvancedTab::reset_device},
        {"Send Heartbeat", &AdvancedTab::send_heartbeat},
    };
    for (const auto& a : actions) {
        auto* btn = new QPushButton(QString::fromLatin1(a.text));
        connect(btn, &QPushButton::clicked, this, a.handler);
        ops_row->addWidget(btn);
    }
    ops_row->addStretch();
    layout->addWidget(ops);

    auto* custom = new QGroupBox(QStringLiteral("Custom Command"));
    auto* custom_row = new QHBoxLayout(custom);
    custom_row->addWidget(new QLabel(QStringLiteral("Command Code:")));
    custom_cmd_input_ = new QLineEdit(QStringLiteral("0x01"));
    custom_cmd_input_->setObjectName(QStringLiteral("custom_cmd_input"));
    custom_cmd_input_->setMaximumWidth(80);
    custom_row->addWidget(custom_cmd_input_);
    custom_row->addWidget(new QLabel(QStringLiteral("Data (hex):")));
    custom_data_input_ = new QLineEdit;
    custom_data_input_->setObjectName(QStringLiteral("custom_data_input"));
    custom_row->addWidget(custom_data_input_, 1);
    auto* send = new QPushButton(QStringLiteral("Send"));
    connect(send, &QPushButton::clicked, this, &AdvancedTab::send_custom_command);
    custom_row->addWidget(send);
    layout->addWidget(custom);

    advanced_display_ = make_reply_pane(10);
    advanced_display_->setObjectName(QStringLiteral("advanced_display"));
    layout->addWidget(advanced_display_);
    layout->addStretch();

    // The handler does not ask what caused the reply; it shows the payload it is given.
    session_.route({TcpCommand::GET_STATUS}, [this](int, const QByteArray& d) { parse_device_status(d); });
}

// The line is logged only when the session accepted the command, so the log does not claim a send
// that failed. `line` has to be Latin-1.
void AdvancedTab::send_logged(int cmd, const char* line)
{
    if (session_.send(cmd))
        session_.log_info(QString::fromLatin1(line));
}

void AdvancedTab::get_device_status()
{
    send_logged(TcpCommand::GET_STATUS, "Getting device status...");
}

void AdvancedTab::calibrate_device()
{
    send_logged(TcpCommand::CALIBRATE, "Starting calibration...");
}

// Goes through the reboot prompt instead of `send_logged`, because the user has to be asked first.
void AdvancedTab::reset_device()
{
    reboot_after_asking(session_);
}

void AdvancedTab::send_heartbeat()
{
    send_logged(TcpCommand::HEARTBEAT, "Sending heartbeat...");
}

// Code and payload are both decoded before the send, so a mistake in either means nothing goes
// out. The log shows the code in hexadecimal whatever was typed: "10" is decimal and appears as
// 0x0A.
void AdvancedTab::send_custom_command()
{
    CustomCommand c;
    try {
        c = parse_custom_command(custom_cmd_input_->text(), custom_data_input_->text());
    } catch (const DecodeError& e) {
        // The codec builds its messages as UTF-8, hence `fromUtf8` here.
        session_.log_error(QStringLiteral("Failed to send custom command: ") + QString::fromUtf8(e.what()));
        return;
    }
    // A code outside 0-255 goes to the link as well, which reports that it
    // cannot be framed.
    if (session_.send(c.cmd, c.payload))
        session_.log_info(QStringLiteral("Sending custom command 0x%1 with %2 bytes data")
                              .arg(QString::number(c.cmd, 16).toUpper().rightJustified(2, QLatin1Char('0')))
                              .arg(c.payload.size()));
}

void AdvancedTab::parse_device_status(const QByteArray& data)
{
    // A payload too short to decode gives no text, and the display then keeps its previous
    // content.
    if (const std::optional<QString> text = device_status_text(data))
        show_plain(advanced_display_, *text);
}
