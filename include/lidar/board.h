#pragma once
/// \file
/// Finding boards and talking to one: the jobs of the window and of lidarctl
/// (versions, network configuration, motor test, scan on/off, a command by
/// hand, firmware upgrade) as blocking calls. Every call has a time limit and
/// throws lidar::Error when it fails; none returns half a result.
///
/// Calls on one Board are serialised; different Boards may be used from
/// different threads. A progress callback runs on the calling thread, between
/// the job's steps; it must not call the same Board (whose call is still
/// running). A callback that throws ends the job, and the exception goes on
/// to the caller.

#include "lidar/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lidar {

/// One board that answered a discovery request.
struct DiscoveredBoard {
    std::string ip;         ///< the board's own address, as it reports it
    std::string source_ip;  ///< where its answer came from
    std::string mac;
    std::string model;
    std::string product_name;
    std::string serial;
    std::string part_number;
    std::string firmware;  ///< "v1.2.0.7"
    std::string status;
    int tcp_port = 0;  ///< command port
    int udp_port = 0;  ///< the board's own UDP port (its stream goes to its configuration's remote_port)
};

struct DiscoverOptions {
    std::string target;   ///< empty: the factory broadcast address
    int target_port = 0;  ///< 0: the factory discovery port
    int local_port = -1;  ///< -1: the factory port; 0: any free port
};

/// Broadcasts discovery requests and collects the answers for `timeout_s`
/// seconds; each board once (by MAC), in order of arrival. Throws
/// Error(unreachable) when the scan cannot run (no socket, no route).
std::vector<DiscoveredBoard> discover(double timeout_s = 2.0, const DiscoverOptions& options = {});

/// Versions and product data (VERSION_GET_ALL, PRODUCT_INFO_GET).
struct BoardInfo {
    std::string firmware, hardware, bootloader, protocol, config, calibration;  ///< "v1.2.0.7"
    std::string product_name, model, serial, part_number;
    int hardware_rev = 0;
};

/// The board's 40-byte network configuration block.
struct NetworkConfig {
    std::string ip, mask, gateway, broadcast, remote_ip, mac;
    int tcp_port = 0, udp_port = 0, remote_port = 0, discovery_port = 0, broadcast_port = 0;
    std::string config_source;  ///< "flash" or "default"
    bool use_flash_config = false;
};

/// What set_config() changes; a field left unset keeps the board's value.
struct ConfigChange {
    std::optional<std::string> ip, mask, gateway, remote_ip, mac;
    std::optional<int> tcp_port, udp_port, remote_port;
    std::optional<bool> use_flash;
};

struct MotorTestStep {
    int step = 0;
    bool passed = false;
};

/// The motor's five-step test. A test the board answered but failed is a
/// result (passed false), not an error.
struct MotorTestResult {
    bool passed = false;
    std::vector<MotorTestStep> steps;
    std::optional<double> speed_hz;  ///< what the speed step measured
    std::string message;             ///< why it failed, empty when it passed
};

/// A reply to a command sent by hand.
struct Reply {
    int code = 0;      ///< the reply's command code
    std::string name;  ///< its name in the communication log
    std::vector<uint8_t> payload;
    std::string decoded;           ///< the text the window's decoder gives, empty if none
    std::vector<std::string> log;  ///< the communication-log lines of the exchange
};

enum class UpgradeVia {
    app,
    bootloader
};

struct UpgradeResult {
    std::string firmware_before, firmware_after;
    std::size_t size = 0;  ///< bytes uploaded
    uint32_t crc32 = 0;
};

/// Called with the upload's progress (0-100, or -1 for a step with no figure)
/// and the step's text, e.g. "upgrading: 45%", "reconnecting…".
using ProgressCallback = std::function<void(int percent, const std::string& text)>;

struct BoardOptions {
    double reply_timeout_s = 2.0;  ///< time limit for each reply
    double job_timeout_s = 120.0;  ///< time limit for a whole call (an upgrade included)
};

class Board {
public:
    /// Connects to the board's command port; throws Error(unreachable) when it
    /// cannot.
    explicit Board(const std::string& host, int port = 6000, const BoardOptions& options = {});
    ~Board();
    Board(Board&&) noexcept;
    Board& operator=(Board&&) noexcept;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::string host() const;
    int port() const;

    BoardInfo info();
    NetworkConfig config();
    /// Reads the block, changes the given fields, writes it, reads it back and
    /// checks it (Error(verify_failed) when the board holds something else);
    /// then stores it in flash and reboots the board when asked. Returns the
    /// block read back.
    NetworkConfig set_config(const ConfigChange& change, bool save = false, bool reboot = false);
    /// With a tolerance (Hz), a speed error at or over it fails the speed step too.
    MotorTestResult motor_test(std::optional<double> tolerance_hz = std::nullopt);
    /// LIDAR_SCAN / LIDAR_STOP: the board starts or stops its scan stream.
    void scan_start();
    void scan_stop();
    /// Sends one command and waits for its reply; Error(nack) for a refusal.
    Reply send(int code, const std::vector<uint8_t>& payload = {});
    /// Replaces the firmware through the running application or the
    /// bootloader, waits for the board to come back and reads its version.
    UpgradeResult upgrade(const std::string& file, UpgradeVia via = UpgradeVia::app,
                          const ProgressCallback& progress = {});

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lidar
