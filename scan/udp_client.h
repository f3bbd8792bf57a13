#pragma once
// Listens for the device's UDP scan and status frames on a worker thread and
// hands each decoded record to the UI thread by a queued signal.

#include "net/socket.h"
#include "scan/scan_codec.h"
#include "scan/scan_records.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>

class UdpClient : public QThread {
    Q_OBJECT
public:
    explicit UdpClient(QObject* parent = nullptr);
    ~UdpClient() override;

    // Binds a fresh socket on all interfaces at `port` and starts the receive
    // loop; reports "UDP listen failed: ..." and returns false on failure.
    bool start_listening(int port);
    // Ends the receive loop (without a report) and closes the socket.
    void stop_listening();

    static double interpolate_angle(double start_angle, int point_index, int total_points)
    {
        return ::interpolate_angle(start_angle, point_index, total_points);
    }

    // The port the socket is bound to (useful after asking for port 0); 0 when idle.
    int bound_port() const;

    int port = 7000;
    std::atomic<bool> is_running{false};
    // Scans emitted since the last start, over both formats. Reset by the UI
    // thread only while no loop runs; advanced only by the loop.
    std::atomic<uint32_t> frame_count{0};

signals:
    void lidar_data_received(const ScanFrame& frame);
    void status_data_received(const StatusReport& report);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    // Waits for a loop that is on its way out, then closes its socket. False
    // when the loop did not end in time (its socket then stays open for it).
    bool finish_loop();

    net::Socket socket;
};
