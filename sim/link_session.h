#pragma once
// One connection to the device's command port, in the protocol of the mode
// the device is in: the command link or the bootloader.

#include "sim/handlers.h"

#include <cstddef>

namespace sim {

class LinkSession {
public:
    virtual ~LinkSession() = default;
    // Takes the bytes that arrived and answers every complete frame among
    // them. Anything but After::None ends the session's turn: the connection
    // is dropped or the device restarts.
    virtual After feed(const char* data, size_t size) = 0;
    // Called between reads: sends what the device sends of its own accord
    // when it is due.
    virtual After tick() { return After::None; }
    // How long until tick() has something to do, in milliseconds; -1: never.
    virtual int next_tick_ms() const { return -1; }
};

}  // namespace sim
