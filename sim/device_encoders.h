#pragma once
// The device side of every wire format: what the simulated board puts on the
// wire. Written independently of the tool's decoders so that a mistake shared
// by both ends cannot hide; the tests pin these against literal byte vectors.

#include "core/factory_defaults.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <vector>

namespace sim {

// ---- checksums -------------------------------------------------------------

// CRC-32/ISO-HDLC (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF).
uint32_t crc32_iso_hdlc(const char* data, size_t len);
inline uint32_t crc32_iso_hdlc(const QByteArray& data)
{
    return crc32_iso_hdlc(data.constData(), size_t(data.size()));
}

// ---- command link payloads -------------------------------------------------

// result byte + u16 error code: the common shape of a status reply.
QByteArray status_reply(uint8_t result, uint16_t error_code);

// One 16-byte version record; the type is written as a u32.
struct VersionRecord {
    uint8_t major = 0, minor = 0, patch = 0, build = 0;
    uint32_t build_date = 0;
    uint32_t build_hash = 0;
    uint32_t type = 0;
};
QByteArray version_record(const VersionRecord& v);

// The six records in the order Firmware, Hardware, Bootloader, Protocol,
// Config, Calibration.
using VersionSet = std::array<VersionRecord, 6>;
QByteArray all_versions_reply(const VersionSet& versions);  // 97 bytes
QByteArray single_version_reply(const VersionRecord& v);    // 17 bytes

struct ProductInfo {
    QByteArray name;         // at most 16 bytes, NUL-padded on the wire
    QByteArray model;        // 16
    QByteArray serial;       // 16
    QByteArray part_number;  // 32
    uint8_t hardware_rev = 0;
};
QByteArray product_info_reply(const ProductInfo& p);  // 82 bytes

// The 40-byte network configuration block.
struct NetConfig {
    std::array<uint8_t, 4> local_ip{{10, 10, 10, 100}};
    std::array<uint8_t, 4> gateway{{10, 10, 10, 1}};
    std::array<uint8_t, 4> subnet{{255, 255, 255, 0}};
    std::array<uint8_t, 4> broadcast{{10, 10, 10, 255}};
    std::array<uint8_t, 4> remote_ip{{10, 10, 10, 6}};
    std::array<uint8_t, 6> mac{{0x00, 0x60, 0x6E, 0x90, 0x51, 0x02}};
    uint16_t tcp_port = FACTORY_COMMAND_PORT;
    uint16_t udp_port = FACTORY_DISCOVERY_PORT;
    uint16_t remote_udp_port = FACTORY_SCAN_PORT;
    uint16_t discovery_port = FACTORY_DISCOVERY_REPLY_PORT;
    uint16_t broadcast_port = FACTORY_DISCOVERY_PORT;
    uint8_t config_source = 0;  // 0 = defaults, 1 = from flash
    uint8_t use_flash_config = 0;
    uint8_t save_to_flash = 0;
    bool operator==(const NetConfig& o) const;
};
constexpr int NET_CONFIG_BLOCK_SIZE = 40;
QByteArray net_config_block(const NetConfig& c);
// Reads a block written by the tool; false when it is shorter than 40 bytes.
bool parse_net_config_block(const QByteArray& block, NetConfig* out);
// Reply to a configuration read: success 1, u16 error, one unused byte, block.
QByteArray net_config_get_reply(const NetConfig& c);
std::string dotted(const std::array<uint8_t, 4>& ip);

// result, state, duty (0.01 %), target (0.1 Hz), actual (0.1 Hz).
QByteArray motor_status_reply(uint8_t result, uint8_t state, uint16_t duty, uint16_t target, uint16_t actual);

// ---- discovery -------------------------------------------------------------

constexpr uint32_t DISCOVERY_MARKER = 0x4C444152u;
constexpr int DISCOVERY_RESPONSE_SIZE = 110;
// True for an 8-byte-or-longer request with the marker and type 1; *sequence
// receives its sequence number.
bool is_discovery_request(const QByteArray& datagram, uint16_t* sequence = nullptr);
struct DiscoveryIdentity {
    QByteArray name, model, serial, part_number;
    std::array<uint8_t, 4> ip{};
    std::array<uint8_t, 6> mac{};
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    std::array<uint8_t, 4> firmware{};
    uint8_t status = 1;
};
QByteArray discovery_response(const DiscoveryIdentity& id, uint16_t sequence);

// ---- scan stream -----------------------------------------------------------

struct ScanSample {
    uint16_t angle_cdeg = 0;  // hundredths of a degree (unified only)
    uint16_t distance_mm = 0;
    uint8_t intensity = 0;
    uint8_t quality = 0;  // unified only
};

constexpr int LEGACY_SCAN_POINTS = 12;
constexpr int LEGACY_SCAN_FRAME_SIZE = 60;
constexpr int LEGACY_POINT_STEP_CDEG = 250;  // the receiver places point i at start + 2.5 deg * i
// 60-byte legacy scan frame; `points` must hold 12 samples.
QByteArray legacy_scan_frame(uint32_t timestamp, uint16_t sequence, uint16_t speed, uint16_t start_cdeg,
                             uint16_t end_cdeg, uint16_t frame_time, const std::vector<ScanSample>& points);
QByteArray legacy_status_frame(uint32_t timestamp, uint16_t sequence, const QByteArray& body);

constexpr uint32_t UNIFIED_MARKER = 0x4C495241u;
constexpr int UNIFIED_HEADER_SIZE = 16;
constexpr int UNIFIED_POINTS = 24;
QByteArray unified_header(uint8_t vendor_id, uint8_t frame_type, uint16_t sequence, uint16_t data_length,
                          uint32_t timestamp);
QByteArray unified_scan_frame(uint8_t vendor_id, uint16_t sequence, uint32_t timestamp, uint16_t speed,
                              uint16_t start_cdeg, uint16_t end_cdeg, const std::vector<ScanSample>& points);
struct UnifiedStatus {
    uint8_t device_status = 1;
    uint8_t error_code = 0;
    uint16_t motor_speed = 0;
    uint16_t temperature_ddeg = 0;  // tenths of a degree
    uint16_t voltage = 0;
    uint32_t uptime = 0;
    uint32_t total_scans = 0;
    uint32_t total_points = 0;
};
QByteArray unified_status_frame(uint8_t vendor_id, uint16_t sequence, uint32_t timestamp, const UnifiedStatus& s);

// ---- bootloader ------------------------------------------------------------

constexpr uint32_t BOOT_HEADER = 0x4C4B4952u;  // 52 49 4B 4C
constexpr int BOOT_HEADER_SIZE = 8;
QByteArray boot_frame(uint8_t cmd, const QByteArray& payload);

}  // namespace sim
