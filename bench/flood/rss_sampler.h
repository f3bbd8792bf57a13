#pragma once
// The resident memory of this process, followed on a thread of its own.

#include "bench/support/process_stats.h"

#include <atomic>
#include <chrono>
#include <thread>

// Resident memory, sampled off the UI thread (a busy UI thread would miss the
// peak), every 10 ms.
class RssSampler {
public:
    RssSampler()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long rss = status_kb("VmRSS:");
                current_ = rss;
                long peak = peak_.load();
                while (rss > peak && !peak_.compare_exchange_weak(peak, rss)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RssSampler()
    {
        stop_ = true;
        thread_.join();
    }
    long current() const { return current_; }
    long peak() const { return peak_; }
    void reset_peak() { peak_ = current_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> current_{0};
    std::atomic<long> peak_{0};
    std::thread thread_;
};
