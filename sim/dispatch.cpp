// The command table: which handler answers which code.

#include "sim/handlers.h"

#include "link/tcp_command.h"

#include <array>
#include <mutex>
#include <utility>

namespace sim {

namespace cmd = TcpCommand;

namespace {

// Each row pairs a command code with its handler, and table() spreads the rows over an array
// indexed by code. A code must therefore lie in 0..255, since the copy does no range check. The
// order of the rows is free, but of two rows with the same code the later one would win.
constexpr std::pair<int, CommandHandler> ROUTES[] = {
    {cmd::START_SCAN, handle_lidar},
    {cmd::STOP_SCAN, handle_lidar},
    {cmd::SET_SCAN_FREQ, handle_device},
    {cmd::GET_STATUS, handle_device},
    {cmd::GET_CONFIG, handle_device},
    {cmd::SET_CONFIG, handle_device},
    {cmd::RESET_DEVICE, handle_device},
    {cmd::CALIBRATE, handle_device},
    {cmd::GET_DATA, handle_lidar},
    {cmd::START_STREAM, handle_lidar},
    {cmd::STOP_STREAM, handle_lidar},
    {cmd::LIDAR_SCAN, handle_lidar},
    {cmd::LIDAR_STOP, handle_lidar},
    {cmd::LIDAR_FORCE_SCAN, handle_lidar},
    {cmd::LIDAR_STOP_DATA, handle_lidar},
    {cmd::LIDAR_SWITCH, handle_lidar},
    {cmd::LIDAR_GET_DEVICE_INFO, handle_lidar},
    {cmd::LIDAR_SET_MOTOR_PWM, handle_lidar},
    {cmd::LIDAR_GET_SAMPLERATE, handle_lidar},
    {cmd::LIDAR_GET_ACC_BOARD_FLAG, handle_lidar},
    {cmd::LIDAR_FILTER_START, handle_lidar},
    {cmd::LIDAR_FILTER_STOP, handle_lidar},
    {cmd::LIDAR_FILTER_RESET, handle_lidar},
    {cmd::LIDAR_FILTER_SMOOTH_ON, handle_lidar},
    {cmd::LIDAR_FILTER_SMOOTH_OFF, handle_lidar},
    {cmd::LIDAR_FILTER_ON, handle_lidar},
    {cmd::LIDAR_FILTER_OFF, handle_lidar},
    {cmd::NET_CONFIG_GET, handle_network_config},
    {cmd::NET_CONFIG_SET, handle_network_config},
    {cmd::NET_CONFIG_CLEAR_FLASH, handle_network_config},
    {cmd::NET_CONFIG_RELOAD_FLASH, handle_network_config},
    {cmd::NET_CONFIG_SAVE_FLASH, handle_network_config},
    {cmd::NET_CONFIG_FACTORY_RESET, handle_network_config},
    {cmd::NET_CONFIG_VALIDATE, handle_network_config},
    {cmd::VERSION_GET_ALL, handle_device},
    {cmd::VERSION_GET_FIRMWARE, handle_device},
    {cmd::VERSION_GET_HARDWARE, handle_device},
    {cmd::VERSION_GET_BOOTLOADER, handle_device},
    {cmd::VERSION_GET_PROTOCOL, handle_device},
    {cmd::VERSION_UPDATE, handle_device},
    {cmd::PRODUCT_INFO_GET, handle_device},
    {cmd::OTA_START, handle_app_upgrade},
    {cmd::OTA_DATA, handle_app_upgrade},
    {cmd::OTA_VERIFY, handle_app_upgrade},
    {cmd::OTA_CANCEL, handle_app_upgrade},
    {cmd::OTA_STATUS, handle_app_upgrade},
    {cmd::OTA_REBOOT_TO_BOOTLOADER, handle_app_upgrade},
    {cmd::LIDAR_GET_MOTOR_STATUS, handle_lidar},
    {cmd::ACK, handle_device},
    {cmd::NACK, handle_device},
    {cmd::ERROR, handle_device},
    {cmd::HEARTBEAT, handle_device},
};

// Builds the array on the first call and returns the same one afterwards. C++ guarantees that a
// local static is initialised once even when threads race for it, so callers need no lock.
const std::array<CommandHandler, 256>& table()
{
    static const std::array<CommandHandler, 256> t = [] {
        // The empty braces set every slot to nullptr, and that is how command_handler reports a
        // code that has no row.
        std::array<CommandHandler, 256> out{};
        for (const auto& route : ROUTES)
            out[size_t(route.first)] = route.second;
        return out;
    }();
    return t;
}

}  // namespace

CommandHandler command_handler(int code)
{
    // The range is checked before the cast: -1 turned into size_t would be a huge index, and 256
    // is one past the end.
    return code >= 0 && code < 256 ? table()[size_t(code)] : nullptr;
}

HandlerResult dispatch_command(DeviceModel& model, int code, const QByteArray& payload)
{
    const SimFaults& f = model.faults();
    HandlerResult r;
    // The untouched result still has reply_code -1, which means no reply. Silence is tested first,
    // so it wins over a NACK or ERROR set for the same code, and the model stays unchanged because
    // no handler runs.
    if (f.silent_codes.count(code))
        return r;
    if (f.nack_codes.count(code) || f.error_codes.count(code)) {
        // A code listed in both sets is answered with NACK.
        r.reply_code = f.nack_codes.count(code) ? cmd::NACK : cmd::ERROR;
        r.payload = status_reply(1, f.fault_error_code);
        return r;
    }
    const CommandHandler handler = command_handler(code);
    if (!handler) {
        r.reply_code = cmd::NACK;
        r.payload = status_reply(1, ERR_UNKNOWN_COMMAND);
        return r;
    }
    // The lock is held until the handler has returned its result. A handler must not lock model.m
    // again, because std::mutex is not recursive.
    std::lock_guard<std::mutex> lk(model.m);
    return handler(model, code, payload);
}

}  // namespace sim
