#include "sim/scan_server.h"

#include "core/bytes.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr int POLL_MS = 50;            // how often an idle loop looks at the stop flag
constexpr int FRAME_SPAN_CDEG = 3000;  // each legacy frame covers the next 30 degrees
// Unified frames carry their own point angles, so each one sweeps the whole
// room (24 points, 15 degrees apart) and the next one is turned 1.25 degrees:
// a view that shows only the latest frame still shows the room's outline.
constexpr int UNIFIED_STEP_CDEG = 1500;
constexpr int UNIFIED_TURN_CDEG = 125;

}  // namespace

ScanServer::~ScanServer()
{
    join();
}

net::Socket scan_sender_socket(const char* what, std::string* error)
{
    std::string err;
    net::Socket sock = net::Socket::udp(&err);
    if (!sock.valid()) {
        if (error)
            *error = std::string("cannot make the ") + what + " socket: " + err;
        return sock;
    }
    sock.set_broadcast();
    sock.set_send_timeout(0.2);
    return sock;
}

bool ScanServer::open(std::string* error)
{
    sock_ = scan_sender_socket("scan", error);
    if (!sock_.valid())
        return false;
    // A board bound to one address streams from it, so a receiver can tell
    // the boards of one machine apart by source address.
    const std::string& address = rt_.opt.bind_address;
    std::string err;
    if (!address.empty() && address != "0.0.0.0" && !sock_.bind(address, 0, &err)) {
        if (error)
            *error = "cannot bind the scan socket to " + address + ": " + err;
        sock_.close();
        return false;
    }
    return true;
}

void ScanServer::start()
{
    thread_ = std::thread([this] { run(); });
}

void ScanServer::join()
{
    if (thread_.joinable())
        thread_.join();
    sock_.close();
}

net::Endpoint ScanServer::target() const
{
    const SimOptions& opt = rt_.opt;
    std::lock_guard<std::mutex> lk(rt_.model.m);
    const NetConfig& active = rt_.model.active;
    net::Endpoint ep;
    if (!opt.scan_target_ip.empty())
        ep.ip = opt.scan_target_ip;
    else if (is_loopback_address(opt.bind_address))
        ep.ip = "127.0.0.1";
    else
        ep.ip = dotted(active.remote_ip);
    ep.port = opt.scan_target_port ? opt.scan_target_port : active.remote_udp_port;
    return ep;
}

uint16_t ScanServer::speed_deg_s()
{
    DeviceModel& d = rt_.model;
    std::lock_guard<std::mutex> lk(d.m);
    return uint16_t(std::lround(d.motor.speed_hz(d.now()) * 360.0));
}

void ScanServer::send(const QByteArray& d, const net::Endpoint& to)
{
    sock_.send_to(d.constData(), size_t(d.size()), to);
}

void ScanServer::send_batch(const net::Endpoint& to)
{
    datagrams_.clear();
    for (const QByteArray& d : batch_)
        datagrams_.push_back({d.constData(), size_t(d.size())});
    sock_.send_each_to(datagrams_.data(), datagrams_.size(), to);
}

QByteArray ScanServer::next_scan_frame()
{
    const uint16_t speed = speed_deg_s();
    const uint32_t ts = rt_.model.uptime_ms();
    const int start = angle_;
    const bool legacy = rt_.opt.scan_format == ScanFormat::Legacy;
    angle_ = (angle_ + (legacy ? FRAME_SPAN_CDEG : UNIFIED_TURN_CDEG)) % 36000;
    std::vector<ScanSample> pts;
    if (legacy) {
        for (int i = 0; i < LEGACY_SCAN_POINTS; ++i) {
            const int a = start + i * LEGACY_POINT_STEP_CDEG;
            pts.push_back({uint16_t(a % 36000), scene_.distance_mm(a), scene_.intensity(a), 0});
        }
        total_points_ += pts.size();
        const int end = (start + (LEGACY_SCAN_POINTS - 1) * LEGACY_POINT_STEP_CDEG) % 36000;
        return legacy_scan_frame(ts, sequence_++, speed, uint16_t(start), uint16_t(end), uint16_t(ts & 0xFFFF), pts);
    }
    for (int i = 0; i < UNIFIED_POINTS; ++i) {
        const int a = start + i * UNIFIED_STEP_CDEG;
        const uint16_t dist = scene_.distance_mm(a);
        pts.push_back({uint16_t(a % 36000), dist, scene_.intensity(a), uint8_t(dist ? 200 : 0)});
    }
    total_points_ += pts.size();
    const int end = (start + (UNIFIED_POINTS - 1) * UNIFIED_STEP_CDEG) % 36000;
    return unified_scan_frame(rt_.opt.vendor_id, sequence_++, ts, speed, uint16_t(start), uint16_t(end), pts);
}

QByteArray ScanServer::status_frame()
{
    const uint32_t ts = rt_.model.uptime_ms();
    if (rt_.opt.scan_format == ScanFormat::Legacy) {
        QByteArray body;
        put_u8(body, 1);  // running
        put_u16(body, speed_deg_s());
        put_u16(body, 365);  // temperature, tenths
        put_u32(body, ts / 1000);
        return legacy_status_frame(ts, sequence_++, body);
    }
    UnifiedStatus s;
    s.device_status = 1;
    s.motor_speed = speed_deg_s();
    s.temperature_ddeg = 365;
    s.voltage = 5020;
    s.uptime = ts / 1000;
    s.total_scans = uint32_t(rt_.counters.scan_frames_sent.load());
    s.total_points = uint32_t(total_points_);
    return unified_status_frame(rt_.opt.vendor_id, sequence_++, ts, s);
}

// A rotating set of datagrams that a receiver must drop or report.
QByteArray ScanServer::malformed(uint64_t n)
{
    const uint8_t vendor = rt_.opt.vendor_id;
    const uint32_t ts = rt_.model.uptime_ms();
    const QByteArray good = legacy_scan_frame(ts, sequence_, 0, 0, 0, 0, {});
    switch (n % 6) {
    case 0: return good.left(13);               // shorter than any header
    case 1: return QByteArray(60, char(0x5A));  // no known marker
    case 2: {
        QByteArray d = good.left(20);  // legacy configuration frame
        d[5] = 3;
        return d;
    }
    case 3: return good.left(58);                                // scan without its checksum
    case 4: return unified_header(vendor, 3, sequence_, 0, ts);  // configuration
    default: return unified_header(vendor, 1, sequence_, 7, ts) + QByteArray(7, '\0');
    }
}

void ScanServer::send_one()
{
    std::lock_guard<std::mutex> lk(gen_m_);
    if (!get_data_limit_.allow(std::string(), Clock::now())) {
        rt_.counters.get_data_ignored.fetch_add(1);
        return;
    }
    const QByteArray f = next_scan_frame();
    send(f, target());
    rt_.counters.scan_frames_sent.fetch_add(1);
}

void ScanServer::run()
{
    using namespace std::chrono;
    const SimOptions& opt = rt_.opt;
    SimCounters& count = rt_.counters;
    auto streaming = [this] { return rt_.model.streaming.load() && rt_.mode.load() == SimMode::Application; };
    uint64_t n = 0;
    Clock::time_point epoch;
    double period = 0;
    Clock::time_point next_status = Clock::now();
    bool was_streaming = false;
    while (!rt_.stopping.load()) {
        if (!streaming()) {
            was_streaming = false;
            rt_.wait_until(Clock::now() + milliseconds(POLL_MS), streaming);
            continue;
        }
        double rate;
        {
            std::lock_guard<std::mutex> lk(rt_.model.m);
            rate = rt_.model.scan_rate;
        }
        const double want = rate > 0 ? 1.0 / rate : 1.0;
        if (!was_streaming || want != period) {
            // Absolute deadlines from here on: epoch + n * period, so that a
            // late frame does not shift every frame after it.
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
                rt_.wait_until(std::min(due, now + milliseconds(POLL_MS)),
                               [this] { return !rt_.model.streaming.load(); });
                continue;  // re-evaluate: stopped, rate changed, or not yet due
            }
            std::this_thread::sleep_until(due);
        } else if (now - due > seconds(1)) {
            // Far behind (a stall): start counting afresh instead of bursting.
            epoch = now;
            n = 0;
        }
        // Every frame that is due by now goes out in one system call: at high
        // rates the loop wakes later than a frame's period and finds several.
        const net::Endpoint to = target();
        std::lock_guard<std::mutex> lk(gen_m_);
        const bool want_status = opt.scan_format == ScanFormat::Unified || opt.legacy_status;
        const auto batch_time = std::max(now, due);
        batch_.clear();
        do {
            ++n;
            batch_.push_back(next_scan_frame());
            const uint64_t sent = count.scan_frames_sent.fetch_add(1) + 1;
            if (opt.faults.scan_malformed_every > 0 && sent % uint64_t(opt.faults.scan_malformed_every) == 0) {
                batch_.push_back(malformed(count.malformed_sent.load()));
                count.malformed_sent.fetch_add(1);
            }
            if (want_status && batch_time >= next_status) {
                next_status += seconds(1);
                batch_.push_back(status_frame());
                count.status_frames_sent.fetch_add(1);
            }
        } while (batch_.size() < MAX_BATCH &&
                 epoch + duration_cast<Clock::duration>(duration<double>(period * double(n))) <= batch_time);
        send_batch(to);
    }
}

}  // namespace sim
