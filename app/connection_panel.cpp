#include "app/connection_panel.h"

#include "app/log_pane.h"
#include "core/factory_defaults.h"
#include "link/tcp_client.h"
#include "session/device_session.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>

ConnectionPanel::ConnectionPanel(DeviceSession& session, LogPane& log_pane, QWidget* parent)
    : QWidget(parent),
      session_(session),
      log_pane_(log_pane)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("Host:")));
    host_input_ = new QLineEdit(QString::fromLatin1(FACTORY_DEVICE_IP));
    host_input_->setObjectName(QStringLiteral("host_input"));
    host_input_->setMaximumWidth(150);
    row->addWidget(host_input_);
    row->addWidget(new QLabel(QStringLiteral("Port:")));
    port_input_ = new QSpinBox;
    port_input_->setObjectName(QStringLiteral("port_input"));
    port_input_->setRange(1, 65535);
    port_input_->setValue(FACTORY_COMMAND_PORT);
    port_input_->setMaximumWidth(80);
    row->addWidget(port_input_);
    connect_btn_ = new QPushButton(QStringLiteral("Connect"));
    connect_btn_->setObjectName(QStringLiteral("connect_btn"));
    connect(connect_btn_, &QPushButton::clicked, this, &ConnectionPanel::toggle_connection);
    row->addWidget(connect_btn_);
    clear_log_btn_ = new QPushButton(QStringLiteral("Clear Log"));
    clear_log_btn_->setObjectName(QStringLiteral("clear_log_btn"));
    connect(clear_log_btn_, &QPushButton::clicked, this, &ConnectionPanel::clear_log);
    row->addWidget(clear_log_btn_);
    save_log_btn_ = new QPushButton(QStringLiteral("Save Log…"));
    save_log_btn_->setObjectName(QStringLiteral("save_log_btn"));
    connect(save_log_btn_, &QPushButton::clicked, this, &ConnectionPanel::save_log);
    row->addWidget(save_log_btn_);
    row->addStretch();

    connect(&session_, &DeviceSession::link_state_changed, this, &ConnectionPanel::on_link_state_changed);
    // The log tells every end the link itself reports: a user disconnect is
    // one change of state, and the link reports it at once and again when its
    // receive loop has ended.
    connect(&session_.link(), &TcpClient::disconnected, this,
            [this] { session_.log_info(QStringLiteral("[X] Disconnected")); });
    connect(&session_, &DeviceSession::target_reported, this, &ConnectionPanel::on_target_changed);

    // What the fields hold is published as it changes, typed or set.
    auto publish = [this] { session_.set_entered_endpoint(host_input_->text(), port_input_->value()); };
    connect(host_input_, &QLineEdit::textChanged, this, publish);
    connect(port_input_, QOverload<int>::of(&QSpinBox::valueChanged), this, publish);
    publish();
}

void ConnectionPanel::toggle_connection()
{
    if (session_.is_connecting())
        return;
    if (session_.is_connected())
        session_.disconnect_from_device();
    else
        session_.connect_to(host_input_->text(), port_input_->value());
}

void ConnectionPanel::clear_log()
{
    session_.clear_log();
}

void ConnectionPanel::save_log()
{
    const QString path = session_.dialogs().save_file(this, QStringLiteral("Save Log"),
                                                      QStringLiteral("Log files (*.log *.txt);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    const int lines = log_pane_.save(path, &error);
    if (lines < 0)
        session_.report_error(QStringLiteral("Failed to save log: ") + error);
    else
        session_.log_info(QStringLiteral("Log saved to %1 (%2 lines)").arg(path).arg(lines));
}

void ConnectionPanel::on_link_state_changed(LinkState state)
{
    // While an attempt runs (up to the connect time limit) a second click would
    // only start the same attempt again.
    connect_btn_->setEnabled(state != LinkState::Connecting);
    if (state == LinkState::Connected) {
        connect_btn_->setText(QStringLiteral("Disconnect"));
        session_.log_info(
            QStringLiteral("[OK] Connected to %1:%2").arg(session_.link_host()).arg(session_.link_port()));
    } else if (link_down(state)) {
        connect_btn_->setText(QStringLiteral("Connect"));
    }
}

void ConnectionPanel::on_target_changed(const DeviceTarget& target)
{
    // A read or a pick names the device: both fields show it, whatever was
    // typed since, so the next Connect goes where the device said.
    host_input_->setText(target.host);
    // The box starts at 1; a device reporting port 0 shows 1 here.
    port_input_->setValue(std::max(target.command_port, port_input_->minimum()));
}
