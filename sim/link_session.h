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
};

}  // namespace sim
