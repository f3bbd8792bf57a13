// The Version Info tab: five request buttons and one pane for the decoded
// version and product information replies.

#include "app/lidar_test_tool.h"
#include "app/ui_helpers.h"
#include "device/version_codec.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace {
void apply(LidarTestTool& w, const PaneUpdate& u)
{
    if (!u.log_info.isEmpty())
        w.log_info(u.log_info);
    if (!u.log_error.isEmpty())
        w.log_error(u.log_error);
    // Kind::None matches neither branch, so the pane keeps its previous text, as happens for a
    // single-version reply under 17 bytes.
    if (u.kind == PaneUpdate::Kind::Show)
        show_plain(w.version_display, u.text);
    else if (u.kind == PaneUpdate::Kind::Append)
        append_plain(w.version_display, u.text);
}

// Sends a request without payload; the line is logged only when it went out.
void request(LidarTestTool& w, int cmd, const char* line)
{
    if (w.tcp_client->send_command(cmd))
        w.log_info(QString::fromLatin1(line));
}
}  // namespace

QWidget* LidarTestTool::create_version_tab()
{
    // Created without a parent, so the caller has to take ownership. The layouts hand the buttons
    // and the pane to this page, which deletes them with itself.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* buttons = new QHBoxLayout;
    // Pairs each caption with its handler, so a new button takes one more row. The table can be
    // local because connect keeps its own copy of the member pointer.
    const struct {
        const char* text;
        void (LidarTestTool::*handler)();
    } rows[] = {
        {"Get All Versions", &LidarTestTool::get_all_versions},
        {"Get Firmware", &LidarTestTool::get_firmware_version},
        {"Get Hardware", &LidarTestTool::get_hardware_version},
        {"Get Bootloader", &LidarTestTool::get_bootloader_version},
        {"Get Product Info", &LidarTestTool::get_product_info},
    };
    for (const auto& row : rows) {
        auto* btn = new QPushButton(QString::fromLatin1(row.text));
        // With `this` as receiver, Qt drops the connection when the window is destroyed. The
        // checked flag of clicked is discarded, since the handlers take no argument.
        connect(btn, &QPushButton::clicked, this, row.handler);
        buttons->addWidget(btn);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    // The reply handlers write to this pane, so the tab has to be built before a reply is applied.
    version_display = make_text_pane(10);
    layout->addWidget(version_display, 1);
    return page;
}

void LidarTestTool::get_all_versions()
{
    request(*this, TcpCommand::VERSION_GET_ALL, "Requesting all versions...");
}

void LidarTestTool::get_firmware_version()
{
    request(*this, TcpCommand::VERSION_GET_FIRMWARE, "Requesting firmware version...");
}

void LidarTestTool::get_hardware_version()
{
    request(*this, TcpCommand::VERSION_GET_HARDWARE, "Requesting hardware version...");
}

void LidarTestTool::get_bootloader_version()
{
    request(*this, TcpCommand::VERSION_GET_BOOTLOADER, "Requesting bootloader version...");
}

void LidarTestTool::get_product_info()
{
    request(*this, TcpCommand::PRODUCT_INFO_GET, "Requesting product information...");
}

void LidarTestTool::parse_all_versions(const QByteArray& data)
{
    apply(*this, all_versions_update(data));
}

// `cmd` only selects the name in the page title; the decoding is the same for every code.
void LidarTestTool::parse_single_version(int cmd, const QByteArray& data)
{
    apply(*this, single_version_update(cmd, data));
}

// The MAC comes from the window, not from the reply, and is read when the reply is handled.
void LidarTestTool::parse_product_info(const QByteArray& data)
{
    apply(*this, product_info_update(data, _device_mac));
}
