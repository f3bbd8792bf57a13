// Scanning and the scan stream, the LiDAR queries, the filters and the motor.

#include "sim/handlers.h"

#include "core/bytes.h"
#include "link/tcp_command.h"

namespace sim {

namespace cmd = TcpCommand;

HandlerResult handle_lidar(DeviceModel& d, int code, const QByteArray& payload)
{
    HandlerResult r;
    r.reply_code = code;
    // Plain success is the default reply; the cases with data or an error to return overwrite it.
    r.payload = status_reply(0, 0);
    switch (code) {
    case cmd::START_SCAN:
    case cmd::START_STREAM:
    case cmd::LIDAR_SCAN:
    // The handler only records the wish in the result. Unset means leave the stream as it is,
    // which differs from false, which stops it.
    case cmd::LIDAR_FORCE_SCAN: r.streaming = true; break;
    case cmd::STOP_SCAN:
    case cmd::STOP_STREAM:
    case cmd::LIDAR_STOP:
    case cmd::LIDAR_STOP_DATA: r.streaming = false; break;
    case cmd::GET_DATA: r.scan_once = true; break;
    case cmd::LIDAR_GET_DEVICE_INFO: {
        QByteArray out;
        put_u8(out, 0);
        put_u8(out, 0x18);  // model
        put_u8(out, 1);     // firmware minor
        put_u8(out, 2);     // firmware major
        put_u8(out, 3);     // hardware
        // The 32 hex digits become 16 bytes, which with the five before them make a reply of 21
        // bytes.
        out.append(QByteArray::fromHex("4b524c3236313231353030303100a5c3"));
        r.payload = out;
        break;
    }
    case cmd::LIDAR_GET_SAMPLERATE: {
        QByteArray out;
        put_u8(out, 0);
        put_u16(out, 4000);  // samples per second
        r.payload = out;
        break;
    }
    case cmd::LIDAR_GET_ACC_BOARD_FLAG: {
        QByteArray out;
        put_u8(out, 0);
        put_u8(out, 1);
        r.payload = out;
        break;
    }
    case cmd::LIDAR_SET_MOTOR_PWM:
        // le16 needs two bytes, so a shorter request is refused and the motor keeps its last
        // command. Extra bytes are ignored.
        if (payload.size() < 2)
            r.payload = status_reply(1, 1);
        else
            d.motor.command(le16(payload.constData()), d.now());
        break;
    case cmd::LIDAR_GET_MOTOR_STATUS: {
        // Read once, so that the four values in the reply belong to the same moment.
        const MotorReading m = d.motor.reading(d.now());
        r.payload = motor_status_reply(0, m.state, m.duty, m.target, m.actual);
        break;
    }
    default:
        // LIDAR_SWITCH and the filter commands are only acknowledged.
        break;
    }
    return r;
}

}  // namespace sim
