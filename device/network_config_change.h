#pragma once
// A change to a board's network configuration made from the command line:
// which fields to type over the block the board holds, whether the result
// looks like it would cut the board off its network, and which fields two
// blocks disagree on (the read-back check).

#include "device/network_config_block.h"
#include "device/network_config_plan.h"

#include <QString>
#include <QStringList>
#include <optional>

// What to change; a field left empty (or unset) keeps the board's value.
struct NetworkConfigChange {
    QString ip;
    QString mask;
    QString gateway;
    QString remote_ip;
    QString mac;
    std::optional<int> tcp_port;
    std::optional<int> udp_port;
    std::optional<int> remote_port;
    std::optional<bool> use_flash;
    bool save = false;    // store the block in flash after a checked write
    bool reboot = false;  // then reboot the board
    bool force = false;   // write even what implausible_network_change refuses

    bool changes_fields() const;
};

// The Network Config tab's fields for a write: the board's block `base` with
// the given fields of `change` typed over it.
NetworkConfigForm network_config_form(const NetworkConfig& base, const NetworkConfigChange& change);

// Why the changed fields of `after` (the block about to be written over
// `before`) would most likely cut the board off its network: a mask that is
// not contiguous, a board address that is its subnet's network or broadcast
// address, a gateway outside the subnet, a remote address of 0.0.0.0 or a
// broadcast, a port of 0. Names the field; empty when nothing is amiss.
// Fields left as they were are not judged.
QString implausible_network_change(const NetworkConfig& before, const NetworkConfig& after);

// The fields a write sets and a read gives back that differ between `a` and
// `b`, by their lidarctl names (ip, mask, gateway, broadcast, remote_ip, mac,
// tcp_port, udp_port, remote_port, use_flash_config). A non-zero flag is "on"
// whatever its value.
QStringList differing_network_fields(const NetworkConfig& a, const NetworkConfig& b);
