// The bootloader's side of an upload: START, one DATA per packet, VERIFY.
// Each reply body is a result byte (0 = accepted); a failed VERIFY adds its
// u16 error code.

#include "sim/handlers.h"

#include "core/bytes.h"

#include <mutex>

namespace sim {

namespace {

constexpr uint8_t BOOT_START = 0x50;
constexpr uint8_t BOOT_DATA = 0x51;
constexpr uint8_t BOOT_VERIFY = 0x52;

QByteArray result_byte(bool ok)
{
    return QByteArray(1, ok ? '\0' : '\1');
}

}  // namespace

HandlerResult dispatch_bootloader(DeviceModel& d, int code, const QByteArray& p)
{
    // Taken here because dispatch_command is not on this path; the caller must not already hold
    // d.m.
    std::lock_guard<std::mutex> lk(d.m);
    HandlerResult r;
    r.reply_code = code;
    Upload& boot = d.boot;
    switch (code) {
    case BOOT_START: {
        Upload u;
        const bool valid = parse_upload_start(p, uint32_t(BOOT_IMAGE_MAX), &u);
        // START replaces whatever upload was there, even one in progress. An invalid START leaves
        // it inactive, so the DATA that follows is refused.
        u.active = valid;
        boot = u;
        r.payload = result_byte(valid);
        break;
    }
    case BOOT_DATA: {
        // A payload too short for index and length gets placeholder values instead of a read past
        // its end; the size test below then refuses it.
        const uint16_t index = p.size() >= 4 ? le16(p.constData()) : 0xFFFF;
        const uint16_t len = p.size() >= 4 ? le16(p.constData() + 2) : 0;
        // Tested before validity, so the connection drops at this packet number even without an
        // accepted START. The packet is not stored, and a negative setting turns the switch off.
        if (d.faults().bootloader_close_at_packet >= 0 && int(index) == d.faults().bootloader_close_at_packet) {
            r.reply_code = -1;
            r.after = After::Drop;
            break;
        }
        // A refused packet leaves boot untouched, so the sender may repeat the same index; the
        // upload over the command link ends instead.
        const bool valid = boot.active && index == boot.next && index < boot.packets && len == boot.packet_size &&
                           p.size() == 4 + len && tail_padded(boot, index, p.mid(4), '\0');
        if (valid) {
            boot.data.append(p.mid(4, len));
            ++boot.next;
        }
        r.payload = result_byte(valid);
        break;
    }
    case BOOT_VERIFY: {
        QByteArray image;
        uint16_t err = OTA_ERR_NOT_STARTED;
        if (boot.active) {
            err = check_upload(boot, &image);
            if (err == OTA_ERR_NONE && d.faults().boot_fail_verify)
                err = OTA_ERR_VERIFICATION;
        }
        boot.active = false;
        if (err == OTA_ERR_NONE) {
            r.payload = result_byte(true);
            // With this switch on, the reply and the restart are those of a success, but the image
            // is not installed.
            if (!d.faults().boot_flash_nothing)
                d.install(image);
            r.after = After::AppRestart;
        } else {
            r.payload = status_reply(1, err);
        }
        break;
    }
    default: r.payload = result_byte(false); break;
    }
    return r;
}

}  // namespace sim
