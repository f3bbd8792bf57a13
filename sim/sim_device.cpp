#include "sim/sim_device.h"

#include "core/bytes.h"
#include "link/tcp_command.h"
#include "sim/scene.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace sim {

using Clock = std::chrono::steady_clock;
namespace cmd = TcpCommand;

namespace {

constexpr int POLL_MS = 50;              // how often idle loops look at the stop flag
constexpr uint16_t MOTOR_INTERNAL = 100;  // 10.0 Hz when no speed is commanded
constexpr int FRAME_SPAN_CDEG = 3000;    // each scan frame covers the next 30 degrees
// Unified frames carry their own point angles, so each one sweeps the whole
// room (24 points, 15 degrees apart) and the next one is turned 1.25 degrees:
// a view that shows only the latest frame still shows the room's outline.
constexpr int UNIFIED_STEP_CDEG = 1500;
constexpr int UNIFIED_TURN_CDEG = 125;

constexpr uint8_t BOOT_START = 0x50;
constexpr uint8_t BOOT_DATA = 0x51;
constexpr uint8_t BOOT_VERIFY = 0x52;

bool is_loopback(const std::string& ip)
{
    return ip.rfind("127.", 0) == 0 || ip == "localhost";
}

// What the command thread does after a connection handler returns.
enum class Action { None, Drop, Reboot, ToBootloader, AppRestart };

struct Upload {
    bool active = false;
    uint32_t size = 0;
    uint16_t packet_size = 0;
    uint16_t packets = 0;
    uint32_t crc = 0;
    uint16_t next = 0;
    QByteArray data;
};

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

}  // namespace

struct SimDevice::Impl {
    explicit Impl(SimDevice* owner) : q(owner), opt(owner->opt_) {}

    SimDevice* q;
    const SimOptions& opt;
    std::atomic<bool> stopping{false};
    Clock::time_point boot_time = Clock::now();

    // Interruptible waits.
    std::mutex wait_m;
    std::condition_variable wait_cv;

    // Received log and mode changes.
    mutable std::mutex log_m;
    mutable std::condition_variable log_cv;
    std::vector<SimReceived> log;

    // The model, guarded by m.
    mutable std::mutex m;
    VersionSet versions = factory_versions();
    ProductInfo product{"Kirelo LiDAR", "KL-2D360-E", "KRL2612150001", "KRL-LIDAR-2D360-ETH-0001-REV-B", 2};
    NetConfig ram;      // what a read returns, applied at the next boot
    NetConfig active;   // in force since the last boot
    std::optional<NetConfig> flash;
    uint16_t motor_command = 0;  // 0.1 Hz; 0 = internal speed
    double motor_hz = 10.0;
    Clock::time_point motor_time = Clock::now();
    uint8_t ota_state = OTA_IDLE;
    uint16_t ota_error = OTA_ERR_NONE;
    Upload app;
    QByteArray installed;
    double scan_rate = 120.0;
    uint16_t tx_sequence = 0;

    net::Socket listener;
    net::Socket discovery;
    std::thread command_thread, discovery_thread, scan_thread;

    // ---- helpers -------------------------------------------------------------

    uint32_t uptime_ms() const
    {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - boot_time).count());
    }

    // Sleeps unless the device is stopped meanwhile; false when stopping.
    bool sleep_ms(int ms)
    {
        std::unique_lock<std::mutex> lk(wait_m);
        return !wait_cv.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)), [&] { return stopping.load(); });
    }

    void set_mode(SimMode mode)
    {
        {
            std::lock_guard<std::mutex> lk(log_m);
            q->mode_.store(mode);
        }
        log_cv.notify_all();
    }

    void record(SimReceived r)
    {
        {
            std::lock_guard<std::mutex> lk(log_m);
            log.push_back(std::move(r));
        }
        log_cv.notify_all();
    }

    // Motor: first-order approach to the target.
    void motor_update()
    {
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - motor_time).count();
        motor_time = now;
        const double target = (motor_command ? motor_command : MOTOR_INTERNAL) / 10.0;
        const double tau = std::max(opt.motor_time_constant_s, 1e-3);
        motor_hz += (target - motor_hz) * (1.0 - std::exp(-dt / tau));
    }

    uint16_t speed_deg_s()
    {
        std::lock_guard<std::mutex> lk(m);
        motor_update();
        return uint16_t(std::lround(motor_hz * 360.0));
    }

    net::Endpoint scan_target() const
    {
        std::lock_guard<std::mutex> lk(m);
        net::Endpoint ep;
        if (!opt.scan_target_ip.empty())
            ep.ip = opt.scan_target_ip;
        else if (is_loopback(opt.bind_address))
            ep.ip = "127.0.0.1";
        else
            ep.ip = dotted(active.remote_ip);
        ep.port = opt.scan_target_port ? opt.scan_target_port : active.remote_udp_port;
        return ep;
    }

    bool open_listener(uint16_t port, std::string* error)
    {
        std::string err;
        net::Socket s = net::Socket::tcp(&err);
        if (s.valid() && s.set_reuse_addr(&err) && s.bind(opt.bind_address, port, &err) && s.listen(4, &err)) {
            listener = std::move(s);
            q->command_port_.store(listener.local_port());
            return true;
        }
        if (error)
            *error = "cannot listen on " + opt.bind_address + ":" + std::to_string(port) + ": " + err;
        return false;
    }

    // What the device boots with: the flash copy when it is marked for use,
    // otherwise the configuration last written.
    void boot_model()
    {
        std::lock_guard<std::mutex> lk(m);
        if (flash && flash->use_flash_config) {
            ram = *flash;
            ram.config_source = 1;
        }
        active = ram;
        motor_command = 0;
        motor_hz = 10.0;
        motor_time = Clock::now();
        ota_state = OTA_IDLE;
        ota_error = OTA_ERR_NONE;
        app = Upload();
    }

    void bump_firmware(const QByteArray& image)
    {
        std::lock_guard<std::mutex> lk(m);
        VersionRecord& fw = versions[0];
        if (fw.build == 255) {
            fw.build = 0;
            ++fw.patch;
        } else {
            ++fw.build;
        }
        installed = image;
    }

    // ---- command link --------------------------------------------------------

    struct Conn {
        net::Socket sock;
        QByteArray buf;
        int frames_sent = 0;
    };

    // Writes one reply frame with every fault that applies; false when the
    // link should be dropped afterwards.
    bool send_frame(Conn& c, int code, const QByteArray& payload)
    {
        const SimFaults& f = opt.faults;
        if (f.reply_delay_ms > 0 && !sleep_ms(f.reply_delay_ms))
            return false;
        uint16_t seq;
        {
            std::lock_guard<std::mutex> lk(m);
            seq = ++tx_sequence;
        }
        QByteArray frame = build_command_frame(code, payload, uptime_ms(), seq);
        if (f.bad_crc)
            frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0x5A);
        if (f.garbage_bytes > 0) {
            QByteArray junk;
            for (int i = 0; i < f.garbage_bytes; ++i)
                junk.append(char(0xC3 ^ (i * 29)));
            frame.prepend(junk);
        }
        bool ok = true;
        if (f.chunk_size > 0) {
            for (int off = 0; ok && off < frame.size(); off += f.chunk_size) {
                if (off > 0 && f.chunk_pause_ms > 0 && !sleep_ms(f.chunk_pause_ms))
                    return false;
                const int n = std::min(f.chunk_size, frame.size() - off);
                ok = c.sock.send_all(frame.constData() + off, size_t(n)).ok();
            }
        } else {
            ok = c.sock.send_all(frame.constData(), size_t(frame.size())).ok();
        }
        if (!ok)
            return false;
        q->reply_frames_sent_.fetch_add(1);
        ++c.frames_sent;
        return !(f.close_after_frames > 0 && c.frames_sent >= f.close_after_frames);
    }

    // Answers one command frame. Returns what the link does next.
    Action handle_command(Conn& c, int code, const QByteArray& payload)
    {
        const SimFaults& f = opt.faults;
        if (f.silent_codes.count(code))
            return Action::None;
        if (f.nack_codes.count(code) || f.error_codes.count(code)) {
            const int reply = f.nack_codes.count(code) ? cmd::NACK : cmd::ERROR;
            return send_frame(c, reply, status_reply(1, f.fault_error_code)) ? Action::None : Action::Drop;
        }
        Action after = Action::None;
        int reply_code = code;
        const QByteArray reply = command_reply(code, payload, &after, &reply_code);
        if (!send_frame(c, reply_code, reply))
            return after == Action::None ? Action::Drop : after;
        return after;
    }

    QByteArray command_reply(int code, const QByteArray& payload, Action* after, int* reply_code)
    {
        const QByteArray ok = status_reply(0, 0);
        switch (code) {
        case cmd::VERSION_GET_ALL: {
            std::lock_guard<std::mutex> lk(m);
            return all_versions_reply(versions);
        }
        case cmd::VERSION_GET_FIRMWARE:
        case cmd::VERSION_GET_HARDWARE:
        case cmd::VERSION_GET_BOOTLOADER:
        case cmd::VERSION_GET_PROTOCOL: {
            std::lock_guard<std::mutex> lk(m);
            return single_version_reply(versions[size_t(code - cmd::VERSION_GET_FIRMWARE)]);
        }
        case cmd::PRODUCT_INFO_GET:
            return product_info_reply(product);
        case cmd::GET_STATUS: {
            std::lock_guard<std::mutex> lk(m);
            QByteArray out;
            put_u8(out, 0);
            put_u8(out, 1);  // running
            put_u8(out, q->streaming_.load() ? 1 : 0);
            put_u8(out, ota_state);
            put_u32(out, uptime_ms() / 1000);
            return out;
        }
        case cmd::RESET_DEVICE:
            *after = Action::Reboot;
            return ok;
        case cmd::START_SCAN:
        case cmd::START_STREAM:
        case cmd::LIDAR_SCAN:
        case cmd::LIDAR_FORCE_SCAN:
            q->set_streaming(true);
            return ok;
        case cmd::STOP_SCAN:
        case cmd::STOP_STREAM:
        case cmd::LIDAR_STOP:
        case cmd::LIDAR_STOP_DATA:
            q->set_streaming(false);
            return ok;
        case cmd::GET_DATA:
            send_scan_frame_once();
            return ok;
        case cmd::NET_CONFIG_GET: {
            std::lock_guard<std::mutex> lk(m);
            return net_config_get_reply(ram);
        }
        case cmd::NET_CONFIG_SET: {
            NetConfig c;
            if (!parse_net_config_block(payload, &c))
                return status_reply(1, 1);
            if (c.tcp_port == 0)
                return status_reply(1, 2);
            std::lock_guard<std::mutex> lk(m);
            c.config_source = 0;
            const bool save = c.save_to_flash != 0;
            c.save_to_flash = 0;
            ram = c;
            if (save) {
                flash = ram;
                flash->config_source = 1;
            }
            return ok;
        }
        case cmd::NET_CONFIG_SAVE_FLASH: {
            std::lock_guard<std::mutex> lk(m);
            flash = ram;
            flash->config_source = 1;
            return ok;
        }
        case cmd::NET_CONFIG_RELOAD_FLASH: {
            std::lock_guard<std::mutex> lk(m);
            if (!flash)
                return status_reply(1, 1);
            ram = *flash;
            return ok;
        }
        case cmd::NET_CONFIG_CLEAR_FLASH: {
            std::lock_guard<std::mutex> lk(m);
            flash.reset();
            return ok;
        }
        case cmd::NET_CONFIG_FACTORY_RESET: {
            std::lock_guard<std::mutex> lk(m);
            ram = NetConfig();
            flash.reset();
            return ok;
        }
        case cmd::LIDAR_GET_DEVICE_INFO: {
            QByteArray out;
            put_u8(out, 0);
            put_u8(out, 0x18);  // model
            put_u8(out, 1);     // firmware minor
            put_u8(out, 2);     // firmware major
            put_u8(out, 3);     // hardware
            out.append(QByteArray::fromHex("4b524c3236313231353030303100a5c3"));
            return out;
        }
        case cmd::LIDAR_GET_SAMPLERATE: {
            QByteArray out;
            put_u8(out, 0);
            put_u16(out, 4000);  // samples per second
            return out;
        }
        case cmd::LIDAR_GET_ACC_BOARD_FLAG: {
            QByteArray out;
            put_u8(out, 0);
            put_u8(out, 1);
            return out;
        }
        case cmd::LIDAR_SET_MOTOR_PWM: {
            if (payload.size() < 2)
                return status_reply(1, 1);
            std::lock_guard<std::mutex> lk(m);
            motor_update();
            motor_command = le16(payload.constData());
            return ok;
        }
        case cmd::LIDAR_GET_MOTOR_STATUS: {
            std::lock_guard<std::mutex> lk(m);
            motor_update();
            const uint16_t actual = uint16_t(std::lround(motor_hz * 10.0));
            const uint16_t duty = uint16_t(std::min(10000L, std::lround(motor_hz * 580.0)));
            return motor_status_reply(0, 1, duty, motor_command ? motor_command : MOTOR_INTERNAL, actual);
        }
        case cmd::OTA_START:
            return ota_start(payload);
        case cmd::OTA_DATA:
            return ota_data(payload);
        case cmd::OTA_VERIFY:
            return ota_verify(after);
        case cmd::OTA_CANCEL: {
            std::lock_guard<std::mutex> lk(m);
            if (ota_state == OTA_STARTED || ota_state == OTA_RECEIVING) {
                ota_state = OTA_ABORTED;
                app = Upload();
            }
            return ok;
        }
        case cmd::OTA_STATUS: {
            std::lock_guard<std::mutex> lk(m);
            QByteArray out;
            put_u8(out, ota_state);
            put_u8(out, uint8_t(ota_error));
            const int progress = app.packets ? app.next * 100 / app.packets : (ota_state == OTA_COMPLETE ? 100 : 0);
            put_u8(out, uint8_t(progress));
            return out;
        }
        case cmd::OTA_REBOOT_TO_BOOTLOADER:
            *after = Action::ToBootloader;
            return ok;
        case cmd::GET_CONFIG:
        case cmd::SET_CONFIG:
        case cmd::SET_SCAN_FREQ:
        case cmd::CALIBRATE:
        case cmd::LIDAR_SWITCH:
        case cmd::LIDAR_FILTER_START:
        case cmd::LIDAR_FILTER_STOP:
        case cmd::LIDAR_FILTER_RESET:
        case cmd::LIDAR_FILTER_SMOOTH_ON:
        case cmd::LIDAR_FILTER_SMOOTH_OFF:
        case cmd::LIDAR_FILTER_ON:
        case cmd::LIDAR_FILTER_OFF:
        case cmd::NET_CONFIG_VALIDATE:
        case cmd::VERSION_UPDATE:
        case cmd::HEARTBEAT:
        case cmd::ACK:
        case cmd::NACK:
        case cmd::ERROR:
            return ok;
        default:
            *reply_code = cmd::NACK;
            return status_reply(1, ERR_UNKNOWN_COMMAND);
        }
    }

    // ---- application upgrade -------------------------------------------------

    QByteArray ota_fail(uint16_t error)
    {
        ota_error = error;
        return status_reply(1, error);
    }

    // A refused packet ends the upload, as it ends the tool's: the next START
    // is taken without a cancel first.
    QByteArray ota_refuse_packet(uint16_t error)
    {
        ota_state = OTA_ERROR;
        app.active = false;
        return ota_fail(error);
    }

    // The tool fills the unused tail of the last chunk with one byte value:
    // 0xFF over the command link, 0x00 to the bootloader. Anything else there
    // is refused, so a tool that pads wrongly cannot pass unseen.
    static bool tail_padded(const Upload& u, uint16_t index, const QByteArray& chunk, char fill)
    {
        if (uint32_t(index) + 1 != u.packets)
            return true;
        const int used = int(u.size - uint32_t(index) * u.packet_size);
        for (int i = used; i < chunk.size(); ++i) {
            if (chunk.at(i) != fill)
                return false;
        }
        return true;
    }

    QByteArray ota_start(const QByteArray& p)
    {
        std::lock_guard<std::mutex> lk(m);
        if (ota_state == OTA_STARTED || ota_state == OTA_RECEIVING)
            return status_reply(1, OTA_ERR_ALREADY_RUNNING);
        if (p.size() != 12)
            return ota_fail(OTA_ERR_INVALID_SIZE);
        Upload u;
        u.size = le32(p.constData());
        u.packet_size = le16(p.constData() + 4);
        u.packets = le16(p.constData() + 6);
        u.crc = le32(p.constData() + 8);
        if (u.size == 0 || u.size > uint32_t(APP_IMAGE_MAX) || u.packet_size != 256 ||
            u.packets != (u.size + 255) / 256)
            return ota_fail(OTA_ERR_INVALID_SIZE);
        u.active = true;
        u.data.reserve(int(u.packets) * 256);
        app = u;
        ota_state = OTA_STARTED;
        ota_error = OTA_ERR_NONE;
        return status_reply(0, 0);
    }

    QByteArray ota_data(const QByteArray& p)
    {
        std::lock_guard<std::mutex> lk(m);
        if (!app.active)
            return status_reply(1, OTA_ERR_NOT_STARTED);
        if (p.size() < 4)
            return ota_refuse_packet(OTA_ERR_INVALID_SIZE);
        const uint16_t index = le16(p.constData());
        const uint16_t len = le16(p.constData() + 2);
        if (index != app.next || index >= app.packets)
            return ota_refuse_packet(OTA_ERR_SEQUENCE);
        if (len != app.packet_size || p.size() != 4 + len || !tail_padded(app, index, p.mid(4), char(0xFF)))
            return ota_refuse_packet(OTA_ERR_INVALID_SIZE);
        if (opt.faults.ota_refuse_packet == int(index))
            return ota_refuse_packet(OTA_ERR_FLASH_WRITE);
        app.data.append(p.mid(4, len));
        ++app.next;
        ota_state = OTA_RECEIVING;
        return status_reply(0, 0);
    }

    QByteArray ota_verify(Action* after)
    {
        QByteArray image;
        {
            std::lock_guard<std::mutex> lk(m);
            if (!app.active)
                return status_reply(1, OTA_ERR_NOT_STARTED);
            ota_state = OTA_VERIFYING;
            // The last chunk is padded: only `size` bytes belong to the image.
            image = app.data.left(int(app.size));
            uint16_t err = OTA_ERR_NONE;
            if (app.next != app.packets || uint32_t(image.size()) != app.size)
                err = OTA_ERR_VERIFICATION;
            else if (crc32_iso_hdlc(image) != app.crc)
                err = OTA_ERR_INVALID_CRC;
            else if (opt.faults.ota_fail_verify)
                err = OTA_ERR_VERIFICATION;
            app.active = false;
            if (err != OTA_ERR_NONE) {
                ota_state = OTA_ERROR;
                return ota_fail(err);
            }
            ota_state = OTA_COMPLETE;
        }
        bump_firmware(image);
        *after = Action::AppRestart;
        return status_reply(0, 0);
    }

    // ---- bootloader ----------------------------------------------------------

    Upload boot;

    Action handle_boot(Conn& c, uint8_t code, const QByteArray& p)
    {
        QByteArray reply;
        Action after = Action::None;
        switch (code) {
        case BOOT_START: {
            Upload u;
            if (p.size() == 12) {
                u.size = le32(p.constData());
                u.packet_size = le16(p.constData() + 4);
                u.packets = le16(p.constData() + 6);
                u.crc = le32(p.constData() + 8);
            }
            const bool valid = p.size() == 12 && u.size > 0 && u.size <= uint32_t(BOOT_IMAGE_MAX) &&
                               u.packet_size == 256 && u.packets == (u.size + 255) / 256;
            u.active = valid;
            boot = u;
            put_u8(reply, valid ? 0 : 1);
            break;
        }
        case BOOT_DATA: {
            const uint16_t index = p.size() >= 4 ? le16(p.constData()) : 0xFFFF;
            const uint16_t len = p.size() >= 4 ? le16(p.constData() + 2) : 0;
            if (opt.faults.bootloader_close_at_packet >= 0 && int(index) == opt.faults.bootloader_close_at_packet)
                return Action::Drop;
            const bool valid = boot.active && index == boot.next && index < boot.packets &&
                               len == boot.packet_size && p.size() == 4 + len &&
                               tail_padded(boot, index, p.mid(4), '\0');
            if (valid) {
                boot.data.append(p.mid(4, len));
                ++boot.next;
            }
            put_u8(reply, valid ? 0 : 1);
            break;
        }
        case BOOT_VERIFY: {
            uint16_t err = OTA_ERR_NONE;
            // The last chunk is padded with 0x00: only `size` bytes are the image.
            const QByteArray image = boot.data.left(int(boot.size));
            if (!boot.active)
                err = OTA_ERR_NOT_STARTED;
            else if (boot.next != boot.packets || uint32_t(image.size()) != boot.size)
                err = OTA_ERR_VERIFICATION;
            else if (crc32_iso_hdlc(image) != boot.crc)
                err = OTA_ERR_INVALID_CRC;
            else if (opt.faults.boot_fail_verify)
                err = OTA_ERR_VERIFICATION;
            boot.active = false;
            if (err == OTA_ERR_NONE) {
                put_u8(reply, 0);
                bump_firmware(image);
                after = Action::AppRestart;
            } else {
                reply = status_reply(1, err);
            }
            break;
        }
        default:
            put_u8(reply, 1);
            break;
        }
        const QByteArray frame = boot_frame(code, reply);
        if (!c.sock.send_all(frame.constData(), size_t(frame.size())).ok())
            return Action::Drop;
        q->reply_frames_sent_.fetch_add(1);
        return after;
    }

    // Takes every complete frame off the front of the buffer and answers it.
    Action process(Conn& c, SimMode mode)
    {
        for (;;) {
            if (mode == SimMode::Application) {
                // Resynchronise on the sync word; anything before it is noise.
                const int at = c.buf.indexOf(QByteArray("\x55\xAA\x55\xAA", 4));
                if (at < 0) {
                    c.buf = c.buf.right(3);
                    return Action::None;
                }
                c.buf.remove(0, at);
                if (c.buf.size() < COMMAND_HEADER_SIZE)
                    return Action::None;
                const PacketInfo info0 = parse_command_header(c.buf.constData());
                const int total = COMMAND_HEADER_SIZE + info0.length + COMMAND_CRC_SIZE;
                if (c.buf.size() < total)
                    return Action::None;
                SimReceived r;
                r.channel = SimChannel::Command;
                r.info = info0;
                r.cmd = info0.cmd;
                r.payload = c.buf.mid(COMMAND_HEADER_SIZE, info0.length);
                r.info.checksum = le16(c.buf.constData() + COMMAND_HEADER_SIZE + info0.length);
                r.crc_ok = crc16_modbus(c.buf.constData(), size_t(COMMAND_HEADER_SIZE + info0.length)) ==
                           r.info.checksum;
                c.buf.remove(0, total);
                const QByteArray payload = r.payload;
                record(std::move(r));
                const Action a = handle_command(c, info0.cmd, payload);
                if (a != Action::None)
                    return a;
            } else {
                const QByteArray marker("\x52\x49\x4B\x4C", 4);
                const int at = c.buf.indexOf(marker);
                if (at < 0) {
                    c.buf = c.buf.right(3);
                    return Action::None;
                }
                c.buf.remove(0, at);
                if (c.buf.size() < BOOT_HEADER_SIZE)
                    return Action::None;
                const uint8_t code = uint8_t(c.buf[5]);
                const int total = BOOT_HEADER_SIZE + le16(c.buf.constData() + 6);
                if (c.buf.size() < total)
                    return Action::None;
                SimReceived r;
                r.channel = SimChannel::Bootloader;
                r.cmd = code;
                r.payload = c.buf.mid(BOOT_HEADER_SIZE, total - BOOT_HEADER_SIZE);
                c.buf.remove(0, total);
                const QByteArray payload = r.payload;
                record(std::move(r));
                const Action a = handle_boot(c, code, payload);
                if (a != Action::None)
                    return a;
            }
        }
    }

    // Serves the listener in `mode` until something ends the session: a
    // reboot, the end of an upgrade or stop().
    Action serve(SimMode mode)
    {
        Conn c;
        char buf[4096];
        while (!stopping.load()) {
            pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {c.sock.valid() ? c.sock.fd() : -1, POLLIN, 0}};
            const int rc = ::poll(fds, 2, POLL_MS);
            if (rc <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                net::Socket s = listener.accept(0, nullptr, nullptr);
                if (s.valid()) {
                    s.set_send_timeout(2.0);
                    s.set_nodelay();
                    c = Conn();  // the newest connection wins
                    c.sock = std::move(s);
                    q->connections_accepted_.fetch_add(1);
                }
                continue;
            }
            if (c.sock.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const net::IoResult r = c.sock.recv(buf, sizeof buf);
                if (r.status == net::IoStatus::Timeout)
                    continue;
                if (!r.ok()) {
                    c = Conn();
                    continue;
                }
                c.buf.append(buf, int(r.bytes));
                const Action a = process(c, mode);
                if (a == Action::Drop) {
                    c = Conn();
                } else if (a != Action::None) {
                    // The device goes down before the peer sees the link end,
                    // so whoever waits for the restart sees it begin.
                    listener.close();
                    q->set_streaming(false);
                    set_mode(SimMode::Restarting);
                    c.sock.shutdown();
                    return a;
                }
            }
        }
        return Action::None;
    }

    void command_main()
    {
        SimMode mode = SimMode::Application;
        while (!stopping.load()) {
            set_mode(mode);
            const Action a = serve(mode);
            if (stopping.load())
                break;
            const uint16_t old_port = q->command_port_.load();
            const uint16_t old_config_port = active.tcp_port;
            int delay = opt.reboot_delay_ms;
            SimMode next = SimMode::Application;
            if (a == Action::ToBootloader) {
                if (opt.faults.bootloader_never) {
                    while (sleep_ms(1000)) {
                    }
                    break;
                }
                delay = opt.bootloader_delay_ms;
                next = SimMode::Bootloader;
            } else if (a == Action::AppRestart) {
                delay = opt.app_restart_delay_ms;
            }
            if (!sleep_ms(delay))
                break;
            uint16_t port = old_port;
            if (next == SimMode::Application) {
                boot_model();
                // A reboot moves the link only when the configuration names a new port.
                std::lock_guard<std::mutex> lk(m);
                if (active.tcp_port != old_config_port)
                    port = active.tcp_port;
            }
            if (next == SimMode::Bootloader)
                boot = Upload();
            while (!open_listener(port, nullptr)) {
                if (!sleep_ms(100))
                    return;
            }
            mode = next;
        }
    }

    // ---- discovery -----------------------------------------------------------

    void discovery_main()
    {
        char buf[2048];
        discovery.set_recv_timeout(POLL_MS / 1000.0);
        while (!stopping.load()) {
            net::Endpoint from;
            const net::IoResult r = discovery.recv_from(buf, sizeof buf, &from);
            if (!r.ok())
                continue;
            uint16_t seq = 0;
            if (q->mode_.load() != SimMode::Application || !is_discovery_request(QByteArray(buf, int(r.bytes)), &seq))
                continue;
            DiscoveryIdentity id;
            {
                std::lock_guard<std::mutex> lk(m);
                id.name = product.name;
                id.model = product.model;
                id.serial = product.serial;
                id.part_number = product.part_number;
                id.ip = active.local_ip;
                id.mac = active.mac;
                id.tcp_port = q->command_port_.load();
                id.udp_port = active.udp_port;
                const VersionRecord& fw = versions[0];
                id.firmware = {{fw.major, fw.minor, fw.patch, fw.build}};
                id.status = 1;
            }
            const QByteArray resp = discovery_response(id, seq);
            const int copies = opt.faults.discovery_twice ? 2 : 1;
            for (int i = 0; i < copies; ++i) {
                if (discovery.send_to(resp.constData(), size_t(resp.size()), from).ok())
                    q->discovery_replies_sent_.fetch_add(1);
            }
        }
    }

    // ---- scan stream ---------------------------------------------------------

    Scene scene;
    net::Socket scan_sock;
    int scan_angle = 0;          // start of the next frame, hundredths of a degree
    uint16_t scan_sequence = 0;
    uint64_t total_points = 0;

    void send_datagram(const QByteArray& d, const net::Endpoint& to)
    {
        scan_sock.send_to(d.constData(), size_t(d.size()), to);
    }

    QByteArray next_scan_frame()
    {
        const uint16_t speed = speed_deg_s();
        const uint32_t ts = uptime_ms();
        const int start = scan_angle;
        const bool legacy = opt.scan_format == ScanFormat::Legacy;
        scan_angle = (scan_angle + (legacy ? FRAME_SPAN_CDEG : UNIFIED_TURN_CDEG)) % 36000;
        std::vector<ScanSample> pts;
        if (legacy) {
            for (int i = 0; i < LEGACY_SCAN_POINTS; ++i) {
                const int a = start + i * LEGACY_POINT_STEP_CDEG;
                pts.push_back({uint16_t(a % 36000), scene.distance_mm(a), scene.intensity(a), 0});
            }
            total_points += pts.size();
            const int end = (start + (LEGACY_SCAN_POINTS - 1) * LEGACY_POINT_STEP_CDEG) % 36000;
            return legacy_scan_frame(ts, scan_sequence++, speed, uint16_t(start), uint16_t(end),
                                     uint16_t(ts & 0xFFFF), pts);
        }
        for (int i = 0; i < UNIFIED_POINTS; ++i) {
            const int a = start + i * UNIFIED_STEP_CDEG;
            const uint16_t dist = scene.distance_mm(a);
            pts.push_back({uint16_t(a % 36000), dist, scene.intensity(a), uint8_t(dist ? 200 : 0)});
        }
        total_points += pts.size();
        const int end = (start + (UNIFIED_POINTS - 1) * UNIFIED_STEP_CDEG) % 36000;
        return unified_scan_frame(opt.vendor_id, scan_sequence++, ts, speed, uint16_t(start), uint16_t(end), pts);
    }

    QByteArray status_frame()
    {
        const uint32_t ts = uptime_ms();
        if (opt.scan_format == ScanFormat::Legacy) {
            QByteArray body;
            put_u8(body, 1);  // running
            put_u16(body, speed_deg_s());
            put_u16(body, 365);  // temperature, tenths
            put_u32(body, ts / 1000);
            return legacy_status_frame(ts, scan_sequence++, body);
        }
        UnifiedStatus s;
        s.device_status = 1;
        s.motor_speed = speed_deg_s();
        s.temperature_ddeg = 365;
        s.voltage = 5020;
        s.uptime = ts / 1000;
        s.total_scans = uint32_t(q->scan_frames_sent_.load());
        s.total_points = uint32_t(total_points);
        return unified_status_frame(opt.vendor_id, scan_sequence++, ts, s);
    }

    // A rotating set of datagrams that a receiver must drop or report.
    QByteArray malformed(uint64_t n)
    {
        const QByteArray good = legacy_scan_frame(uptime_ms(), scan_sequence, 0, 0, 0, 0, {});
        switch (n % 6) {
        case 0:
            return good.left(13);                  // shorter than any header
        case 1:
            return QByteArray(60, char(0x5A));     // no known marker
        case 2: {
            QByteArray d = good.left(20);          // legacy configuration frame
            d[5] = 3;
            return d;
        }
        case 3:
            return good.left(58);                  // scan without its checksum
        case 4:
            return unified_header(opt.vendor_id, 3, scan_sequence, 0, uptime_ms());  // configuration
        default:
            return unified_header(opt.vendor_id, 1, scan_sequence, 7, uptime_ms()) + QByteArray(7, '\0');
        }
    }

    void send_scan_frame_once()
    {
        std::lock_guard<std::mutex> lk(scan_m);
        const QByteArray f = next_scan_frame();
        send_datagram(f, scan_target());
        q->scan_frames_sent_.fetch_add(1);
    }

    std::mutex scan_m;  // the frame generator is shared with GET_DATA

    void scan_main()
    {
        using namespace std::chrono;
        uint64_t n = 0;
        Clock::time_point epoch;
        double period = 0;
        Clock::time_point next_status = Clock::now();
        bool was_streaming = false;
        while (!stopping.load()) {
            const bool on = q->streaming_.load() && q->mode_.load() == SimMode::Application;
            if (!on) {
                was_streaming = false;
                std::unique_lock<std::mutex> lk(wait_m);
                wait_cv.wait_for(lk, milliseconds(POLL_MS), [&] {
                    return stopping.load() || (q->streaming_.load() && q->mode_.load() == SimMode::Application);
                });
                continue;
            }
            double rate;
            {
                std::lock_guard<std::mutex> lk(m);
                rate = scan_rate;
            }
            const double want = rate > 0 ? 1.0 / rate : 1.0;
            if (!was_streaming || want != period) {
                // Absolute deadlines from here on: epoch + n * period, so that
                // a late frame does not shift every frame after it.
                period = want;
                epoch = Clock::now();
                n = 0;
                was_streaming = true;
                next_status = epoch;
            }
            const Clock::time_point due = epoch + duration_cast<Clock::duration>(duration<double>(period * double(n)));
            const auto now = Clock::now();
            if (due > now) {
                if (due - now > milliseconds(20)) {
                    std::unique_lock<std::mutex> lk(wait_m);
                    wait_cv.wait_until(lk, std::min(due, now + milliseconds(POLL_MS)), [&] {
                        return stopping.load() || !q->streaming_.load();
                    });
                    continue;  // re-evaluate: stopped, rate changed, or not yet due
                }
                std::this_thread::sleep_until(due);
            } else if (now - due > seconds(1)) {
                // Far behind (a stall): start counting afresh instead of bursting.
                epoch = now;
                n = 0;
            }
            ++n;
            const net::Endpoint to = scan_target();
            {
                std::lock_guard<std::mutex> lk(scan_m);
                const QByteArray f = next_scan_frame();
                send_datagram(f, to);
                const uint64_t sent = q->scan_frames_sent_.fetch_add(1) + 1;
                if (opt.faults.scan_malformed_every > 0 && sent % uint64_t(opt.faults.scan_malformed_every) == 0) {
                    send_datagram(malformed(q->malformed_sent_.load()), to);
                    q->malformed_sent_.fetch_add(1);
                }
                const bool want_status = opt.scan_format == ScanFormat::Unified || opt.legacy_status;
                if (want_status && Clock::now() >= next_status) {
                    next_status += seconds(1);
                    send_datagram(status_frame(), to);
                    q->status_frames_sent_.fetch_add(1);
                }
            }
        }
    }
};

// ---- SimDevice ---------------------------------------------------------------

SimDevice::SimDevice(SimOptions options) : opt_(std::move(options))
{
}

SimDevice::~SimDevice()
{
    stop();
}

bool SimDevice::start(std::string* error)
{
    if (running_.load())
        return true;
    d_ = std::make_unique<Impl>(this);
    d_->scan_rate = opt_.scan_rate;
    d_->boot_model();
    if (!d_->open_listener(opt_.command_port, error)) {
        d_.reset();
        return false;
    }
    std::string err;
    if (opt_.discovery_enabled) {
        net::Socket s = net::Socket::udp(&err);
        // No address reuse: a second device on the same port must fail to
        // start rather than share the requests with the first.
        if (!(s.valid() && s.set_broadcast(&err) &&
              s.bind(opt_.bind_address, opt_.discovery_port, &err))) {
            if (error)
                *error = "cannot bind discovery port " + opt_.bind_address + ":" +
                         std::to_string(opt_.discovery_port) + ": " + err;
            d_.reset();
            return false;
        }
        d_->discovery = std::move(s);
        discovery_port_.store(d_->discovery.local_port());
    }
    d_->scan_sock = net::Socket::udp(&err);
    if (!d_->scan_sock.valid()) {
        if (error)
            *error = "cannot make the scan socket: " + err;
        d_.reset();
        return false;
    }
    d_->scan_sock.set_broadcast();
    d_->scan_sock.set_send_timeout(0.2);
    streaming_.store(opt_.stream_at_start);
    running_.store(true);
    mode_.store(SimMode::Application);
    d_->command_thread = std::thread([this] { d_->command_main(); });
    if (opt_.discovery_enabled)
        d_->discovery_thread = std::thread([this] { d_->discovery_main(); });
    d_->scan_thread = std::thread([this] { d_->scan_main(); });
    return true;
}

void SimDevice::stop()
{
    if (!d_)
        return;
    {
        std::lock_guard<std::mutex> lk(d_->wait_m);
        d_->stopping.store(true);
    }
    d_->wait_cv.notify_all();
    for (std::thread* t : {&d_->command_thread, &d_->discovery_thread, &d_->scan_thread}) {
        if (t->joinable())
            t->join();
    }
    d_->listener.close();
    d_->discovery.close();
    d_->scan_sock.close();
    running_.store(false);
    d_->set_mode(SimMode::Off);
    // The model stays readable after stop(); only the threads and sockets go.
}

bool SimDevice::wait_for_mode(SimMode mode, int timeout_ms) const
{
    if (!d_)
        return mode == SimMode::Off;
    std::unique_lock<std::mutex> lk(d_->log_m);
    return d_->log_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return mode_.load() == mode; });
}

std::vector<SimReceived> SimDevice::received() const
{
    if (!d_)
        return {};
    std::lock_guard<std::mutex> lk(d_->log_m);
    return d_->log;
}

size_t SimDevice::received_count(int code) const
{
    if (!d_)
        return 0;
    std::lock_guard<std::mutex> lk(d_->log_m);
    if (code < 0)
        return d_->log.size();
    return size_t(std::count_if(d_->log.begin(), d_->log.end(), [&](const SimReceived& r) { return r.cmd == code; }));
}

bool SimDevice::wait_for_received(int code, size_t count, int timeout_ms) const
{
    if (!d_)
        return false;
    std::unique_lock<std::mutex> lk(d_->log_m);
    return d_->log_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        const size_t n = code < 0 ? d_->log.size()
                                  : size_t(std::count_if(d_->log.begin(), d_->log.end(),
                                                         [&](const SimReceived& r) { return r.cmd == code; }));
        return n >= count;
    });
}

void SimDevice::clear_received()
{
    if (!d_)
        return;
    std::lock_guard<std::mutex> lk(d_->log_m);
    d_->log.clear();
}

std::array<uint8_t, 4> SimDevice::firmware_version() const
{
    VersionRecord fw = factory_versions()[0];
    if (d_) {
        std::lock_guard<std::mutex> lk(d_->m);
        fw = d_->versions[0];
    }
    return {{fw.major, fw.minor, fw.patch, fw.build}};
}

NetConfig SimDevice::config() const
{
    if (!d_)
        return NetConfig();
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->ram;
}

NetConfig SimDevice::active_config() const
{
    if (!d_)
        return NetConfig();
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->active;
}

bool SimDevice::has_flash_config() const
{
    if (!d_)
        return false;
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->flash.has_value();
}

QByteArray SimDevice::installed_image() const
{
    if (!d_)
        return {};
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->installed;
}

uint8_t SimDevice::ota_state() const
{
    if (!d_)
        return OTA_IDLE;
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->ota_state;
}

void SimDevice::set_streaming(bool on)
{
    streaming_.store(on);
    if (d_)
        d_->wait_cv.notify_all();
}

void SimDevice::set_scan_rate(double frames_per_second)
{
    if (!d_) {
        opt_.scan_rate = frames_per_second;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(d_->m);
        d_->scan_rate = frames_per_second;
    }
    d_->wait_cv.notify_all();
}

net::Endpoint SimDevice::scan_target() const
{
    if (!d_)
        return {};
    return d_->scan_target();
}

}  // namespace sim
