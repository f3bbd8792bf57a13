#pragma once
// Discovery: answers each discovery request on the discovery port with one
// response (two with the discovery_twice switch) to the request's source,
// while the application runs. A response is 14 times the size of a request
// and goes wherever the request says it came from, so the answers are
// limited per second, per source address and in all.

#include "sim/sim_runtime.h"

#include "net/socket.h"

#include <string>
#include <thread>
#include <unordered_map>

namespace sim {

// Token buckets of one second: a source address may have `per_source`
// answers a second, all sources together `total`; 0 = no limit. The total is
// shared fairly: within a second, a source that already had its share of the
// total (the total over the sources heard from in this second or the one
// before) gets no more while others want theirs, so a flood from many
// addresses cannot take every answer from a real scanner. At most
// MAX_SOURCES addresses are remembered, so a flood from many addresses cannot
// grow the table. Also limits the sending of anything else asked for by
// whoever asks (one source, a total).
class AnswerLimit {
public:
    static constexpr size_t MAX_SOURCES = 1024;

    AnswerLimit(int per_source, int total);
    // True (and counted) when one more answer to `source` is allowed now.
    bool allow(const std::string& source, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at;
        int64_t second = -1;  // the second of `answered`
        int answered = 0;     // answers in that second
    };
    static void refill(Bucket& b, double rate, Clock::time_point now);
    int64_t second_of(Clock::time_point now);

    double per_source_;
    double total_;
    Bucket all_;
    std::unordered_map<std::string, Bucket> sources_;
    // Sources heard from in the current second and in the one before.
    int64_t second_ = -1;
    int heard_now_ = 0;
    int heard_before_ = 0;
    Clock::time_point first_;
};

class DiscoveryServer {
public:
    explicit DiscoveryServer(SimRuntime& rt) : rt_(rt) {}
    ~DiscoveryServer();

    // Binds the discovery port; false with a readable *error when it cannot.
    bool open(std::string* error);
    void start();
    // Joins the thread (call after rt.wake(true)) and closes the port.
    void join();

private:
    void run();

    SimRuntime& rt_;
    AnswerLimit limit_{rt_.opt.discovery_answers_per_source, rt_.opt.discovery_answers_total};
    net::Socket sock_;
    // With a shared port: answers go out from the bind address, as from a
    // board of its own, instead of from whatever address the kernel picks.
    net::Socket reply_;
    std::thread thread_;
};

}  // namespace sim
