#pragma once
// The device's network configuration as it travels: the 40-byte block the
// tool writes and reads, and the texts of its two address types.

#include "core/factory_defaults.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

constexpr int NET_CONFIG_BLOCK_SIZE = 40;
// The block starts at this offset of a read reply.
constexpr int NET_CONFIG_READ_BLOCK_OFFSET = 4;
// A read reply shorter than this is rejected before anything is decoded.
constexpr int NET_CONFIG_READ_MIN_SIZE = 30;
// A read reply decodes completely from this length on (up to use_flash_config).
constexpr int NET_CONFIG_READ_FULL_SIZE = 42;
// Status replies to a write or a flash operation.
constexpr int NET_CONFIG_STATUS_MIN_SIZE = 3;

// The two ports the block always carries (shown, never set by the user).
constexpr uint16_t NET_CONFIG_DISCOVERY_PORT = FACTORY_DISCOVERY_REPLY_PORT;
constexpr uint16_t NET_CONFIG_BROADCAST_PORT = FACTORY_DISCOVERY_PORT;

using Ipv4 = std::array<uint8_t, 4>;
using MacAddress = std::array<uint8_t, 6>;

struct NetworkConfig {
    Ipv4 local_ip{};
    Ipv4 gateway{};
    Ipv4 subnet{};
    Ipv4 broadcast{};
    Ipv4 remote_ip{};  // where the device sends its scan stream
    MacAddress mac{};
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;         // the device listens here (rarely used)
    uint16_t remote_udp_port = 0;  // where the device sends its scan stream
    uint16_t discovery_port = NET_CONFIG_DISCOVERY_PORT;
    uint16_t broadcast_port = NET_CONFIG_BROADCAST_PORT;
    uint8_t config_source = 0;  // 0: defaults, else from flash
    uint8_t use_flash_config = 0;
    uint8_t save_to_flash = 0;  // written only; a read does not decode it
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
