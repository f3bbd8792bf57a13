#include "sim/link_host.h"

#include "sim/bootloader_server.h"
#include "sim/command_server.h"

#include <poll.h>

#include <utility>

namespace sim {

namespace {
constexpr int POLL_MS = 50;  // how often the loop looks at the stop flag
}

LinkHost::LinkHost(SimRuntime& rt, std::function<void()> scan_once) : rt_(rt), scan_once_(std::move(scan_once))
{
}

LinkHost::~LinkHost()
{
    join();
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

std::unique_ptr<LinkSession> LinkHost::session_for(SimMode mode, net::Socket& sock)
{
    if (mode == SimMode::Bootloader)
        return std::make_unique<BootloaderSession>(rt_, sock);
    return std::make_unique<CommandSession>(rt_, sock, scan_once_);
}

// Serves the port in `mode` until something ends the session: a reboot, the
// end of an upgrade or stop().
After LinkHost::serve(SimMode mode)
{
    net::Socket sock;
    std::unique_ptr<LinkSession> session;
    auto drop = [&] {
        session.reset();
        sock = net::Socket();
    };
    char buf[4096];
    while (!rt_.stopping.load()) {
        if (rt_.power_cycle_requested.exchange(false)) {
            listener_.close();
            rt_.set_streaming(false);
            rt_.set_mode(SimMode::Restarting);
            return After::PowerCycle;
        }
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {sock.valid() ? sock.fd() : -1, POLLIN, 0}};
        const int rc = ::poll(fds, 2, POLL_MS);
        if (rc <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            net::Socket s = listener_.accept(0, nullptr, nullptr);
            if (s.valid()) {
                s.set_send_timeout(2.0);
                s.set_nodelay();
                drop();  // the newest connection wins
                sock = std::move(s);
                session = session_for(mode, sock);
                rt_.counters.connections_accepted.fetch_add(1);
            }
            continue;
        }
        if (!sock.valid() || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const net::IoResult r = sock.recv(buf, sizeof buf);
        if (r.status == net::IoStatus::Timeout)
            continue;
        if (!r.ok()) {
            drop();
            continue;
        }
        const After a = session->feed(buf, r.bytes);
        if (a == After::Drop) {
            drop();
        } else if (a != After::None) {
            // The device goes down before the peer sees the link end, so
            // whoever waits for the restart sees it begin.
            listener_.close();
            rt_.set_streaming(false);
            rt_.set_mode(SimMode::Restarting);
            sock.shutdown();
            return a;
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
                // A reboot moves the link only when the configuration names a new port.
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
