#pragma once
// The board's factory settings, which the tool's fields start with, stated
// once. Tests and scripts point the tool elsewhere; these values never change
// for them.

constexpr const char FACTORY_DEVICE_IP[] = "10.10.10.100";
// TCP command link; the bootloader listens on the same address and port.
constexpr int FACTORY_COMMAND_PORT = 6000;
// UDP scan stream: where the board sends it, and where the tool listens.
constexpr int FACTORY_SCAN_PORT = 7000;
// UDP discovery on the board's side (requests are broadcast to it); also the
// board's own UDP port in its network configuration.
constexpr int FACTORY_DISCOVERY_PORT = 5000;
// UDP discovery on the tool's side: requests go out from it, answers come back to it.
constexpr int FACTORY_DISCOVERY_REPLY_PORT = 8082;
