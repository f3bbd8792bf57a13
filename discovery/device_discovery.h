#pragma once
// One broadcast discovery scan per start, on its own thread.

#include "discovery/discovery_records.h"

#include <QString>
#include <QThread>
#include <string>

class DeviceDiscovery : public QThread {
    Q_OBJECT
public:
    explicit DeviceDiscovery(QObject* parent = nullptr);
    ~DeviceDiscovery() override;

    // Fixed settings of the scanner.
    int discovery_port = 8082;  // local port, requests go out from it
    double timeout = 3.0;       // seconds

    // Where requests go. Tests point it at loopback; the default is the
    // factory subnet's broadcast address.
    std::string target_address = "10.10.10.255";
    int target_port = 5000;

signals:
    void device_found(const DeviceInfo& device);
    void scan_complete(int count);
    void error_occurred(const QString& message);

protected:
    void run() override;
};
