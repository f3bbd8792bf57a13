#pragma once
// The board's factory settings, which the tool's fields start with. Tests and
// scripts point the tool elsewhere; these values never change for them.

constexpr const char FACTORY_DEVICE_IP[] = "10.10.10.100";
constexpr int FACTORY_COMMAND_PORT = 6000;    // TCP command link
constexpr int FACTORY_SCAN_PORT = 7000;       // UDP scan stream, on the tool's side
constexpr int FACTORY_DISCOVERY_PORT = 5000;  // UDP discovery
constexpr int FACTORY_BOOTLOADER_PORT = 8082; // TCP bootloader
