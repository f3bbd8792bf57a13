#pragma once
// The device's TCP port and its restarts. One thread listens on the command
// port; the connection it serves runs on a thread of its own, so a peer that
// stops reading holds up only its own replies, never the port. One
// connection is served at a time, as on the board: a newcomer is closed
// right after it is accepted (options.takeover: it is served instead and the
// link in use is closed). What arrives goes to the session of the current
// mode: the command link in the application, the bootloader protocol after a
// reboot into it. A reboot, the reboot into the bootloader and the restart
// after a verified upgrade close the port for their delay and open it again.

#include "sim/link_session.h"
#include "sim/sim_runtime.h"

#include "net/socket.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sim {

class LinkHost {
public:
    LinkHost(SimRuntime& rt, std::function<void()> scan_once);
    ~LinkHost();

    // Binds the command port; false with a readable *error when it cannot.
    bool open(uint16_t port, std::string* error);
    void start();
    // Joins the thread (call after rt.wake(true)) and closes the port.
    void join();

private:
    class Connection;

    bool listen(const std::string& address, uint16_t port, std::string* error);
    std::unique_ptr<Connection> serve_connection(SimMode mode, net::Socket sock, const net::Endpoint& peer);
    void refuse(net::Socket sock, const net::Endpoint& peer, const Connection* holder);
    After serve(SimMode mode);
    void run();
    void wake();  // a connection has ended: look at it now
    void drain_wake();

    SimRuntime& rt_;
    std::function<void()> scan_once_;
    net::Socket listener_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
};

}  // namespace sim
