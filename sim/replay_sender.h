#pragma once
// Sends a recording of a scan stream (a pcap or pcapng capture) to the scan
// target as if it were the live stream: the datagrams in the recorded order,
// with the recorded time between them divided by the speed. With looping the
// recording starts over at its end; without, the sender stops there.

#include "core/factory_defaults.h"
#include "net/socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

struct ReplayOptions {
    std::string file;
    double speed = 1.0;  // 2 = twice as fast as recorded
    bool loop = false;
    int port = FACTORY_SCAN_PORT;  // the destination port of the datagrams taken from the capture
};

class ReplaySender {
public:
    // `target` is asked at the start of every pass where the datagrams go.
    ReplaySender(ReplayOptions options, std::function<net::Endpoint()> target);
    ~ReplaySender();
    ReplaySender(const ReplaySender&) = delete;
    ReplaySender& operator=(const ReplaySender&) = delete;

    // Checks that the file reads as a capture, then starts sending.
    bool start(std::string* error);
    void stop();
    // Waits until a replay without looping has sent everything (or failed).
    bool wait_finished(int timeout_ms) const;

    bool finished() const { return finished_.load(); }
    uint64_t sent() const { return sent_.load(); }
    uint64_t passes() const { return passes_.load(); }
    // Why a pass ended early (a truncated file), or why the replay stopped.
    std::string message() const;

private:
    void run();
    bool pace_until(int64_t due_ns);
    void set_message(const std::string& m);

    ReplayOptions opt_;
    std::function<net::Endpoint()> target_;
    net::Socket sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> passes_{0};
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string message_;
};

}  // namespace sim
