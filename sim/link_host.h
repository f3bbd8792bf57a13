#pragma once
// The device's TCP port and its restarts. One thread listens on the command
// port, takes one connection at a time (a new one replaces the old), and
// hands what arrives to the session of the current mode: the command link in
// the application, the bootloader protocol after a reboot into it. A reboot,
// the reboot into the bootloader and the restart after a verified upgrade
// close the port for their delay and open it again.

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
    bool listen(const std::string& address, uint16_t port, std::string* error);
    std::unique_ptr<LinkSession> session_for(SimMode mode, net::Socket& sock);
    After serve(SimMode mode);
    void run();

    SimRuntime& rt_;
    std::function<void()> scan_once_;
    net::Socket listener_;
    std::thread thread_;
};

}  // namespace sim
