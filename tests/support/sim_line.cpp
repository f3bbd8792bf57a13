/*
 * Keeps one set of options per simulated board and builds a device from it only when needed. The
 * options and device lists run in parallel by index, and an empty device slot means nothing has
 * been built for that board yet. Starting the line restarts each board in turn, so edited options
 * take effect only when a device is next built.
 */
#include "support/sim_line.h"

#include "sim/device_model.h"
#include "support/free_ports.h"

#include <algorithm>
#include <cstdio>

SimLine::SimLine(int boards, uint16_t scan_port) : discovery_port_(free_udp_port())
{
    boards = std::clamp(boards, 1, MAX_BOARDS);
    for (int i = 0; i < boards; ++i) {
        sim::SimOptions o;
        o.bind_address = "127.0.0." + std::to_string(2 + i);
        o.command_port = 0;
        o.discovery_port = discovery_port_;
        o.discovery_shared = true;
        // The last byte is i + 1, so board 9 gets a MAC ending in 0A and a serial ending in 010;
        // 128 boards still fit in one byte.
        o.mac = std::array<uint8_t, 6>{{0x02, 0x4C, 0x49, 0x44, 0x00, uint8_t(i + 1)}};
        char serial[17];
        std::snprintf(serial, sizeof serial, "KRL2612150%03d", i + 1);
        o.serial = serial;
        o.scan_target_ip = "127.0.0.1";
        o.scan_target_port = scan_port;
        options_.push_back(o);
    }
    devices_.resize(options_.size());
}

SimLine::~SimLine()
{
    stop();
}

sim::SimOptions& SimLine::options(int i)
{
    return options_.at(size_t(i));
}

bool SimLine::start(std::string* error)
{
    for (int i = 0; i < size(); ++i) {
        if (!restart(i, error)) {
            stop();
            return false;
        }
    }
    return true;
}

void SimLine::stop()
{
    // Stopped devices stay in their slots, so a later restart can still ask them for their port.
    for (auto& d : devices_) {
        if (d)
            d->stop();
    }
}

bool SimLine::restart(int i, std::string* error)
{
    std::unique_ptr<sim::SimDevice>& slot = devices_.at(size_t(i));
    // A copy, so the port filled in below is not written back to the stored options.
    sim::SimOptions o = options(i);
    if (slot) {
        // The same port again, so that what a test learned of the board holds.
        if (o.command_port == 0)
            o.command_port = slot->command_port();
        slot->stop();
    }
    // The new device is built before the assignment destroys the old one, and references from
    // device(i) end here.
    slot = std::make_unique<sim::SimDevice>(o);
    std::string err;
    if (!slot->start(&err)) {
        if (error)
            *error = "board " + std::to_string(i) + " at " + o.bind_address + ": " + err;
        return false;
    }
    return true;
}

SimLine::Board SimLine::board(int i) const
{
    const sim::SimOptions& o = options_.at(size_t(i));
    Board b;
    b.host = o.bind_address;
    // Port 0 means no device has been built for this board.
    b.command_port = devices_.at(size_t(i)) ? devices_[size_t(i)]->command_port() : 0;
    b.discovery_port = discovery_port_;
    b.mac = sim::mac_text(sim::factory_config(o).mac);
    b.serial = sim::board_serial(o).toStdString();
    return b;
}

sim::SimDevice& SimLine::device(int i)
{
    std::unique_ptr<sim::SimDevice>& slot = devices_.at(size_t(i));
    if (!slot)
        slot = std::make_unique<sim::SimDevice>(options(i));  // not started: its model and options only
    return *slot;
}

void SimLine::set_streaming(bool on)
{
    for (auto& d : devices_) {
        if (d)
            d->set_streaming(on);
    }
}
