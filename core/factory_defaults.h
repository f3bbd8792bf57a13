#pragma once
// The factory defaults of the board and the tool, stated once: the address the
// tool connects to and the ports of its protocols. Every start of the tool
// shows these; nothing changes them.

#include <cstdint>

// The board's command link (and its bootloader, on the same address and port).
constexpr const char* FACTORY_DEVICE_IP = "10.10.10.100";
constexpr uint16_t FACTORY_TCP_PORT = 6000;
// Where the board sends its scan stream; the tool listens on it.
constexpr uint16_t FACTORY_SCAN_PORT = 7000;
// The board's own UDP port: discovery requests are broadcast to it.
constexpr uint16_t FACTORY_DEVICE_UDP_PORT = 5000;
// The tool's discovery port: requests go out from it and answers come back to it.
constexpr uint16_t FACTORY_DISCOVERY_PORT = 8082;
