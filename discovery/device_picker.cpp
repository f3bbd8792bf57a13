// Device picker: row 2 of the connection panel. Runs discovery scans, lists
// the devices found and turns the chosen one into the command link's target.

#include "discovery/device_picker.h"

#include "discovery/device_discovery.h"
#include "discovery/discovery_codec.h"
#include "session/device_session.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWidget>
#include <algorithm>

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

DevicePicker::DevicePicker(DeviceSession& session, QWidget* parent) : QWidget(parent), session_(session)
{
    discovery_ = new DeviceDiscovery(this);
    connect(discovery_, &DeviceDiscovery::device_found, this, &DevicePicker::on_device_found);
    connect(discovery_, &DeviceDiscovery::scan_complete, this, &DevicePicker::on_scan_complete);
    connect(discovery_, &DeviceDiscovery::error_occurred, &session_, &DeviceSession::report_error);
    connect(discovery_, &DeviceDiscovery::device_limit_reached, this, [this](int limit) {
        session_.log_info(QStringLiteral("[!] Device limit reached: only the first %1 devices are listed").arg(limit));
    });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    scan_devices_btn_ = new QPushButton(QStringLiteral("Scan Devices"));
    scan_devices_btn_->setObjectName(QStringLiteral("scan_devices_btn"));
    scan_devices_btn_->setStyleSheet(QStringLiteral("background-color: #4CAF50; color: white;"));
    connect(scan_devices_btn_, &QPushButton::clicked, this, &DevicePicker::scan_devices);
    layout->addWidget(scan_devices_btn_);

    device_combo_ = new PlaceholderComboBox;
    device_combo_->setObjectName(QStringLiteral("device_combo"));
    device_combo_->setMinimumWidth(400);
    device_combo_->setPlaceholderText(QStringLiteral("No devices found — click Scan"));
    layout->addWidget(device_combo_);

    use_selected_btn_ = new QPushButton(QStringLiteral("Use Selected → Connect"));
    use_selected_btn_->setObjectName(QStringLiteral("use_selected_btn"));
    use_selected_btn_->setStyleSheet(QStringLiteral("background-color: #2196F3; color: white;"));
    connect(use_selected_btn_, &QPushButton::clicked, this, &DevicePicker::use_selected_device);
    layout->addWidget(use_selected_btn_);

    scan_status_ = new QLabel;
    scan_status_->setObjectName(QStringLiteral("scan_status"));
    scan_status_->setTextFormat(Qt::PlainText);
    layout->addWidget(scan_status_);
    layout->addStretch();
}

DevicePicker::~DevicePicker()
{
    discovery_->wait();
}

void DevicePicker::scan_devices()
{
    // One scan at a time: a click while one runs would empty the list of
    // devices that the running scan will never report again.
    if (scan_running_)
        return;
    discovery_->wait();  // the last scan has reported; its thread is ending
    session_.log_info(QStringLiteral("Scanning for LiDAR devices..."));
    session_.log_info(QStringLiteral("Broadcasting discovery request on port ") +
                      QString::number(discovery_->discovery_port) + QStringLiteral("..."));
    discovered_devices_.clear();
    device_combo_->clear();
    scan_status_->setText(QStringLiteral("Scanning..."));
    scan_devices_btn_->setEnabled(false);
    scan_running_ = true;
    discovery_->start();
}

void DevicePicker::on_device_found(const DeviceInfo& device)
{
    discovered_devices_.append(device);
    for (const QString& line : device_found_log_lines(device))
        session_.log_info(line);
    device_combo_->addItem(device_combo_text(device));
    if (discovered_devices_.size() == 1)
        device_combo_->setCurrentIndex(0);
}

void DevicePicker::use_selected_device()
{
    const int index = device_combo_->currentIndex();
    if (index < 0 || index >= discovered_devices_.size()) {
        session_.dialogs().warning(this, QStringLiteral("No Device"),
                                   QStringLiteral("Please scan and select a device first."));
        return;
    }
    const DeviceInfo device = discovered_devices_.at(index);
    // Connect to the address the answer came from; the reported one may be
    // unreachable from here (a device still on its factory address).
    DeviceTarget target = session_.target();
    target.host = device.source_ip.isEmpty() ? device.ip : device.source_ip;
    // A port of 0 becomes 1, the lowest the port field takes: the field and
    // the connection name the same port.
    target.command_port = std::max(1, int(device.tcp_port));
    target.mac = device.mac;
    session_.set_target(target);
    session_.log_info(QStringLiteral("Selected: ") + device.ip + QStringLiteral(" MAC=") + device.mac);
    if (!session_.is_connected() && !session_.is_connecting())
        session_.connect_to(target.host, target.command_port);
}

void DevicePicker::on_scan_complete(int count)
{
    scan_running_ = false;
    scan_devices_btn_->setEnabled(true);
    if (count < 0) {
        session_.log_error(QStringLiteral("[X] Scan failed - check network connection"));
        scan_status_->setText(QStringLiteral("Scan error"));
    } else if (count == 0) {
        session_.log_info(QStringLiteral("[i] No devices found"));
        scan_status_->setText(QStringLiteral("No devices found"));
        session_.log_info(QStringLiteral("  Tip: Check if device is powered on and connected to network"));
    } else {
        const QString found = QStringLiteral("Found ") + QString::number(count) + QStringLiteral(" device(s)");
        scan_status_->setText(found);
        session_.log_info(QStringLiteral("[OK] Scan complete - found ") + QString::number(count) +
                          QStringLiteral(" device(s)"));
        session_.log_info(QStringLiteral("  → Select a device and click 'Use Selected → Connect'"));
    }
}
