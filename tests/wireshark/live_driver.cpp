// Talks to a lidar-sim bound to 127.0.0.1 while dumpcap records the loopback
// interface, so the dissector test has a capture of real simulator traffic:
// a few command-link exchanges, some scan frames, one discovery exchange.
//
//   wireshark_live_driver TCP_PORT SCAN_PORT DISCOVERY_PORT ANSWER_PORT
//
// Exits 0 when every exchange got its answer; prints what failed otherwise.

#include "sim/sim_test_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

bool expect_reply(simtest::Client& c, int cmd, int want)
{
    const auto r = c.exchange(cmd);
    if (!r || r->cmd != want) {
        std::fprintf(stderr, "live driver: command 0x%02X: no reply with code 0x%02X\n", cmd, want);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s TCP_PORT SCAN_PORT DISCOVERY_PORT ANSWER_PORT\n", argv[0]);
        return 2;
    }
    const auto tcp_port = uint16_t(std::atoi(argv[1]));
    const auto scan_port = uint16_t(std::atoi(argv[2]));
    const auto disc_port = uint16_t(std::atoi(argv[3]));
    const auto answer_port = uint16_t(std::atoi(argv[4]));

    // The scan stream's receiver, bound before streaming starts.
    net::Socket scan = net::Socket::udp();
    std::string err;
    if (!scan.bind("127.0.0.1", scan_port, &err)) {
        std::fprintf(stderr, "live driver: bind scan port: %s\n", err.c_str());
        return 1;
    }
    scan.set_recv_timeout(0.2);

    // The simulator is starting in parallel: wait for its command port.
    simtest::Client link;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = link.connect(tcp_port);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "live driver: no command link on 127.0.0.1:%u\n", tcp_port);
        return 1;
    }

    bool ok = expect_reply(link, 0x40, 0x40)      // VERSION_GET_ALL
              && expect_reply(link, 0x30, 0x30)   // NET_CONFIG_GET
              && expect_reply(link, 0x70, 0x70)   // LIDAR_GET_MOTOR_STATUS
              && expect_reply(link, 0x20, 0x20);  // LIDAR_SCAN: streaming starts

    int frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ok && frames < 5 && std::chrono::steady_clock::now() < until) {
        char buf[2048];
        if (scan.recv(buf, sizeof buf).ok())
            ++frames;
    }
    if (ok && frames < 5) {
        std::fprintf(stderr, "live driver: %d scan frames in 5 s\n", frames);
        ok = false;
    }
    ok = ok && expect_reply(link, 0x21, 0x21);  // LIDAR_STOP

    // Discovery, sent to the simulator's address only.
    net::Socket disc = net::Socket::udp();
    if (ok && !disc.bind("127.0.0.1", answer_port, &err)) {
        std::fprintf(stderr, "live driver: bind answer port: %s\n", err.c_str());
        ok = false;
    }
    if (ok) {
        disc.set_recv_timeout(2.0);
        const uint8_t req[] = {0x52, 0x41, 0x44, 0x4C, 0x01, 0x01, 0x01, 0x00};
        disc.send_to(req, sizeof req, net::Endpoint{"127.0.0.1", disc_port});
        char buf[2048];
        net::Endpoint from;
        if (!disc.recv_from(buf, sizeof buf, &from).ok()) {
            std::fprintf(stderr, "live driver: no discovery answer\n");
            ok = false;
        }
    }
    std::printf("live driver: %s, %d scan frames\n", ok ? "ok" : "failed", frames);
    return ok ? 0 : 1;
}
