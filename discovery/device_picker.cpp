// Device picker: row 2 of the connection panel. Runs discovery scans, lists
// the devices found and turns the chosen one into the command link's target.

#include "app/lidar_test_tool.h"
#include "discovery/device_discovery.h"
#include "discovery/discovery_codec.h"
#include "link/tcp_client.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWidget>

namespace {

// Under the Fusion style Qt 5.15 paints a combo box's placeholder in a colour
// that is not there (the style's palette has none), so the hint never shows.
// This one paints it, greyed, whenever no item is current.
class PlaceholderComboBox : public QComboBox {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        if (currentIndex() < 0 && !placeholderText().isEmpty()) {
            QColor hint = opt.palette.placeholderText().color();
            if (!hint.isValid() || hint.alpha() == 0) {
                hint = opt.palette.buttonText().color();
                hint.setAlpha(128);
            }
            opt.palette.setColor(QPalette::ButtonText, hint);
            opt.currentText = placeholderText();
        }
        painter.drawComplexControl(QStyle::CC_ComboBox, opt);
        painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    }
};

}  // namespace

QWidget* LidarTestTool::create_device_picker_row()
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    scan_devices_btn = new QPushButton(QStringLiteral("Scan Devices"));
    scan_devices_btn->setStyleSheet(QStringLiteral("background-color: #4CAF50; color: white;"));
    connect(scan_devices_btn, &QPushButton::clicked, this, &LidarTestTool::scan_devices);
    layout->addWidget(scan_devices_btn);

    device_combo = new PlaceholderComboBox;
    device_combo->setMinimumWidth(400);
    device_combo->setPlaceholderText(QStringLiteral("No devices found — click Scan"));
    layout->addWidget(device_combo);

    use_selected_btn = new QPushButton(QStringLiteral("Use Selected → Connect"));
    use_selected_btn->setStyleSheet(QStringLiteral("background-color: #2196F3; color: white;"));
    connect(use_selected_btn, &QPushButton::clicked, this, &LidarTestTool::use_selected_device);
    layout->addWidget(use_selected_btn);

    scan_status = new QLabel;
    scan_status->setTextFormat(Qt::PlainText);
    layout->addWidget(scan_status);
    layout->addStretch();
    return row;
}

void LidarTestTool::scan_devices()
{
    log_info(QStringLiteral("Scanning for LiDAR devices..."));
    log_info(QStringLiteral("Broadcasting discovery request on port ") + QString::number(discovery->discovery_port) +
             QStringLiteral("..."));
    discovered_devices.clear();
    device_combo->clear();
    scan_status->setText(QStringLiteral("Scanning..."));
    // A scan still running goes on; start() does nothing then.
    discovery->start();
}

void LidarTestTool::on_device_found(const DeviceInfo& device)
{
    discovered_devices.append(device);
    for (const QString& line : device_found_log_lines(device))
        log_info(line);
    device_combo->addItem(device_combo_text(device));
    if (discovered_devices.size() == 1)
        device_combo->setCurrentIndex(0);
}

void LidarTestTool::use_selected_device()
{
    const int index = device_combo->currentIndex();
    if (index < 0 || index >= discovered_devices.size()) {
        dialogs().warning(this, QStringLiteral("No Device"), QStringLiteral("Please scan and select a device first."));
        return;
    }
    const DeviceInfo device = discovered_devices.at(index);
    // Connect to the address the answer came from; the reported one may be
    // unreachable from here (a device still on its factory address).
    host_input->setText(device.source_ip.isEmpty() ? device.ip : device.source_ip);
    port_input->setValue(device.tcp_port);
    _device_mac = device.mac;
    log_info(QStringLiteral("Selected: ") + device.ip + QStringLiteral(" MAC=") + device.mac);
    if (!tcp_client->is_running)
        toggle_connection();
}

void LidarTestTool::on_scan_complete(int count)
{
    if (count < 0) {
        log_error(QStringLiteral("[X] Scan failed - check network connection"));
        scan_status->setText(QStringLiteral("Scan error"));
    } else if (count == 0) {
        log_info(QStringLiteral("[i] No devices found"));
        scan_status->setText(QStringLiteral("No devices found"));
        log_info(QStringLiteral("  Tip: Check if device is powered on and connected to network"));
    } else {
        const QString found = QStringLiteral("Found ") + QString::number(count) + QStringLiteral(" device(s)");
        scan_status->setText(found);
        log_info(QStringLiteral("[OK] Scan complete - found ") + QString::number(count) + QStringLiteral(" device(s)"));
        log_info(QStringLiteral("  → Select a device and click 'Use Selected → Connect'"));
    }
}
