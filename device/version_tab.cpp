/*
 * Builds the buttons and the pane and ties them to the session in both directions. A click sends a
 * request code; a reply comes back through the handlers registered with the session, is decoded
 * into a PaneUpdate, and apply writes that to the log and the pane. The tab keeps no record of
 * pending requests, so a reply is shown whether or not a button here asked for it.
 */
#include "device/version_tab.h"

#include "device/version_codec.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "ui/ui_helpers.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

VersionTab::VersionTab(DeviceSession& session, QWidget* parent) : QWidget(parent), session_(session)
{
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    // Adding a button takes one row here; its reply code also needs a route below.
    const struct {
        const char* text;
        void (VersionTab::*handler)();
    } rows[] = {
        {"Get All Versions", &VersionTab::get_all_versions}, {"Get Firmware", &VersionTab::get_firmware_version},
        {"Get Hardware", &VersionTab::get_hardware_version}, {"Get Bootloader", &VersionTab::get_bootloader_version},
        {"Get Product Info", &VersionTab::get_product_info},
    };
    for (const auto& row : rows) {
        auto* btn = new QPushButton(QString::fromLatin1(row.text));
        connect(btn, &QPushButton::clicked, this, row.handler);
        buttons->addWidget(btn);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    // Created before the routes are registered, because apply writes to it for any reply.
    version_display_ = make_reply_pane(10);
    version_display_->setObjectName(QStringLiteral("version_display"));
    layout->addWidget(version_display_, 1);

    // The handlers capture `this`, so the tab must still exist whenever the session calls them.
    session_.route({TcpCommand::VERSION_GET_ALL}, [this](int, const QByteArray& d) { parse_all_versions(d); });
    // One handler serves four codes and passes `cmd` on for the page title. The protocol version
    // has no button, but a reply carrying it is still shown.
    session_.route({TcpCommand::VERSION_GET_FIRMWARE, TcpCommand::VERSION_GET_HARDWARE,
                    TcpCommand::VERSION_GET_BOOTLOADER, TcpCommand::VERSION_GET_PROTOCOL},
                   [this](int cmd, const QByteArray& d) { parse_single_version(cmd, d); });
    session_.route({TcpCommand::PRODUCT_INFO_GET}, [this](int, const QByteArray& d) { parse_product_info(d); });
}

void VersionTab::apply(const PaneUpdate& u)
{
    // The log is written before the pane, the order PaneUpdate asks for, and also for Kind::None.
    session_.log().append(u.log);
    if (u.kind == PaneUpdate::Kind::Show)
        show_plain(version_display_, u.text);
    else if (u.kind == PaneUpdate::Kind::Append)
        append_plain(version_display_, u.text);
}

// Sends a request without payload; the line is logged only when it went out.
void VersionTab::request(int cmd, const char* line)
{
    if (session_.send(cmd))
        session_.log_info(QString::fromLatin1(line));
}

void VersionTab::get_all_versions()
{
    request(TcpCommand::VERSION_GET_ALL, "Requesting all versions...");
}

void VersionTab::get_firmware_version()
{
    request(TcpCommand::VERSION_GET_FIRMWARE, "Requesting firmware version...");
}

void VersionTab::get_hardware_version()
{
    request(TcpCommand::VERSION_GET_HARDWARE, "Requesting hardware version...");
}

void VersionTab::get_bootloader_version()
{
    request(TcpCommand::VERSION_GET_BOOTLOADER, "Requesting bootloader version...");
}

void VersionTab::get_product_info()
{
    request(TcpCommand::PRODUCT_INFO_GET, "Requesting product information...");
}

void VersionTab::parse_all_versions(const QByteArray& data)
{
    apply(all_versions_update(data));
}

void VersionTab::parse_single_version(int cmd, const QByteArray& data)
{
    apply(single_version_update(cmd, data));
}

void VersionTab::parse_product_info(const QByteArray& data)
{
    // The MAC is looked up when the reply is handled, not when the request was sent.
    apply(product_info_update(data, session_.connected_device_mac()));
}
