#include "sim/link_host.h"

#include "sim/bootloader_session.h"
#include "sim/command_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace sim {

namespace {

constexpr int POLL_MS = 50;  // how often the loops look at the stop flag

std::string text_of(const net::Endpoint& e)
{
    return e.ip + ":" + std::to_string(e.port);
}

}  // namespace

// One served connection on its own thread: reads what the peer sends, feeds
// it to the session of the mode and writes the replies. A write that makes
// no progress for options.send_stall_ms (a peer that does not read) ends the
// connection.
class LinkHost::Connection {
public:
    Connection(SimRuntime& rt, net::Socket sock, net::Endpoint peer, std::function<void()> on_done)
        : rt_(rt),
          sock_(std::move(sock)),
          peer_(std::move(peer)),
          on_done_(std::move(on_done))
    {
    }
    ~Connection() { end(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start(SimMode mode, const std::function<void()>& scan_once)
    {
        auto pause = [this](int ms) { return this->pause(ms); };
        if (mode == SimMode::Bootloader)
            session_ = std::make_unique<BootloaderSession>(rt_, sock_, pause);
        else
            session_ = std::make_unique<CommandSession>(rt_, sock_, pause, scan_once);
        thread_ = std::thread([this] { run(); });
    }

    bool done() const { return done_.load(); }
    // What ended the session; read once done() holds.
    After result() const { return result_; }
    const net::Endpoint& peer() const { return peer_; }

    // The peer has closed or reset its end (looked at without reading).
    bool peer_gone() const
    {
        pollfd p{sock_.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    // Ends the connection: wakes any pause or blocked write, joins the thread.
    void end()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        sock_.shutdown();
        if (thread_.joinable())
            thread_.join();
    }

private:
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lk(m_);
        return !cv_.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)),
                             [&] { return quit_ || rt_.stopping.load(); });
    }

    bool quitting()
    {
        std::lock_guard<std::mutex> lk(m_);
        return quit_;
    }

    void run()
    {
        char buf[4096];
        After a = After::Drop;
        while (!quitting() && !rt_.stopping.load()) {
            pollfd p{sock_.fd(), POLLIN, 0};
            const int tick_ms = session_->next_tick_ms();
            const int rc = ::poll(&p, 1, tick_ms >= 0 ? std::min(tick_ms, POLL_MS) : POLL_MS);
            if (rc < 0 && errno != EINTR)
                break;
            const After ticked = session_->tick();
            if (ticked != After::None) {
                a = ticked;
                break;
            }
            if (rc <= 0)
                continue;
            const net::IoResult r = sock_.recv(buf, sizeof buf);
            if (r.status == net::IoStatus::Timeout)
                continue;
            if (!r.ok())
                break;
            const After got = session_->feed(buf, r.bytes);
            if (got != After::None) {
                a = got;
                break;
            }
        }
        result_ = a;
        done_.store(true);
        on_done_();
    }

    SimRuntime& rt_;
    net::Socket sock_;
    net::Endpoint peer_;
    std::function<void()> on_done_;
    std::unique_ptr<LinkSession> session_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::atomic<bool> done_{false};
    After result_ = After::Drop;
};

LinkHost::LinkHost(SimRuntime& rt, std::function<void()> scan_once) : rt_(rt), scan_once_(std::move(scan_once))
{
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

LinkHost::~LinkHost()
{
    join();
    for (int fd : wake_) {
        if (fd >= 0)
            ::close(fd);
    }
}

void LinkHost::wake()
{
    const char one = 1;
    if (wake_[1] >= 0)
        (void)!::write(wake_[1], &one, 1);
}

void LinkHost::drain_wake()
{
    char tmp[64];
    while (wake_[0] >= 0 && ::read(wake_[0], tmp, sizeof tmp) > 0) {
    }
}

bool LinkHost::listen(const std::string& address, uint16_t port, std::string* error)
{
    std::string err;
    net::Socket s = net::Socket::tcp(&err);
    if (s.valid() && s.set_reuse_addr(&err) && s.bind(address, port, &err) && s.listen(4, &err)) {
        listener_ = std::move(s);
        rt_.command_port.store(listener_.local_port());
        rt_.set_listen_address(address);
        return true;
    }
    if (error)
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + err;
    return false;
}

bool LinkHost::open(uint16_t port, std::string* error)
{
    return listen(rt_.opt.bind_address, port, error);
}

void LinkHost::start()
{
    thread_ = std::thread([this] { run(); });
}

void LinkHost::join()
{
    if (thread_.joinable())
        thread_.join();
    listener_.close();
}

std::unique_ptr<LinkHost::Connection> LinkHost::serve_connection(SimMode mode, net::Socket sock,
                                                                 const net::Endpoint& peer)
{
    sock.set_send_timeout(std::max(rt_.opt.send_stall_ms, 1) / 1000.0);
    sock.set_nodelay();
    auto c = std::make_unique<Connection>(rt_, std::move(sock), peer, [this] { wake(); });
    c->start(mode, scan_once_);
    rt_.counters.connections_accepted.fetch_add(1);
    return c;
}

// The board takes one connection: a newcomer is accepted and closed at once,
// without a byte (the protocol has no message for it), and the device says
// so in its own log.
void LinkHost::refuse(net::Socket sock, const net::Endpoint& peer, const Connection* holder)
{
    rt_.counters.connections_refused.fetch_add(1);
    rt_.event("refused the connection from " + text_of(peer) + ": the link is in use" +
              (holder ? " by " + text_of(holder->peer()) : std::string()) + " (one client at a time)");
    sock.close();
}

// Serves the port in `mode` until something ends it: a reboot, the end of an
// upgrade, a power cycle or stop().
After LinkHost::serve(SimMode mode)
{
    std::unique_ptr<Connection> owner;
    // A newcomer while a link is in use waits a moment: a peer that has just
    // closed its link and connects again must not be turned away because its
    // close is seen after its new connection.
    net::Socket waiting;
    net::Endpoint waiting_peer;
    Clock::time_point waiting_until;
    const auto grace = std::chrono::milliseconds(std::max(rt_.opt.newcomer_grace_ms, 0));

    auto go_down = [&](After a) {
        // The device goes down before the peer sees the link end, so whoever
        // waits for the restart sees it begin.
        listener_.close();
        rt_.set_streaming(false);
        rt_.set_mode(SimMode::Restarting);
        owner.reset();
        waiting.close();
        return a;
    };
    while (!rt_.stopping.load()) {
        if (rt_.power_cycle_requested.exchange(false))
            return go_down(After::PowerCycle);
        if (owner && owner->done()) {
            const After a = owner->result();
            if (a != After::None && a != After::Drop)
                return go_down(a);
            owner.reset();
        }
        if (owner && waiting.valid() && owner->peer_gone())
            owner.reset();
        if (!owner && waiting.valid()) {
            owner = serve_connection(mode, std::move(waiting), waiting_peer);
            waiting = net::Socket();
        }
        if (waiting.valid() && Clock::now() >= waiting_until) {
            refuse(std::move(waiting), waiting_peer, owner.get());
            waiting = net::Socket();
        }
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, waiting.valid() ? 10 : POLL_MS);
        if (rc <= 0)
            continue;
        if (fds[1].revents & POLLIN)
            drain_wake();
        if (!(fds[0].revents & POLLIN))
            continue;
        net::Endpoint peer;
        net::Socket s = listener_.accept(0, &peer, nullptr);
        if (!s.valid())
            continue;
        if (!owner && !waiting.valid()) {
            owner = serve_connection(mode, std::move(s), peer);
        } else if (rt_.opt.takeover && owner && !owner->done()) {
            rt_.event("the connection from " + text_of(peer) + " takes over the link from " + text_of(owner->peer()));
            owner.reset();
            owner = serve_connection(mode, std::move(s), peer);
        } else if (!waiting.valid()) {
            // Decided at the top of the loop: once the link in use has
            // ended, or when the grace is over.
            waiting = std::move(s);
            waiting_peer = peer;
            waiting_until = Clock::now() + grace;
        } else {
            refuse(std::move(s), peer, owner.get());
        }
    }
    return After::None;
}

void LinkHost::run()
{
    const SimOptions& opt = rt_.opt;
    DeviceModel& model = rt_.model;
    SimMode mode = SimMode::Application;
    while (!rt_.stopping.load()) {
        rt_.set_mode(mode);
        After a = serve(mode);
        if (rt_.stopping.load())
            break;
        uint16_t port = rt_.command_port.load();
        uint16_t old_config_port;
        {
            std::lock_guard<std::mutex> lk(model.m);
            old_config_port = model.active.tcp_port;
        }
        int delay = opt.reboot_delay_ms;
        SimMode next = SimMode::Application;
        if (a == After::ToBootloader && opt.faults.bootloader_never) {
            // Nothing comes up until the power is cycled.
            while (!rt_.power_cycle_requested.exchange(false)) {
                if (!rt_.sleep_ms(50))
                    return;
            }
            a = After::PowerCycle;
        }
        if (a == After::ToBootloader) {
            delay = opt.bootloader_delay_ms;
            next = SimMode::Bootloader;
        } else if (a == After::AppRestart) {
            delay = opt.app_restart_delay_ms;
        }
        if (!rt_.sleep_ms(delay))
            break;
        std::string address = rt_.listen_address();
        {
            std::lock_guard<std::mutex> lk(model.m);
            if (next == SimMode::Application) {
                if (a == After::PowerCycle)
                    model.power_up();
                else
                    model.boot_application();
                // Only a power cycle brings a new configuration into force;
                // the link moves when it names a new port.
                if (model.active.tcp_port != old_config_port)
                    port = model.active.tcp_port;
                address = boot_listen_address(opt.bind_address, model.active.local_ip);
            } else {
                model.boot = Upload();
            }
        }
        // A configured address this machine does not have: stay on the bind address.
        if (address != opt.bind_address && !listen(address, port, nullptr))
            address = opt.bind_address;
        while (!listener_.valid() && !listen(address, port, nullptr)) {
            if (!rt_.sleep_ms(100))
                return;
        }
        mode = next;
    }
}

}  // namespace sim
