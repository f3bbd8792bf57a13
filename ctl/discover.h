#pragma once
// One discovery exchange from lidarctl (`discover`, `station --discover`), on
// the window's own scanner: requests broadcast to the target, answers taken
// for the time limit, each board once (by MAC). The scan runs on the
// scanner's thread; the outcome comes back on the caller's event loop, so
// nothing here blocks.

#include "core/timings.h"
#include "discovery/discovery_records.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>

struct DiscoverySettings {
    QString target_address;  // empty: the scanner's factory broadcast address
    int target_port = 0;     // 0: the scanner's factory port
    QString bind_address;    // empty: every local interface
    int local_port = -1;     // -1: the scanner's factory port; 0: any free port
    double timeout_s = timings().discovery_timeout_s;
    // Answer as soon as this many boards answered (0: wait out the time).
    int count = 0;
    // Where the scanner's trace lines go; none: dropped.
    std::function<void(const QString& line)> trace;
};

// Runs one scan and calls `done` once with the boards found in order of
// arrival, or with an empty list and the scan's error ("Scan error: …").
// Nothing is called once `context` is gone (the scan is still waited for).
void discover_boards(const DiscoverySettings& settings, QObject* context,
                     std::function<void(const QVector<DeviceInfo>& boards, const QString& error)> done);

// One board as lidarctl prints it: ip, mac, model, product_name, serial,
// part_number, firmware, status, tcp_port, udp_port, source_ip.
QJsonObject discovered_board_json(const DeviceInfo& d);
