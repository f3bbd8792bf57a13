#pragma once
// Listens for the device's UDP scan and status frames on a worker thread.

#include "net/socket.h"
#include "scan/scan_records.h"

#include <QString>
#include <QThread>
#include <atomic>

class UdpClient : public QThread {
    Q_OBJECT
public:
    explicit UdpClient(QObject* parent = nullptr);
    ~UdpClient() override;

    bool start_listening(int port);
    void stop_listening();

    int port = 7000;
    std::atomic<bool> is_running{false};

signals:
    void lidar_data_received(const ScanFrame& frame);
    void status_data_received(const StatusReport& report);
    void error_occurred(const QString& message);

protected:
    void run() override;
};
