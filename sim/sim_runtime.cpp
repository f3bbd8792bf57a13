#include "sim/sim_runtime.h"

#include <algorithm>

namespace sim {

bool SimRuntime::sleep_ms(int ms)
{
    std::unique_lock<std::mutex> lk(wait_m_);
    return !wait_cv_.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)), [&] { return stopping.load(); });
}

void SimRuntime::wake(bool stop)
{
    {
        std::lock_guard<std::mutex> lk(wait_m_);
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

void SimRuntime::record(SimReceived r)
{
    {
        std::lock_guard<std::mutex> lk(log_m_);
        log_.push_back(std::move(r));
    }
    log_cv_.notify_all();
}

std::vector<SimReceived> SimRuntime::received() const
{
    std::lock_guard<std::mutex> lk(log_m_);
    return log_;
}

size_t SimRuntime::count_locked(int cmd) const
{
    if (cmd < 0)
        return log_.size();
    return size_t(std::count_if(log_.begin(), log_.end(), [&](const SimReceived& r) { return r.cmd == cmd; }));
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
}

}  // namespace sim
