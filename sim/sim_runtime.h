#pragma once
// What the protocol servers of one running simulator share: the options, the
// device model, the stop flag with its interruptible waits, the current mode,
// the log of received frames and the counters.

#include "sim/device_model.h"
#include "sim/sim_options.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct SimCounters {
    std::atomic<uint64_t> scan_frames_sent{0};
    std::atomic<uint64_t> status_frames_sent{0};
    std::atomic<uint64_t> malformed_sent{0};
    std::atomic<uint64_t> discovery_replies_sent{0};
    std::atomic<uint64_t> connections_accepted{0};  // served (a takeover included)
    std::atomic<uint64_t> connections_refused{0};   // closed at once: another link was in use
    std::atomic<uint64_t> reply_frames_sent{0};
    std::atomic<uint64_t> discovery_requests_ignored{0};  // over the answer limit
    std::atomic<uint64_t> get_data_ignored{0};            // GET_DATA over its answer limit
};

class SimRuntime {
public:
    explicit SimRuntime(const SimOptions& options) : opt(options), model(opt) {}

    const SimOptions opt;
    DeviceModel model;
    SimCounters counters;
    std::atomic<bool> stopping{false};
    std::atomic<SimMode> mode{SimMode::Off};
    std::atomic<uint16_t> command_port{0};
    std::atomic<uint16_t> discovery_port{0};
    // Set by SimDevice::power_cycle(); the link host takes it.
    std::atomic<bool> power_cycle_requested{false};

    // The address the command port listens on now.
    void set_listen_address(const std::string& address);
    std::string listen_address() const;

    // Sleeps unless the device is stopped meanwhile; false when stopping.
    bool sleep_ms(int ms);
    // Wakes every wait; with `stop`, ends them for good.
    void wake(bool stop = false);
    // Waits until `until`, or less when `ready` holds or the device stops.
    template <class Pred>
    void wait_until(Clock::time_point until, Pred ready)
    {
        std::unique_lock<std::mutex> lk(wait_m_);
        wait_cv_.wait_until(lk, until, [&] { return stopping.load() || ready(); });
    }

    void set_mode(SimMode mode);
    bool wait_for_mode(SimMode mode, int timeout_ms) const;
    void set_streaming(bool on);

    // Tells opt.on_event, when set.
    void event(const std::string& text) const;

    // Every received frame is counted by code; its bytes are kept only as
    // far as the options' record limits allow (none by default).
    void record(SimReceived r);
    // Payload bytes the record holds now.
    size_t recorded_bytes() const;
    std::vector<SimReceived> received() const;
    size_t received_count(int cmd) const;
    bool wait_for_received(int cmd, size_t count, int timeout_ms) const;
    void clear_received();

private:
    size_t count_locked(int cmd) const;

    mutable std::mutex address_m_;
    std::string listen_address_;
    std::mutex wait_m_;
    std::condition_variable wait_cv_;
    mutable std::mutex log_m_;
    mutable std::condition_variable log_cv_;
    std::deque<SimReceived> log_;
    size_t log_bytes_ = 0;
    std::array<uint64_t, 256> counts_{};
    uint64_t total_ = 0;
};

}  // namespace sim
