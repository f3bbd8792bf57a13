#pragma once
// The simulated device set up to stream scans to a port on 127.0.0.1 only.

#include "sim/sim_device.h"

#include <cstdint>

namespace scanfx {

inline sim::SimOptions loopback_stream(uint16_t port, sim::ScanFormat format, double frames_per_second)
{
    sim::SimOptions o;
    o.discovery_enabled = false;
    o.scan_format = format;
    o.scan_target_ip = "127.0.0.1";
    o.scan_target_port = port;
    o.scan_rate = frames_per_second;
    return o;
}

}  // namespace scanfx
