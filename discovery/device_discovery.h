#pragma once
// One broadcast discovery scan per start, on its own thread.

#include "discovery/discovery_records.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <string>

class DeviceDiscovery : public QThread {
    Q_OBJECT
public:
    // Idle before the first scan; a scan runs (Scanning) and ends found
    // (Finished, possibly with no device) or not (Failed: the socket could
    // not be set up or a send failed).
    enum class State {
        Idle,
        Scanning,
        Finished,
        Failed
    };
    Q_ENUM(State)

    explicit DeviceDiscovery(QObject* parent = nullptr);
    State state() const { return state_.load(); }
    ~DeviceDiscovery() override;

    // Fixed settings of the scanner.
    int discovery_port = 8082;  // local port, requests go out from it
    double timeout = 3.0;       // seconds; taken from timings().discovery_timeout_s at construction

    // Where requests go. Tests point it at loopback; the default is the
    // factory subnet's broadcast address.
    std::string target_address = "10.10.10.255";
    int target_port = 5000;
    // The local address the scan binds to; empty: every local interface.
    std::string bind_address;

    // At most this many devices are reported per scan; later answers are
    // counted out once with `device_limit_reached`.
    int max_devices = 256;

    // Receives every trace line of a scan (without the line end), on the
    // scan's thread. Standard output, flushed per line, unless replaced.
    std::function<void(const QString& line)> trace_sink;

signals:
    // From the scan's thread; queued to receivers on other threads.
    void state_changed(DeviceDiscovery::State state);
    void device_found(const DeviceInfo& device);
    void scan_complete(int count);
    void device_limit_reached(int limit);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    void trace(const QString& line) const;
    void set_state(State state);

    std::atomic<State> state_{State::Idle};
};
