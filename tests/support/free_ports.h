#pragma once
// Loopback ports that were free a moment ago, for tests that must name a port
// before the component under test binds it.

#include "net/socket.h"

#include <cstdint>

inline uint16_t free_udp_port()
{
    net::Socket s = net::Socket::udp();
    s.bind("127.0.0.1", 0);
    return s.local_port();
}

inline uint16_t free_tcp_port()
{
    net::Socket s = net::Socket::tcp();
    s.set_reuse_addr();
    s.bind("127.0.0.1", 0);
    return s.local_port();
}
