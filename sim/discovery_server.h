#pragma once
// Discovery: answers each discovery request on the discovery port with one
// response (two with the discovery_twice switch) to the request's source,
// while the application runs.

#include "sim/sim_runtime.h"

#include "net/socket.h"

#include <string>
#include <thread>

namespace sim {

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
    net::Socket sock_;
    std::thread thread_;
};

}  // namespace sim
