// Versions, product information, device status, reset, and the commands the
// device only acknowledges.

#include "sim/handlers.h"

#include "core/bytes.h"
#include "link/tcp_command.h"

namespace sim {

namespace cmd = TcpCommand;

namespace {
HandlerResult reply(int code, const QByteArray& payload, After after = After::None)
{
    HandlerResult r;
    r.reply_code = code;
    r.payload = payload;
    r.after = after;
    return r;
}
}  // namespace

HandlerResult handle_device(DeviceModel& d, int code, const QByteArray& /*payload*/)
{
    switch (code) {
    case cmd::VERSION_GET_ALL: return reply(code, all_versions_reply(d.versions));
    case cmd::VERSION_GET_FIRMWARE:
    case cmd::VERSION_GET_HARDWARE:
    case cmd::VERSION_GET_BOOTLOADER:
    case cmd::VERSION_GET_PROTOCOL:
        return reply(code, single_version_reply(d.versions[size_t(code - cmd::VERSION_GET_FIRMWARE)]));
    case cmd::PRODUCT_INFO_GET: return reply(code, product_info_reply(d.product));
    case cmd::GET_STATUS: {
        QByteArray out;
        put_u8(out, 0);
        put_u8(out, 1);  // running
        put_u8(out, d.streaming.load() ? 1 : 0);
        put_u8(out, d.ota_state);
        put_u32(out, d.uptime_ms() / 1000);
        return reply(code, out);
    }
    case cmd::RESET_DEVICE: return reply(code, status_reply(0, 0), After::Reboot);
    default:
        // GET_CONFIG, SET_CONFIG, SET_SCAN_FREQ, CALIBRATE, VERSION_UPDATE,
        // HEARTBEAT and the reply codes ACK, NACK and ERROR sent as commands.
        return reply(code, status_reply(0, 0));
    }
}

}  // namespace sim
