/*
 * Gives threads that share one simulator their interruptible waits and a bounded history of
 * received frames. The waits for a stop use one mutex and condition variable; mode changes and the
 * frame log share another pair, so each of their waiters tests its own condition again after a
 * notification. Counters keep growing until cleared while stored frames are dropped oldest first,
 * so a count can exceed what received() returns.
 */
#include "sim/sim_runtime.h"

#include <algorithm>
#include <utility>

namespace sim {

bool SimRuntime::sleep_ms(int ms)
{
    std::unique_lock<std::mutex> lk(wait_m_);
    // wait_for() returns the predicate's value, hence the negation. A wake() without stop leaves
    // the predicate false, so the sleep goes on for the time left.
    return !wait_cv_.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)), [&] { return stopping.load(); });
}

void SimRuntime::wake(bool stop)
{
    {
        std::lock_guard<std::mutex> lk(wait_m_);
        // Set under wait_m_, so that a waiter cannot miss it between testing its predicate and
        // blocking.
        if (stop)
            stopping.store(true);
    }
    wait_cv_.notify_all();
}

void SimRuntime::set_listen_address(const std::string& address)
{
    std::lock_guard<std::mutex> lk(address_m_);
    listen_address_ = address;
}

std::string SimRuntime::listen_address() const
{
    std::lock_guard<std::mutex> lk(address_m_);
    return listen_address_;
}

void SimRuntime::set_mode(SimMode m)
{
    {
        std::lock_guard<std::mutex> lk(log_m_);
        mode.store(m);
    }
    log_cv_.notify_all();
}

bool SimRuntime::wait_for_mode(SimMode m, int timeout_ms) const
{
    std::unique_lock<std::mutex> lk(log_m_);
    return log_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return mode.load() == m; });
}

void SimRuntime::set_streaming(bool on)
{
    model.streaming.store(on);
    wake();
}

void SimRuntime::event(const std::string& text) const
{
    if (opt.on_event)
        opt.on_event(text);
}

void SimRuntime::record(SimReceived r)
{
    {
        std::lock_guard<std::mutex> lk(log_m_);
        ++counts_[size_t(r.cmd) & 0xFF];
        ++total_;
        // A frame larger than the whole byte budget is counted, not kept.
        const size_t bytes = size_t(r.payload.size());
        if (opt.record_frames > 0 && bytes <= opt.record_bytes) {
            log_bytes_ += bytes;
            log_.push_back(std::move(r));
            // With a budget of 100 bytes, a stored 60 and a new 50 make 110, so the 60 goes. The
            // new frame alone fits both limits, so the loop ends before the log is empty.
            while (log_.size() > opt.record_frames || log_bytes_ > opt.record_bytes) {
                log_bytes_ -= size_t(log_.front().payload.size());
                log_.pop_front();
            }
        }
    }
    log_cv_.notify_all();
}

size_t SimRuntime::recorded_bytes() const
{
    std::lock_guard<std::mutex> lk(log_m_);
    return log_bytes_;
}

std::vector<SimReceived> SimRuntime::received() const
{
    std::lock_guard<std::mutex> lk(log_m_);
    return std::vector<SimReceived>(log_.begin(), log_.end());
}

size_t SimRuntime::count_locked(int cmd) const
{
    // The caller holds log_m_; locking it here again would deadlock the wait predicate.
    if (cmd < 0)
        return size_t(total_);
    return cmd < 256 ? size_t(counts_[size_t(cmd)]) : 0;
}

size_t SimRuntime::received_count(int cmd) const
{
    std::lock_guard<std::mutex> lk(log_m_);
    return count_locked(cmd);
}

bool SimRuntime::wait_for_received(int cmd, size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lk(log_m_);
    return log_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(cmd) >= count; });
}

void SimRuntime::clear_received()
{
    std::lock_guard<std::mutex> lk(log_m_);
    log_.clear();
    log_bytes_ = 0;
    counts_.fill(0);
    total_ = 0;
}

}  // namespace sim
