#pragma once
// The device's network configuration: the 40-byte block the tool writes and
// reads, the check of the hand-typed fields that make a write, and every text
// the Network Config tab writes for a read or a status reply. No widgets: the
// tab applies the outcomes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr int NET_CONFIG_BLOCK_SIZE = 40;
// The block starts at this offset of a read reply.
constexpr int NET_CONFIG_READ_BLOCK_OFFSET = 4;
// A read reply shorter than this is rejected before anything is decoded.
constexpr int NET_CONFIG_READ_MIN_SIZE = 30;
// A read reply decodes completely from this length on (up to use_flash_config).
constexpr int NET_CONFIG_READ_FULL_SIZE = 42;
// Status replies to a write or a flash operation.
constexpr int NET_CONFIG_STATUS_MIN_SIZE = 3;

constexpr uint16_t NET_CONFIG_DISCOVERY_PORT = 8082;
constexpr uint16_t NET_CONFIG_BROADCAST_PORT = 5000;

using Ipv4 = std::array<uint8_t, 4>;
using MacAddress = std::array<uint8_t, 6>;

struct NetworkConfig {
    Ipv4 local_ip{};
    Ipv4 gateway{};
    Ipv4 subnet{};
    Ipv4 broadcast{};
    Ipv4 remote_ip{};       // where the device sends its scan stream
    MacAddress mac{};
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;  // the device listens here (rarely used)
    uint16_t remote_udp_port = 0;  // where the device sends its scan stream
    uint16_t discovery_port = NET_CONFIG_DISCOVERY_PORT;
    uint16_t broadcast_port = NET_CONFIG_BROADCAST_PORT;
    uint8_t config_source = 0;     // 0: defaults, else from flash
    uint8_t use_flash_config = 0;
    uint8_t save_to_flash = 0;     // written only; a read does not decode it
};

// (ip AND mask) OR (NOT mask), byte by byte.
Ipv4 broadcast_address(const Ipv4& ip, const Ipv4& mask);

QString ipv4_text(const Ipv4& ip);
QString mac_text(const MacAddress& mac);

// The 40 bytes in wire order; the reserved last byte is 0.
QByteArray encode_network_config_block(const NetworkConfig& c);
// Decodes a block that starts at `offset` of `data`, up to and including
// use_flash_config (38 bytes); save_to_flash and the reserved byte are not
// read. Throws DecodeError when the data ends before that.
NetworkConfig decode_network_config_block(const QByteArray& data, int offset);

// ---- writing -----------------------------------------------------------------

// The tab's fields as the user left them.
struct NetworkConfigForm {
    QString local_ip;
    QString gateway;
    QString subnet;
    QString remote_ip;
    QString mac;
    int tcp_port = 0;
    int udp_port = 0;
    int remote_udp_port = 0;
    bool use_flash = false;
    bool save_to_flash = false;
};

// What a click on "Set Config" does: the lines to log, then either the block
// to send or the reason the block could not be built. Texts that are not
// numbers or addresses too short for the broadcast fail before any line;
// wrong part counts and values outside 0-255 fail after the ten lines.
struct NetworkConfigWrite {
    QStringList log_lines;  // empty or the ten "Setting network configuration..." lines
    QByteArray block;       // the 40 bytes to send; empty when `error` is set
    QString error;          // why the block could not be built
    bool ok() const { return error.isEmpty(); }
};
NetworkConfigWrite plan_network_config_write(const NetworkConfigForm& form);

// ---- replies -----------------------------------------------------------------

struct LogEntry {
    enum Level { Info, Error };
    Level level = Info;
    QString text;
    bool operator==(const LogEntry& o) const { return level == o.level && text == o.text; }
};

// A reply to NET_CONFIG_GET: the lines to log in order, text to add below the
// pane, and the configuration when the read is complete and successful. A
// reply of 30-41 bytes with success 1 ends in `decode_error`, which the tab
// raises so the dispatcher reports it.
struct NetworkConfigRead {
    QVector<LogEntry> log;
    QString append_text;
    std::optional<NetworkConfig> config;
    std::string decode_error;
};
NetworkConfigRead network_config_read(const QByteArray& data);

// The nine lines logged for a successful read.
QStringList network_config_log_lines(const NetworkConfig& c);
// The pane's text for a successful read.
QString network_config_pane_text(const NetworkConfig& c);

// A reply to NET_CONFIG_SET or to one of the four flash operations.
struct NetworkConfigStatus {
    QVector<LogEntry> log;
    QString append_text;
    bool read_again = false;  // the change succeeded and the configuration is read again
};
NetworkConfigStatus network_config_set_status(const QByteArray& data);
// `cmd` is one of NET_CONFIG_CLEAR_FLASH, _RELOAD_FLASH, _SAVE_FLASH, _FACTORY_RESET.
NetworkConfigStatus network_config_flash_status(int cmd, const QByteArray& data);

// "Save to Flash", "Reload from Flash", "Clear Flash", "Factory Reset"; empty otherwise.
QString flash_operation_name(int cmd);
