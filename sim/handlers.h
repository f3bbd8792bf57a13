#pragma once
// The device's answers: one handler per command family, chosen from a table
// by command code (dispatch.cpp). A handler takes the model and one request
// payload and gives back the reply; it touches no socket, so the tests drive
// it with literal bytes.

#include "sim/device_model.h"

#include <QByteArray>
#include <optional>

namespace sim {

// What the link does once the reply is out.
enum class After {
    None,
    Drop,          // end this connection
    Reboot,        // RESET_DEVICE
    ToBootloader,  // restart into the bootloader
    AppRestart,    // a verified image: restart with it
    PowerCycle,    // power off and on: RAM is lost
};

struct HandlerResult {
    int reply_code = -1;  // -1: no reply at all
    QByteArray payload;
    After after = After::None;
    std::optional<bool> streaming;  // start or stop the scan stream
    bool scan_once = false;         // send one scan frame now
};

// A handler runs with model.m held.
using CommandHandler = HandlerResult (*)(DeviceModel& model, int code, const QByteArray& payload);

// Versions, product information, device status, reset and the commands that
// are only acknowledged.
HandlerResult handle_device(DeviceModel& model, int code, const QByteArray& payload);
// NET_CONFIG_*.
HandlerResult handle_network_config(DeviceModel& model, int code, const QByteArray& payload);
// Scanning, the stream, the LiDAR queries, filters and the motor.
HandlerResult handle_lidar(DeviceModel& model, int code, const QByteArray& payload);
// OTA_* over the command link, and the reboot into the bootloader.
HandlerResult handle_app_upgrade(DeviceModel& model, int code, const QByteArray& payload);

// The handler for a code; nullptr for a code the device does not know.
CommandHandler command_handler(int code);

// Answers one command: first the fault switches (silence, NACK, ERROR for
// chosen codes), then the code's handler under the model's lock; a code
// without a handler gets NACK with error 4.
HandlerResult dispatch_command(DeviceModel& model, int code, const QByteArray& payload);

// Answers one bootloader frame (START, DATA, VERIFY). The result's payload is
// the reply body that goes behind the 8-byte bootloader header with the same
// command number; After::Drop without a reply ends the connection instead.
HandlerResult dispatch_bootloader(DeviceModel& model, int code, const QByteArray& payload);

}  // namespace sim
