#pragma once
// The simulated board's state without any sockets: versions and product data,
// the network configuration with its flash copy, the motor, the upgrade state
// and the scan stream's switches. The command handlers read and change it; the
// protocol servers only move bytes.
//
// Every field is guarded by `m`; the handlers run with it held (see
// dispatch_command), everyone else takes it for each look.

#include "sim/device_encoders.h"
#include "sim/sim_options.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace sim {

using Clock = std::chrono::steady_clock;

constexpr uint16_t MOTOR_INTERNAL = 100;  // 10.0 Hz when no speed is commanded
constexpr int UPGRADE_PACKET_SIZE = 256;

// One upload in progress, on either upgrade path.
struct Upload {
    bool active = false;
    uint32_t size = 0;
    uint16_t packet_size = 0;
    uint16_t packets = 0;
    uint32_t crc = 0;
    uint16_t next = 0;
    QByteArray data;
};

// Reads a START payload: exactly 12 bytes, a size from 1 to `max_size`,
// 256-byte packets and the packet count that the size gives. False (and
// *out with the fields read so far) for anything else.
bool parse_upload_start(const QByteArray& payload, uint32_t max_size, Upload* out);

// The tool fills the unused tail of the last chunk with one byte value:
// 0xFF over the command link, 0x00 to the bootloader. Anything else there is
// refused, so a tool that pads wrongly cannot pass unseen.
bool tail_padded(const Upload& u, uint16_t index, const QByteArray& chunk, char fill);

// Checks a finished upload: OTA_ERR_NONE, OTA_ERR_VERIFICATION (packets
// missing) or OTA_ERR_INVALID_CRC. *image receives the image without the
// padding of the last chunk.
uint16_t check_upload(const Upload& u, QByteArray* image);

// What a motor status reply carries.
struct MotorReading {
    uint8_t state = 0;    // 1 = running
    uint16_t duty = 0;    // 0.01 %
    uint16_t target = 0;  // 0.1 Hz
    uint16_t actual = 0;  // 0.1 Hz
};

// The motor: a first-order approach to its target speed. Without a commanded
// speed it turns at its internal 10 Hz: a stop request (speed 0) ends the
// commanded speed and the motor returns to 10 Hz, as the board does, so its
// status keeps reporting state 1 (running) with target 10.0 Hz. A motor held
// at a fixed speed (the hold switch) stays at that speed whatever it is told.
class Motor {
public:
    Motor(double time_constant_s, double hold_hz);
    void reset(Clock::time_point now);
    // 0.1 Hz units; 0 hands the motor back to its internal speed.
    void command(uint16_t target, Clock::time_point now);
    double speed_hz(Clock::time_point now);
    MotorReading reading(Clock::time_point now);

private:
    void advance(Clock::time_point now);
    double tau_;
    double hold_hz_;  // > 0: the motor is stuck at this speed
    uint16_t command_ = 0;
    double hz_ = 10.0;
    Clock::time_point at_;
};

// Where the command port listens after a boot. A device bound to a loopback
// address stays on it whatever address its configuration names, so that a
// simulator on 127.0.0.1 never starts listening on, or answering from, a
// real network; a wildcard bind stays a wildcard; a device bound to one
// address of its own moves to the configured address.
std::string boot_listen_address(const std::string& bind_address, const std::array<uint8_t, 4>& configured_ip);
bool is_loopback_address(const std::string& ip);

// Strict readers for the identity options: four dotted decimal numbers of
// 0-255; six two-digit hex pairs joined by ":" (either case).
bool parse_ipv4(const std::string& text, std::array<uint8_t, 4>* out);
bool parse_mac(const std::string& text, std::array<uint8_t, 6>* out);
std::string mac_text(const std::array<uint8_t, 6>& mac);  // 00:60:6E:90:51:02
// Empty when the identity options can be used, else what is wrong with them.
std::string identity_error(const SimOptions& options);

// The board's factory network configuration: the defaults with the options'
// MAC and local IP (SimOptions::ip). It is what the board has after a power
// cycle with empty flash and after NET_CONFIG_FACTORY_RESET.
NetConfig factory_config(const SimOptions& options);
// The internal code (serial number) the board reports.
QByteArray board_serial(const SimOptions& options);

class DeviceModel {
public:
    explicit DeviceModel(const SimOptions& options);

    const SimOptions& options() const { return opt_; }
    NetConfig factory_config() const { return sim::factory_config(opt_); }
    const SimFaults& faults() const { return opt_.faults; }

    // The clock every timed part of the model reads; tests may set their own.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    Clock::time_point now() const { return clock(); }
    uint32_t uptime_ms() const;

    // A software restart (RESET_DEVICE, the restart after an upgrade): the
    // motor and the upgrade state start afresh. The network chip is not
    // reset by software, so the configuration in force stays as it was, and
    // what was written to RAM stays there, still waiting for a power cycle.
    // Call with `m` held.
    void boot_application();
    // Power off and on: what was only written to RAM is lost; the device
    // comes up with its flash copy when there is one, else with the factory
    // defaults, and that configuration comes into force. Then as
    // boot_application(). Call with `m` held.
    void power_up();
    // An upgrade verified: the image is installed and the firmware version
    // moves on (build + 1, build hash = the image's CRC-32). Call with `m` held.
    void install(const QByteArray& image);

    mutable std::mutex m;
    Clock::time_point power_on;
    VersionSet versions;
    ProductInfo product;
    NetConfig ram;     // what a read returns; the factory configuration at first
    NetConfig active;  // in force since the last power-up
    std::optional<NetConfig> flash;
    Motor motor;
    uint8_t ota_state = OTA_IDLE;
    uint16_t ota_error = OTA_ERR_NONE;
    Upload app;   // application upgrade over the command link
    Upload boot;  // upload to the bootloader
    QByteArray installed;
    double scan_rate = 120.0;
    uint16_t tx_sequence = 0;
    // Read by the scan thread without the lock.
    std::atomic<bool> streaming{false};

private:
    const SimOptions& opt_;
};

VersionSet factory_versions();
ProductInfo factory_product();

}  // namespace sim
