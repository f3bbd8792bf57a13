/*
 * Works out what the simulated board holds and reports at a given moment, and decides whether an
 * upgrade image is acceptable. An upload is checked at three stages: its START payload, the
 * padding of its last chunk, then completeness and CRC. The motor has no thread; its speed is
 * brought up to date whenever it is read or commanded. Configuration goes from the options or
 * flash into the RAM copy and, at power-up, into the copy in force.
 */
#include "sim/device_model.h"

#include "core/bytes.h"

#include <algorithm>
#include <cmath>

namespace sim {

// Each record's last value is its type and equals its index in the set, so both must change
// together.
VersionSet factory_versions()
{
    VersionSet v;
    v[0] = {1, 2, 0, 15, 20261215, 0x5A3C9E21u, 0};  // Firmware
    v[1] = {2, 1, 0, 0, 20260301, 0, 1};             // Hardware
    v[2] = {1, 0, 3, 0, 20260410, 0x1B44C0DEu, 2};   // Bootloader
    v[3] = {1, 0, 0, 0, 0, 0, 3};                    // Protocol
    v[4] = {1, 0, 0, 2, 0, 0, 4};                    // Config
    v[5] = {1, 0, 0, 1, 20261201, 0, 5};             // Calibration
    return v;
}

ProductInfo factory_product()
{
    return {"Kirelo LiDAR", "KL-2D360-E", "KRL2612150001", "KRL-LIDAR-2D360-ETH-0001-REV-B", 2};
}

// ---- uploads -------------------------------------------------------------------

bool parse_upload_start(const QByteArray& p, uint32_t max_size, Upload* out)
{
    Upload u;
    if (p.size() == 12) {
        u.size = le32(p.constData());
        u.packet_size = le16(p.constData() + 4);
        u.packets = le16(p.constData() + 6);
        u.crc = le32(p.constData() + 8);
    }
    *out = u;
    // The packet count is the size divided by 256, rounded up: 1000 bytes need (1000 + 255) / 256
    // = 4 packets.
    return p.size() == 12 && u.size > 0 && u.size <= max_size && u.packet_size == UPGRADE_PACKET_SIZE &&
           u.packets == (u.size + UPGRADE_PACKET_SIZE - 1) / UPGRADE_PACKET_SIZE;
}

bool tail_padded(const Upload& u, uint16_t index, const QByteArray& chunk, char fill)
{
    if (uint32_t(index) + 1 != u.packets)
        return true;
    // With 1000 bytes in 4 packets, index 3 starts at byte 768 and uses 232 bytes, so bytes 232 to
    // 255 must be fill. A size that is a multiple of 256 leaves no tail to check.
    const int used = int(u.size - uint32_t(index) * u.packet_size);
    for (int i = used; i < chunk.size(); ++i) {
        if (chunk.at(i) != fill)
            return false;
    }
    return true;
}

uint16_t check_upload(const Upload& u, QByteArray* image)
{
    // The last chunk is padded: only `size` bytes belong to the image.
    *image = u.data.left(int(u.size));
    // Tested before the CRC so that missing packets are not reported as a CRC mismatch. *image is
    // already written here, even when the check fails.
    if (u.next != u.packets || uint32_t(image->size()) != u.size)
        return OTA_ERR_VERIFICATION;
    if (crc32_iso_hdlc(*image) != u.crc)
        return OTA_ERR_INVALID_CRC;
    return OTA_ERR_NONE;
}

// ---- motor ---------------------------------------------------------------------

Motor::Motor(double time_constant_s, double hold_hz)
    : tau_(std::max(time_constant_s, 1e-3)),
      hold_hz_(hold_hz),
      at_(Clock::now())
{
}

void Motor::reset(Clock::time_point now)
{
    command_ = 0;
    hz_ = hold_hz_ > 0 ? hold_hz_ : 10.0;
    at_ = now;
}

void Motor::advance(Clock::time_point now)
{
    // A time earlier than the last one counts as no time passed; a negative step would push the
    // speed away from its target.
    const double dt = std::max(0.0, std::chrono::duration<double>(now - at_).count());
    at_ = now;
    if (hold_hz_ > 0) {
        hz_ = hold_hz_;
        return;
    }
    const double target = (command_ ? command_ : MOTOR_INTERNAL) / 10.0;
    // The exact solution for the elapsed time, so the result does not depend on how often the
    // motor is read. With tau 1 s, going from 10 Hz towards 20 Hz gives about 16.3 Hz after one
    // second.
    hz_ += (target - hz_) * (1.0 - std::exp(-dt / tau_));
}

void Motor::command(uint16_t target, Clock::time_point now)
{
    // Time up to now still belongs to the old target, so it is accounted for before the command
    // changes.
    advance(now);
    command_ = target;
}

double Motor::speed_hz(Clock::time_point now)
{
    advance(now);
    return hz_;
}

MotorReading Motor::reading(Clock::time_point now)
{
    advance(now);
    MotorReading r;
    // 0.05 Hz is half a reporting step, so the state turns to 1 just where the rounded actual
    // speed becomes non-zero.
    r.state = hz_ >= 0.05 ? 1 : 0;  // running while it turns
    r.actual = uint16_t(std::lround(hz_ * 10.0));
    // 10 Hz gives 5800, that is 58.00 %; the cap of 100 % is reached at about 17.2 Hz.
    r.duty = uint16_t(std::min(10000L, std::lround(hz_ * 580.0)));
    r.target = command_ ? command_ : MOTOR_INTERNAL;
    return r;
}

// ---- addresses -----------------------------------------------------------------

bool is_loopback_address(const std::string& ip)
{
    return ip.rfind("127.", 0) == 0 || ip == "localhost";
}

std::string boot_listen_address(const std::string& bind_address, const std::array<uint8_t, 4>& configured_ip)
{
    if (is_loopback_address(bind_address) || bind_address == "0.0.0.0" || bind_address.empty())
        return bind_address;
    return dotted(configured_ip);
}

bool parse_ipv4(const std::string& text, std::array<uint8_t, 4>* out)
{
    std::array<uint8_t, 4> ip{};
    size_t at = 0;
    for (size_t i = 0; i < ip.size(); ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        size_t digits = 0;
        unsigned v = 0;
        // At most three digits are taken, so a fourth one fails the dot or end-of-text test that
        // follows.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            v = v * 10 + unsigned(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || v > 255)
            return false;
        ip[i] = uint8_t(v);
    }
    if (at != text.size())
        return false;
    *out = ip;
    return true;
}

bool parse_mac(const std::string& text, std::array<uint8_t, 6>* out)
{
    // Six pairs and five colons make 17 characters. Pair i starts at 3 * i with its colon just
    // before, so this test also keeps every index below in range.
    if (text.size() != 17)
        return false;
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0 && text[3 * i - 1] != ':')
            return false;
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[3 * i + k];
            const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                        : -1;
            if (nibble < 0)
                return false;
            v = v * 16 + unsigned(nibble);
        }
        mac[i] = uint8_t(v);
    }
    *out = mac;
    return true;
}

std::string mac_text(const std::array<uint8_t, 6>& mac)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0)
            out += ':';
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 0xF];
    }
    return out;
}

std::string identity_error(const SimOptions& o)
{
    std::array<uint8_t, 4> ip{};
    if (!o.ip.empty() && !parse_ipv4(o.ip, &ip))
        return "board address '" + o.ip + "' is not an IPv4 address";
    if (o.serial.size() > 16)
        return "serial '" + o.serial + "' is longer than its 16-byte field";
    return {};
}

NetConfig factory_config(const SimOptions& o)
{
    NetConfig c;
    if (o.mac)
        c.mac = *o.mac;
    std::array<uint8_t, 4> ip{};
    if (!o.ip.empty()) {
        // An explicit address that does not parse leaves the default in place; the bind address is
        // tried only when no explicit one is given.
        if (parse_ipv4(o.ip, &ip))
            c.local_ip = ip;
    } else if (o.bind_address != "0.0.0.0" && o.bind_address != "127.0.0.1" && parse_ipv4(o.bind_address, &ip)) {
        c.local_ip = ip;
    }
    return c;
}

QByteArray board_serial(const SimOptions& o)
{
    return o.serial.empty() ? factory_product().serial : QByteArray::fromStdString(o.serial);
}

// ---- the model -----------------------------------------------------------------

DeviceModel::DeviceModel(const SimOptions& options)
    : power_on(Clock::now()),
      versions(factory_versions()),
      product(factory_product()),
      ram(sim::factory_config(options)),
      active(ram),
      motor(options.motor_time_constant_s, options.faults.motor_hold_hz),
      scan_rate(options.scan_rate),
      opt_(options)
{
    // The initialisers above depend on the declaration order in the class: ram comes before
    // active, which copies it, and opt_ comes last, so the member factory_config() cannot be used
    // there yet. opt_ is a reference, so the options must outlive the model.
    product.serial = board_serial(options);
}

uint32_t DeviceModel::uptime_ms() const
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now() - power_on).count());
}

void DeviceModel::boot_application()
{
    motor.reset(now());
    ota_state = OTA_IDLE;
    ota_error = OTA_ERR_NONE;
    // Only the command-link upload is dropped; the bootloader's own upload in `boot` is left
    // alone.
    app = Upload();
}

void DeviceModel::power_up()
{
    // RAM is lost: the flash copy, when there is one, else the factory defaults.
    if (flash) {
        ram = *flash;
        // Marks the RAM copy only; the flash copy keeps the value it was saved with.
        ram.config_source = 1;
    } else {
        ram = factory_config();
    }
    active = ram;
    boot_application();
}

void DeviceModel::install(const QByteArray& image)
{
    // Each verified image is a new firmware: the build number moves on (the
    // patch number when the build wraps) and the build hash is the image's
    // CRC-32, so version reads tell one upgrade from the next.
    VersionRecord& fw = versions[0];
    fw.build_hash = crc32_iso_hdlc(image);
    // Build 15 becomes 16, while 1.2.0 build 255 becomes 1.2.1 build 0.
    if (fw.build == 255) {
        fw.build = 0;
        ++fw.patch;
    } else {
        ++fw.build;
    }
    installed = image;
}

}  // namespace sim
