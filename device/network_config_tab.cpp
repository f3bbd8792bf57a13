/*
 * Builds the form for the device's network settings and passes its buttons on to a
 * NetworkConfigFlow, which does the sending, logging and interpreting. Data comes back by signal:
 * a complete read reaches show_config(), which refills the fields and points the session at the
 * address the device reports, and failures or status texts are appended to the pane. Button
 * handlers therefore return before a reply is there.
 */
#include "device/network_config_tab.h"

#include "core/bytes.h"
#include "device/network_config_codec.h"
#include "device/network_config_flow.h"
#include "device/reboot_prompt.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "ui/ui_helpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// Returns the widget with its own type, so that creating, naming and storing it fit in one
// expression. The object name is what Qt's findChild and style sheets look a widget up by.
template <typename T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLineEdit* line_edit(const char* name, const char* text)
{
    return named(new QLineEdit(QString::fromLatin1(text)), name);
}

QSpinBox* port_box(const char* name, int value)
{
    auto* box = named(new QSpinBox, name);
    // The range has to come before the value: a new QSpinBox takes 0 to 99, so setting 6000 first
    // would leave 99.
    box->setRange(1, 65535);
    box->setValue(value);
    return box;
}
}  // namespace

NetworkConfigTab::NetworkConfigTab(DeviceSession& session, QWidget* parent) : QWidget(parent), session_(session)
{
    // The fields and buttons on the left, the configuration read back on the
    // right: stacked, they would not fit the window's opened size.
    auto* page = new QHBoxLayout(this);
    // Created without a parent; addLayout() hands it to the page layout, which then owns it.
    auto* layout = new QVBoxLayout;
    page->addLayout(layout);

    auto* group = new QGroupBox(QStringLiteral("Network Configuration"));
    auto* grid = new QGridLayout(group);
    ip_input_ = line_edit("ip_input", "10.10.10.100");
    gateway_input_ = line_edit("gateway_input", "10.10.10.1");
    subnet_input_ = line_edit("subnet_input", "255.255.255.0");
    mac_input_ = line_edit("mac_input", "00:60:6E:90:51:02");
    tcp_port_input_ = port_box("tcp_port_input", 6000);
    udp_port_input_ = port_box("udp_port_input", 5000);
    udp_port_input_->setToolTip(QStringLiteral("STM32 listens on this port (rarely used)"));
    remote_ip_input_ = line_edit("remote_ip_input", "10.10.10.6");
    remote_ip_input_->setToolTip(QStringLiteral("STM32 sends UDP data to this IP"));
    remote_udp_port_input_ = port_box("remote_udp_port_input", 7000);
    remote_udp_port_input_->setToolTip(QStringLiteral("STM32 sends UDP data to this port (IMPORTANT!)"));
    remote_udp_port_input_->setStyleSheet(QStringLiteral("background-color: #FFFFCC;"));
    // The order of this table is the order on screen. After the loop `row` is 8, the line below
    // the eight fields, where the two checkboxes go.
    const struct {
        const char* label;
        QWidget* field;
    } rows[] = {
        {"Local IP:", ip_input_},
        {"Gateway:", gateway_input_},
        {"Subnet Mask:", subnet_input_},
        {"MAC Address:", mac_input_},
        {"TCP Port:", tcp_port_input_},
        {"UDP Local Port (RX):", udp_port_input_},
        {"Remote IP (UDP TX):", remote_ip_input_},
        {"Remote UDP Port (TX):", remote_udp_port_input_},
    };
    int row = 0;
    for (const auto& r : rows) {
        grid->addWidget(new QLabel(QString::fromLatin1(r.label)), row, 0);
        grid->addWidget(r.field, row, 1);
        ++row;
    }
    use_flash_checkbox_ = named(new QCheckBox(QStringLiteral("Use Flash Config")), "use_flash_checkbox");
    save_flash_checkbox_ = named(new QCheckBox(QStringLiteral("Save to Flash")), "save_flash_checkbox");
    grid->addWidget(use_flash_checkbox_, row, 0);
    grid->addWidget(save_flash_checkbox_, row, 1);
    // The fields are as wide as a MAC address, not as the group.
    grid->setColumnMinimumWidth(1, group->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00:00:00:00 ")) + 16);
    // Column 2 holds no widget. It takes up the spare width so that the fields keep theirs.
    grid->setColumnStretch(2, 1);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    // Pairs each caption with its handler, so a new button needs one more entry here and a member
    // function without parameters.
    const struct {
        const char* text;
        void (NetworkConfigTab::*handler)();
    } actions[] = {
        {"Get Config", &NetworkConfigTab::get_network_config},
        {"Set Config", &NetworkConfigTab::set_network_config},
        {"Save to Flash", &NetworkConfigTab::save_config_to_flash},
        {"Reload from Flash", &NetworkConfigTab::reload_config_from_flash},
        {"Clear Flash", &NetworkConfigTab::clear_flash_config},
        {"Factory Reset", &NetworkConfigTab::factory_reset},
    };
    for (const auto& a : actions) {
        auto* btn = new QPushButton(QString::fromLatin1(a.text));
        connect(btn, &QPushButton::clicked, this, a.handler);
        buttons->addWidget(btn);
    }
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* reboot_row = new QHBoxLayout;
    auto* reboot = new QPushButton(QStringLiteral("Reboot Device"));
    reboot->setStyleSheet(QStringLiteral("background-color: #FF9800; color: white; font-weight: bold;"));
    connect(reboot, &QPushButton::clicked, this, &NetworkConfigTab::reset_device);
    reboot_row->addWidget(reboot);
    reboot_row->addStretch();
    layout->addLayout(reboot_row);
    layout->addStretch();

    config_display_ = named(make_reply_pane(10), "config_display");
    // The stretch factor gives extra window width to the pane, not to the column of fields.
    page->addWidget(config_display_, 1);

    // Set up last, since its signals write into the pane and the fields created above. The tab is
    // its QObject parent and deletes it.
    flow_ = new NetworkConfigFlow(session_, this);
    flow_->take_replies();
    connect(flow_, &NetworkConfigFlow::pane_appended, this,
            [this](const QString& text) { append_plain(config_display_, text); });
    connect(flow_, &NetworkConfigFlow::config_read, this, &NetworkConfigTab::show_config);
}

void NetworkConfigTab::get_network_config()
{
    flow_->request_config();
}

// Copies the fields as they stand, without checking them: the flow validates the texts, logs the
// reason if no block can be built, and sends nothing in that case. The result is not needed here
// for that reason.
void NetworkConfigTab::set_network_config()
{
    NetworkConfigForm form;
    form.local_ip = ip_input_->text();
    form.gateway = gateway_input_->text();
    form.subnet = subnet_input_->text();
    form.remote_ip = remote_ip_input_->text();
    form.mac = mac_input_->text();
    form.tcp_port = tcp_port_input_->value();
    form.udp_port = udp_port_input_->value();
    form.remote_udp_port = remote_udp_port_input_->value();
    form.use_flash = use_flash_checkbox_->isChecked();
    form.save_to_flash = save_flash_checkbox_->isChecked();
    flow_->write_config(form);
}

void NetworkConfigTab::save_config_to_flash()
{
    flow_->flash_operation(TcpCommand::NET_CONFIG_SAVE_FLASH);
}

void NetworkConfigTab::reload_config_from_flash()
{
    flow_->flash_operation(TcpCommand::NET_CONFIG_RELOAD_FLASH);
}

void NetworkConfigTab::clear_flash_config()
{
    flow_->flash_operation(TcpCommand::NET_CONFIG_CLEAR_FLASH);
}

void NetworkConfigTab::factory_reset()
{
    // Asks before anything is sent, and a refusal leaves no log line. A successful reset is
    // followed by a new read, so the fields then show what the device holds.
    if (!session_.dialogs().question(nullptr, QStringLiteral("Confirm"),
                                     QStringLiteral("Are you sure you want to factory reset?"), true))
        return;
    flow_->flash_operation(TcpCommand::NET_CONFIG_FACTORY_RESET);
}

void NetworkConfigTab::reset_device()
{
    reboot_after_asking(session_);
}

// Feeds a reply through the same path as one arriving from the session, so the pane and fields
// change through the flow's signals. A block that cannot be decoded throws DecodeError to the
// caller.
void NetworkConfigTab::parse_network_config(const QByteArray& data)
{
    flow_->interpret(TcpCommand::NET_CONFIG_GET, data);
}

// Runs for complete, successful reads only, including the read the flow sends by itself after a
// successful write, save, reload or factory reset. Text typed but not yet sent is overwritten
// then. The two checkboxes keep the user's choice.
void NetworkConfigTab::show_config(const NetworkConfig& c)
{
    show_plain(config_display_, network_config_pane_text(c));

    ip_input_->setText(ipv4_text(c.local_ip));
    gateway_input_->setText(ipv4_text(c.gateway));
    subnet_input_->setText(ipv4_text(c.subnet));
    remote_ip_input_->setText(ipv4_text(c.remote_ip));
    mac_input_->setText(mac_text(c.mac));
    // The port boxes clamp to 1-65535, so a reported 0 shows as 1 here, while the pane text above
    // still shows 0.
    tcp_port_input_->setValue(c.tcp_port);
    udp_port_input_->setValue(c.udp_port);
    remote_udp_port_input_->setValue(c.remote_udp_port);

    // The device as it describes itself: the next connection goes to its
    // address and port, the scan stream is expected on its remote UDP port.
    // Ports of 0 become 1, the lowest value the port fields take.
    DeviceTarget target = session_.target();
    target.host = ipv4_text(c.local_ip);
    // The type is spelled out because std::max cannot deduce one type from an int and a 16-bit
    // port.
    target.command_port = std::max<int>(1, c.tcp_port);
    target.scan_port = std::max<int>(1, c.remote_udp_port);
    target.mac = mac_text(c.mac);
    session_.set_target_from_link(target);

    session_.log_info(QStringLiteral("[OK] UI fields updated with current configuration"));
}

void NetworkConfigTab::parse_network_config_set_response(const QByteArray& data)
{
    flow_->interpret(TcpCommand::NET_CONFIG_SET, data);
}

// The code selects the operation named in the texts. It also decides about the new read: a
// successful clear sends none, the other three flash operations do.
void NetworkConfigTab::parse_network_config_simple_response(int cmd, const QByteArray& data)
{
    flow_->interpret(cmd, data);
}
