/*
 * Receives discovery requests on one thread and answers them from the model's current state,
 * within a rate limit. open() must succeed before start(), and join() returns only once the
 * runtime's stop flag is set. Each answer must pass the source's own token bucket, the bucket
 * common to all sources and a fair share of the current second's total. The limiter has no lock of
 * its own; here only the server's thread calls it.
 */
#include "sim/discovery_server.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>

namespace sim {

namespace {
constexpr double RECV_WAIT_S = 0.05;  // how often the loop looks at the stop flag
}

AnswerLimit::AnswerLimit(int per_source, int total) : per_source_(std::max(per_source, 0)), total_(std::max(total, 0))
{
    all_.tokens = total_;
    // The minimum time marks a bucket that was never refilled. refill() then only sets its time,
    // since subtracting this value from a real time would overflow.
    all_.at = Clock::time_point::min();
}

void AnswerLimit::refill(Bucket& b, double rate, Clock::time_point now)
{
    if (b.at == Clock::time_point::min() || now < b.at) {
        b.at = now;
        return;
    }
    const double dt = std::chrono::duration<double>(now - b.at).count();
    // At a rate of 5, a bucket holding 2 tokens has 4 after 0.4 s; however long the pause, it
    // never holds more than 5.
    b.tokens = std::min(rate, b.tokens + dt * rate);
    b.at = now;
}

int64_t AnswerLimit::second_of(Clock::time_point now)
{
    if (second_ < 0)
        first_ = now;
    const int64_t s = now < first_ ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - first_).count();
    if (s != second_) {
        // The old count carries over only to the very next second; after a longer gap nobody was
        // heard in the second before.
        heard_before_ = s == second_ + 1 ? heard_now_ : 0;
        heard_now_ = 0;
        second_ = s;
    }
    return s;
}

bool AnswerLimit::allow(const std::string& source, Clock::time_point now)
{
    if (per_source_ <= 0 && total_ <= 0)
        return true;
    const int64_t second = second_of(now);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= MAX_SOURCES) {
            // Forget the sources whose buckets have filled up again and that
            // were not heard from this second; if all are busy, forget them
            // all (the total limit still holds).
            for (auto i = sources_.begin(); i != sources_.end();) {
                refill(i->second, per_source_, now);
                // A source heard this second is kept even with a full bucket, because forgetting
                // it would also reset its `answered` count and give it a new share.
                const bool idle = i->second.second != second && (per_source_ <= 0 || i->second.tokens >= per_source_);
                i = idle ? sources_.erase(i) : std::next(i);
            }
            if (sources_.size() >= MAX_SOURCES)
                sources_.clear();
        }
        it = sources_.emplace(source, Bucket{per_source_, now, -1, 0}).first;
    }
    Bucket& mine = it->second;
    // A source's first request in a second counts it as heard, before any limit can refuse it, so
    // refused sources still reduce the others' share.
    if (mine.second != second) {
        mine.second = second;
        mine.answered = 0;
        ++heard_now_;
    }
    if (per_source_ > 0) {
        refill(mine, per_source_, now);
        if (mine.tokens < 1.0)
            return false;
    }
    if (total_ > 0) {
        refill(all_, total_, now);
        if (all_.tokens < 1.0)
            return false;
        // Its fair share of this second's total, among the sources heard now
        // and a second ago (a scanner that asks once a second counts).
        const int sharing = std::max({1, heard_now_, heard_before_});
        // With a total of 20 and 3 sources sharing, each gets 6 answers; with 50 sharing, the
        // floor gives 0 and is raised to 1. Tokens are taken only after this last test, so a
        // refusal costs nothing.
        if (sharing > 1 && mine.answered >= std::max(1.0, std::floor(total_ / sharing)))
            return false;
        all_.tokens -= 1.0;
    }
    if (per_source_ > 0)
        mine.tokens -= 1.0;
    ++mine.answered;
    return true;
}

DiscoveryServer::~DiscoveryServer()
{
    join();
}

bool DiscoveryServer::open(std::string* error)
{
    const SimOptions& opt = rt_.opt;
    // A shared port listens on every address: a socket bound to one address
    // does not see broadcasts. Otherwise no address reuse: a second device on
    // the same port must fail to start rather than share the requests with
    // the first.
    const std::string address = opt.discovery_shared ? std::string("0.0.0.0") : opt.bind_address;
    std::string err;
    net::Socket s = net::Socket::udp(&err);
    if (!(s.valid() && s.set_broadcast(&err) && (!opt.discovery_shared || s.set_reuse_addr(&err)) &&
          s.bind(address, opt.discovery_port, &err))) {
        if (error)
            *error = "cannot bind discovery port " + address + ":" + std::to_string(opt.discovery_port) + ": " + err;
        return false;
    }
    net::Socket reply;
    if (opt.discovery_shared && opt.bind_address != "0.0.0.0" && !opt.bind_address.empty()) {
        reply = net::Socket::udp(&err);
        if (!(reply.valid() && reply.bind(opt.bind_address, 0, &err))) {
            if (error)
                *error = "cannot bind discovery answers to " + opt.bind_address + ": " + err;
            return false;
        }
    }
    // The members are replaced only when both sockets are bound, so a failed open() leaves them as
    // they were.
    sock_ = std::move(s);
    reply_ = std::move(reply);
    rt_.discovery_port.store(sock_.local_port());
    return true;
}

void DiscoveryServer::start()
{
    thread_ = std::thread([this] { run(); });
}

void DiscoveryServer::join()
{
    if (thread_.joinable())
        thread_.join();
    // The thread uses both sockets, so they are closed only after it has ended.
    sock_.close();
    reply_.close();
}

void DiscoveryServer::run()
{
    char buf[2048];
    sock_.set_recv_timeout(RECV_WAIT_S);
    while (!rt_.stopping.load()) {
        net::Endpoint from;
        const net::IoResult r = sock_.recv_from(buf, sizeof buf, &from);
        // A timeout and a receive error are treated alike: back to the stop flag.
        if (!r.ok())
            continue;
        uint16_t seq = 0;
        if (rt_.mode.load() != SimMode::Application || !is_discovery_request(QByteArray(buf, int(r.bytes)), &seq))
            continue;
        DiscoveryIdentity id;
        {
            const DeviceModel& d = rt_.model;
            // Held only while the fields are copied, so sending never blocks the command handlers.
            std::lock_guard<std::mutex> lk(d.m);
            id.name = d.product.name;
            id.model = d.product.model;
            id.serial = d.product.serial;
            id.part_number = d.product.part_number;
            // Taken from the configuration in force, so an address written only to RAM does not
            // show before a power-up.
            id.ip = d.active.local_ip;
            id.mac = d.active.mac;
            id.tcp_port = rt_.command_port.load();
            id.udp_port = d.active.udp_port;
            const VersionRecord& fw = d.versions[0];
            id.firmware = {{fw.major, fw.minor, fw.patch, fw.build}};
            id.status = 1;
        }
        const QByteArray resp = discovery_response(id, seq);
        const int copies = rt_.opt.faults.discovery_twice ? 2 : 1;
        int answered = 0;
        for (int i = 0; i < copies; ++i) {
            // Every copy needs its own allowance, so a doubled answer may go out just once.
            if (!limit_.allow(from.ip, Clock::now()))
                break;
            ++answered;
            net::Socket& out = reply_.valid() ? reply_ : sock_;
            if (out.send_to(resp.constData(), size_t(resp.size()), from).ok())
                rt_.counters.discovery_replies_sent.fetch_add(1);
        }
        // Counts requests refused by the limit; a failed send still counts as answered.
        if (answered == 0)
            rt_.counters.discovery_requests_ignored.fetch_add(1);
    }
}

}  // namespace sim
