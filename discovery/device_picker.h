#pragma once
// Row 2 of the connection panel: runs discovery scans, lists the devices
// found and makes the chosen one the session's target.

#include "discovery/discovery_records.h"

#include <QVector>
#include <QWidget>

class DeviceDiscovery;
class DeviceSession;
class QComboBox;
class QLabel;
class QPushButton;

class DevicePicker : public QWidget {
    Q_OBJECT
public:
    explicit DevicePicker(DeviceSession& session, QWidget* parent = nullptr);
    ~DevicePicker() override;

    // The scanner, so tests can point it at loopback.
    DeviceDiscovery& discovery() { return *discovery_; }

    void scan_devices();
    void on_device_found(const DeviceInfo& device);
    void use_selected_device();
    void on_scan_complete(int count);

private:
    DeviceSession& session_;
    DeviceDiscovery* discovery_ = nullptr;
    QVector<DeviceInfo> discovered_devices_;
    bool scan_running_ = false;
    QPushButton* scan_devices_btn_ = nullptr;
    QComboBox* device_combo_ = nullptr;
    QPushButton* use_selected_btn_ = nullptr;
    QLabel* scan_status_ = nullptr;
};
