/*
 * Builds the runtime and its three servers on start(), ends them in a fixed order on stop(), and
 * passes every query on to them. The implementation object exists from a successful start() until
 * the next one replaces it or the device is destroyed, so results can still be read after stop().
 * Before that, queries answer with zero, empty or factory values. Model fields are read under the
 * model's mutex, while counters, ports and mode are atomics.
 */
#include "sim/sim_device.h"

#include "sim/discovery_server.h"
#include "sim/link_host.h"
#include "sim/scan_server.h"
#include "sim/sim_runtime.h"

#include <mutex>

namespace sim {

// Member order matters: rt comes first because the servers refer to it, and scan precedes link
// because link's callback calls into scan. Destruction runs in reverse, so neither is used after
// it is gone.
struct SimDevice::Impl {
    explicit Impl(const SimOptions& opt) : rt(opt), scan(rt), discovery(rt), link(rt, [this] { scan.send_one(); }) {}

    SimRuntime rt;
    ScanServer scan;
    DiscoveryServer discovery;
    LinkHost link;
};

SimDevice::SimDevice(SimOptions options) : opt_(std::move(options))
{
}

SimDevice::~SimDevice()
{
    stop();
}

bool SimDevice::start(std::string* error)
{
    // Starting a running device changes nothing. A start after stop() goes on to build a new Impl,
    // so the model, counters and record begin afresh.
    if (running_.load())
        return true;
    const std::string wrong = identity_error(opt_);
    if (!wrong.empty()) {
        if (error)
            *error = wrong;
        return false;
    }
    d_ = std::make_unique<Impl>(opt_);
    SimRuntime& rt = d_->rt;
    {
        std::lock_guard<std::mutex> lk(rt.model.m);
        rt.model.power_up();
    }
    // All sockets are opened before any thread starts, so a failure can drop the whole Impl with
    // nothing to join. The first failure skips the remaining opens, which leaves its message in
    // *error.
    if (!d_->link.open(opt_.command_port, error) || (opt_.discovery_enabled && !d_->discovery.open(error)) ||
        !d_->scan.open(error)) {
        d_.reset();
        return false;
    }
    // Set before the threads start: the scan loop sends only while streaming is on and the mode is
    // Application.
    rt.model.streaming.store(opt_.stream_at_start);
    running_.store(true);
    rt.mode.store(SimMode::Application);
    d_->link.start();
    if (opt_.discovery_enabled)
        d_->discovery.start();
    d_->scan.start();
    return true;
}

void SimDevice::stop()
{
    if (!d_)
        return;
    // The wake comes first, since each join waits for a loop that ends only once it is told to
    // stop.
    d_->rt.wake(true);
    // The link goes before the scan server: a GET_DATA can call scan.send_one(), which needs the
    // socket that scan.join() closes.
    d_->link.join();
    // Also called when discovery is disabled, so join() has to accept a server that was never
    // started.
    d_->discovery.join();
    d_->scan.join();
    running_.store(false);
    // Set after the joins, when no server thread is left to change the mode again.
    d_->rt.set_mode(SimMode::Off);
    // The model stays readable after stop(); only the threads and sockets go.
}

uint16_t SimDevice::command_port() const
{
    return d_ ? d_->rt.command_port.load() : 0;
}

uint16_t SimDevice::discovery_port() const
{
    return d_ ? d_->rt.discovery_port.load() : 0;
}

std::string SimDevice::listen_address() const
{
    return d_ ? d_->rt.listen_address() : std::string();
}

void SimDevice::power_cycle()
{
    if (!d_)
        return;
    // The flag is stored before the wake, so a loop that wakes up finds it set.
    d_->rt.power_cycle_requested.store(true);
    d_->rt.wake();
}

SimMode SimDevice::mode() const
{
    return d_ ? d_->rt.mode.load() : SimMode::Off;
}

bool SimDevice::wait_for_mode(SimMode mode, int timeout_ms) const
{
    // Without an Impl no mode change can arrive, so this answers at once instead of waiting.
    if (!d_)
        return mode == SimMode::Off;
    return d_->rt.wait_for_mode(mode, timeout_ms);
}

std::vector<SimReceived> SimDevice::received() const
{
    return d_ ? d_->rt.received() : std::vector<SimReceived>();
}

size_t SimDevice::recorded_bytes() const
{
    return d_ ? d_->rt.recorded_bytes() : 0;
}

size_t SimDevice::received_count(int code) const
{
    return d_ ? d_->rt.received_count(code) : 0;
}

bool SimDevice::wait_for_received(int code, size_t count, int timeout_ms) const
{
    return d_ && d_->rt.wait_for_received(code, count, timeout_ms);
}

void SimDevice::clear_received()
{
    if (d_)
        d_->rt.clear_received();
}

uint64_t SimDevice::scan_frames_sent() const
{
    // Includes the frames sent for GET_DATA; malformed and status datagrams have their own
    // counters.
    return d_ ? d_->rt.counters.scan_frames_sent.load() : 0;
}

uint64_t SimDevice::status_frames_sent() const
{
    return d_ ? d_->rt.counters.status_frames_sent.load() : 0;
}

uint64_t SimDevice::malformed_sent() const
{
    return d_ ? d_->rt.counters.malformed_sent.load() : 0;
}

uint64_t SimDevice::discovery_replies_sent() const
{
    return d_ ? d_->rt.counters.discovery_replies_sent.load() : 0;
}

uint64_t SimDevice::connections_accepted() const
{
    return d_ ? d_->rt.counters.connections_accepted.load() : 0;
}

uint64_t SimDevice::connections_refused() const
{
    return d_ ? d_->rt.counters.connections_refused.load() : 0;
}

uint64_t SimDevice::discovery_requests_ignored() const
{
    return d_ ? d_->rt.counters.discovery_requests_ignored.load() : 0;
}

uint64_t SimDevice::get_data_ignored() const
{
    return d_ ? d_->rt.counters.get_data_ignored.load() : 0;
}

uint64_t SimDevice::reply_frames_sent() const
{
    return d_ ? d_->rt.counters.reply_frames_sent.load() : 0;
}

std::array<uint8_t, 4> SimDevice::firmware_version() const
{
    VersionRecord fw = factory_versions()[0];
    if (d_) {
        std::lock_guard<std::mutex> lk(d_->rt.model.m);
        fw = d_->rt.model.versions[0];
    }
    return {{fw.major, fw.minor, fw.patch, fw.build}};
}

NetConfig SimDevice::config() const
{
    if (!d_)
        return factory_config(opt_);
    // The copy is made before the guard unlocks, so the caller gets a consistent snapshot.
    std::lock_guard<std::mutex> lk(d_->rt.model.m);
    return d_->rt.model.ram;
}

NetConfig SimDevice::active_config() const
{
    if (!d_)
        return factory_config(opt_);
    std::lock_guard<std::mutex> lk(d_->rt.model.m);
    return d_->rt.model.active;
}

bool SimDevice::has_flash_config() const
{
    if (!d_)
        return false;
    std::lock_guard<std::mutex> lk(d_->rt.model.m);
    return d_->rt.model.flash.has_value();
}

QByteArray SimDevice::installed_image() const
{
    if (!d_)
        return {};
    std::lock_guard<std::mutex> lk(d_->rt.model.m);
    return d_->rt.model.installed;
}

uint8_t SimDevice::ota_state() const
{
    if (!d_)
        return OTA_IDLE;
    std::lock_guard<std::mutex> lk(d_->rt.model.m);
    return d_->rt.model.ota_state;
}

bool SimDevice::streaming() const
{
    return d_ && d_->rt.model.streaming.load();
}

void SimDevice::set_streaming(bool on)
{
    if (d_)
        d_->rt.set_streaming(on);
}

void SimDevice::set_scan_rate(double frames_per_second)
{
    // Before the first start the rate goes into the options that start() uses. Later calls change
    // only the running model, so a restart begins from the options' rate again.
    if (!d_) {
        opt_.scan_rate = frames_per_second;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(d_->rt.model.m);
        d_->rt.model.scan_rate = frames_per_second;
    }
    // The scan loop compares the rate on each streaming pass and restarts its deadlines when it
    // differs: 120 gives a period of 8.33 ms, zero or less gives one second.
    d_->rt.wake();
}

net::Endpoint SimDevice::scan_target() const
{
    if (!d_)
        return {};
    // No lock here: target() takes the model's mutex itself, and std::mutex cannot be locked twice
    // by one thread.
    return d_->scan.target();
}

}  // namespace sim
