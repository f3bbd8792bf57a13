// The application upgrade over the command link (START, one DATA per packet,
// VERIFY; CANCEL and STATUS at any time), and the reboot into the bootloader.

#include "sim/handlers.h"

#include "core/bytes.h"
#include "link/tcp_command.h"

namespace sim {

namespace cmd = TcpCommand;

namespace {

// Keeps the error in the model as well as in the reply, so that a later OTA_STATUS can still
// report it.
QByteArray fail(DeviceModel& d, uint16_t error)
{
    d.ota_error = error;
    return status_reply(1, error);
}

// A refused packet ends the upload, as it ends the tool's: the next START is
// taken without a cancel first.
QByteArray refuse_packet(DeviceModel& d, uint16_t error)
{
    d.ota_state = OTA_ERROR;
    d.app.active = false;
    return fail(d, error);
}

QByteArray start(DeviceModel& d, const QByteArray& p)
{
    // A second START leaves the running upload alone: it neither resets the received data nor
    // records an error.
    if (d.ota_state == OTA_STARTED || d.ota_state == OTA_RECEIVING)
        return status_reply(1, OTA_ERR_ALREADY_RUNNING);
    // Parsed into a local, so a START that is refused leaves d.app and the state as they were.
    Upload u;
    if (!parse_upload_start(p, uint32_t(APP_IMAGE_MAX), &u))
        return fail(d, OTA_ERR_INVALID_SIZE);
    u.active = true;
    u.data.reserve(int(u.packets) * UPGRADE_PACKET_SIZE);
    d.app = u;
    d.ota_state = OTA_STARTED;
    d.ota_error = OTA_ERR_NONE;
    return status_reply(0, 0);
}

QByteArray data(DeviceModel& d, const QByteArray& p)
{
    Upload& app = d.app;
    if (!app.active)
        return status_reply(1, OTA_ERR_NOT_STARTED);
    // The index and the length take two bytes each, so anything shorter cannot be read below.
    if (p.size() < 4)
        return refuse_packet(d, OTA_ERR_INVALID_SIZE);
    const uint16_t index = le16(p.constData());
    const uint16_t len = le16(p.constData() + 2);
    // Packets must arrive strictly in order, without gaps or repeats. After packet 5 is stored
    // next is 6, so a second packet 5 is refused and ends the upload.
    if (index != app.next || index >= app.packets)
        return refuse_packet(d, OTA_ERR_SEQUENCE);
    // Every packet, the last one included, must declare the full packet_size and carry exactly
    // that many bytes behind the 4-byte prefix. With a packet_size of 1024 the payload is 1028
    // bytes.
    if (len != app.packet_size || p.size() != 4 + len || !tail_padded(app, index, p.mid(4), char(0xFF)))
        return refuse_packet(d, OTA_ERR_INVALID_SIZE);
    if (d.faults().ota_refuse_packet == int(index))
        return refuse_packet(d, OTA_ERR_FLASH_WRITE);
    app.data.append(p.mid(4, len));
    ++app.next;
    d.ota_state = OTA_RECEIVING;
    return status_reply(0, 0);
}

QByteArray verify(DeviceModel& d, After* after)
{
    if (!d.app.active)
        return status_reply(1, OTA_ERR_NOT_STARTED);
    d.ota_state = OTA_VERIFYING;
    QByteArray image;
    uint16_t err = check_upload(d.app, &image);
    // The switch only fails an image that passed the check, so a real error keeps its own code.
    if (err == OTA_ERR_NONE && d.faults().ota_fail_verify)
        err = OTA_ERR_VERIFICATION;
    // Cleared on both outcomes: another VERIFY gets OTA_ERR_NOT_STARTED until a new START is
    // accepted.
    d.app.active = false;
    if (err != OTA_ERR_NONE) {
        d.ota_state = OTA_ERROR;
        return fail(d, err);
    }
    d.ota_state = OTA_COMPLETE;
    d.install(image);
    *after = After::AppRestart;
    return status_reply(0, 0);
}

}  // namespace

HandlerResult handle_app_upgrade(DeviceModel& d, int code, const QByteArray& payload)
{
    HandlerResult r;
    r.reply_code = code;
    switch (code) {
    case cmd::OTA_START: r.payload = start(d, payload); break;
    case cmd::OTA_DATA: r.payload = data(d, payload); break;
    case cmd::OTA_VERIFY: r.payload = verify(d, &r.after); break;
    case cmd::OTA_CANCEL:
        // In any other state CANCEL changes nothing but is still answered with success.
        if (d.ota_state == OTA_STARTED || d.ota_state == OTA_RECEIVING) {
            d.ota_state = OTA_ABORTED;
            d.app = Upload();
        }
        r.payload = status_reply(0, 0);
        break;
    case cmd::OTA_STATUS: {
        const Upload& app = d.app;
        // Whole percent, rounded down: 7 of 30 packets give 700 / 30 = 23. The test for zero
        // packets avoids a division by zero.
        const int progress = app.packets ? app.next * 100 / app.packets : (d.ota_state == OTA_COMPLETE ? 100 : 0);
        put_u8(r.payload, d.ota_state);
        put_u8(r.payload, uint8_t(d.ota_error));
        put_u8(r.payload, uint8_t(progress));
        break;
    }
    default:  // OTA_REBOOT_TO_BOOTLOADER
        r.payload = status_reply(0, 0);
        r.after = After::ToBootloader;
        break;
    }
    return r;
}

}  // namespace sim
