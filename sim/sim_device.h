#pragma once
// A simulated LiDAR board: the command link (TCP), the scan stream (UDP),
// discovery (UDP) and the bootloader (TCP), with switches that inject faults.
//
// Used in-process by tests and benchmarks (bound to 127.0.0.1 on ephemeral
// ports by default) and by the `lidar-sim` program.
//
//   SimOptions o;                      // 127.0.0.1, ephemeral ports
//   o.scan_target_port = my_udp_port;  // where the scan stream goes
//   SimDevice dev(o);
//   dev.start();
//   connect to 127.0.0.1:dev.command_port() ...
//   dev.wait_for_received(TcpCommand::VERSION_GET_ALL, 1, 2000);
//   dev.stop();                        // joins every thread within ~100 ms
//
// Threads: one that listens on the command link / bootloader port and one for
// the connection it serves (one at a time, as on the board: a newcomer is
// closed unless options.takeover lets it replace the link in use), one for
// discovery, one for the scan stream. All of them are plain std::threads
// owned by the object.
//
// Inside: the device model (device_model.h), the command handlers chosen by
// code (handlers.h), the fault writer (fault_writer.h) and one server per
// protocol (link_host.h with command_session.h and bootloader_session.h,
// discovery_server.h, scan_server.h), sharing a SimRuntime (sim_runtime.h).

#include "net/socket.h"
#include "sim/device_encoders.h"
#include "sim/sim_options.h"

#include <QByteArray>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class SimDevice {
public:
    explicit SimDevice(SimOptions options = SimOptions());
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Binds the command port and the discovery port and starts the threads.
    // False (with a readable *error) when a port cannot be bound.
    bool start(std::string* error = nullptr);
    // Ends every thread and closes every socket; returns within ~100 ms.
    void stop();
    bool running() const { return running_.load(); }

    // The port the command link (or the bootloader) listens on now. It changes
    // only when a power cycle brings a configuration with another TCP port
    // into force; a RESET_DEVICE keeps it.
    uint16_t command_port() const;
    uint16_t discovery_port() const;
    SimMode mode() const;
    // The address the command port listens on now: the bind address, except
    // that a device bound to one non-loopback address of its own follows the
    // configured local IP at each boot (a loopback or wildcard bind never
    // moves).
    std::string listen_address() const;
    // Turns the power off and on: the configuration only written to RAM is
    // lost, and the device boots with its flash copy, or with the factory
    // defaults when flash is empty. Also brings back a device whose
    // bootloader never came up. Returns at once; watch mode().
    void power_cycle();
    // Waits until the device listens in `mode`; false on time-out.
    bool wait_for_mode(SimMode mode, int timeout_ms) const;

    // What arrived, in order (command link and bootloader): the newest
    // frames within options.record_frames and record_bytes, none by default.
    std::vector<SimReceived> received() const;
    // Payload bytes that record holds now.
    size_t recorded_bytes() const;
    // How many frames arrived (every frame counts, kept or not).
    size_t received_count(int cmd = -1) const;
    // Waits until at least `count` frames with code `cmd` (-1: any) arrived.
    bool wait_for_received(int cmd, size_t count, int timeout_ms) const;
    void clear_received();

    // Counters.
    uint64_t scan_frames_sent() const;
    uint64_t status_frames_sent() const;
    uint64_t malformed_sent() const;
    uint64_t discovery_replies_sent() const;
    uint64_t discovery_requests_ignored() const;  // over the answer limits
    uint64_t get_data_ignored() const;            // GET_DATA over its answer limit
    uint64_t connections_accepted() const;
    uint64_t connections_refused() const;
    uint64_t reply_frames_sent() const;

    // The model.
    std::array<uint8_t, 4> firmware_version() const;
    NetConfig config() const;         // the configuration a read returns
    NetConfig active_config() const;  // the configuration in force since the last power-up
    bool has_flash_config() const;
    QByteArray installed_image() const;  // the image of the last verified upgrade
    uint8_t ota_state() const;
    bool streaming() const;
    void set_streaming(bool on);
    void set_scan_rate(double frames_per_second);
    // Where the scan stream goes now.
    net::Endpoint scan_target() const;

    const SimOptions& options() const { return opt_; }

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    SimOptions opt_;
    std::atomic<bool> running_{false};
};

}  // namespace sim
