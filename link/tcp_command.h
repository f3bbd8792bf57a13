/*
 * Gives names to the numbers of the command link, plus two lookups that go from a number back to
 * its name. The lookups take a plain int, so a code read from a frame can be passed as it is,
 * listed or not.
 */
#pragma once
// The command codes of the TCP command link and their names.

#include <QString>

namespace TcpCommand {
// The fixed int base lets a code pass without a cast to get_name(), is_known() and
// TcpClient::send_command(). The values have gaps, 0x56 to 0x6F for example, so a range check
// cannot replace is_known().
enum : int {
    START_SCAN = 0x01,
    STOP_SCAN = 0x02,
    SET_SCAN_FREQ = 0x03,
    GET_STATUS = 0x04,
    GET_CONFIG = 0x05,
    SET_CONFIG = 0x06,
    RESET_DEVICE = 0x07,
    CALIBRATE = 0x08,
    GET_DATA = 0x10,
    START_STREAM = 0x11,
    STOP_STREAM = 0x12,
    LIDAR_SCAN = 0x20,
    LIDAR_STOP = 0x21,
    LIDAR_FORCE_SCAN = 0x22,
    LIDAR_STOP_DATA = 0x23,
    LIDAR_SWITCH = 0x24,
    LIDAR_GET_DEVICE_INFO = 0x25,
    LIDAR_SET_MOTOR_PWM = 0x26,
    LIDAR_GET_SAMPLERATE = 0x27,
    LIDAR_GET_ACC_BOARD_FLAG = 0x28,
    LIDAR_FILTER_START = 0x29,
    LIDAR_FILTER_STOP = 0x2A,
    LIDAR_FILTER_RESET = 0x2B,
    LIDAR_FILTER_SMOOTH_ON = 0x2C,
    LIDAR_FILTER_SMOOTH_OFF = 0x2D,
    LIDAR_FILTER_ON = 0x2E,
    LIDAR_FILTER_OFF = 0x2F,
    NET_CONFIG_GET = 0x30,
    NET_CONFIG_SET = 0x31,
    NET_CONFIG_CLEAR_FLASH = 0x32,
    NET_CONFIG_RELOAD_FLASH = 0x33,
    NET_CONFIG_SAVE_FLASH = 0x34,
    NET_CONFIG_FACTORY_RESET = 0x35,
    NET_CONFIG_VALIDATE = 0x36,
    VERSION_GET_ALL = 0x40,
    VERSION_GET_FIRMWARE = 0x41,
    VERSION_GET_HARDWARE = 0x42,
    VERSION_GET_BOOTLOADER = 0x43,
    VERSION_GET_PROTOCOL = 0x44,
    VERSION_UPDATE = 0x45,
    PRODUCT_INFO_GET = 0x46,
    OTA_START = 0x50,
    OTA_DATA = 0x51,
    OTA_VERIFY = 0x52,
    OTA_CANCEL = 0x53,
    OTA_STATUS = 0x54,
    OTA_REBOOT_TO_BOOTLOADER = 0x55,
    LIDAR_GET_MOTOR_STATUS = 0x70,
    ACK = 0x80,
    NACK = 0x81,
    ERROR = 0x82,
    HEARTBEAT = 0xFF,
};

// The code's name, or "UNKNOWN_0x{cmd:02X}" for a code without one.
QString get_name(int cmd);
// True for the 52 codes that have a name.
bool is_known(int cmd);
}  // namespace TcpCommand
