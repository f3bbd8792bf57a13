#pragma once
// A production line of simulated boards on loopback, for tests of the station
// and of discovery with many boards.
//
//   SimLine line(4, scan_port);           // boards 0..3, scan stream to 127.0.0.1:scan_port
//   line.options(2).faults.nack_codes = {0x46};   // faults per board, before start()
//   QVERIFY(line.start());
//   line.board(1).host / .command_port / .mac / .serial ...
//   broadcast a discovery request to 127.255.255.255:line.discovery_port()
//
// Board i listens on its own address 127.0.0.(2+i): its command port (an
// ephemeral one), the source of its discovery answers and of its scan stream,
// and the local IP of its configuration. All boards share one discovery port,
// bound on every address with address reuse, so one request broadcast to
// 127.255.255.255 (which the kernel routes to lo) reaches each of them. Each
// board has its own MAC (02:4C:49:44:00:NN) and serial (KRL2612150NNN), NN and
// NNN being i + 1 in hex and in decimal.

#include "sim/sim_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimLine {
public:
    struct Board {
        std::string host;           // 127.0.0.(2+i)
        uint16_t command_port = 0;  // valid once started
        uint16_t discovery_port = 0;
        std::string mac;     // 02:4C:49:44:00:01
        std::string serial;  // KRL2612150001
    };

    static constexpr int MAX_BOARDS = 128;
    static constexpr const char* DISCOVERY_BROADCAST = "127.255.255.255";

    // `boards` from 1 to MAX_BOARDS (a number outside is taken as the nearest
    // end); every board streams to 127.0.0.1:scan_port.
    SimLine(int boards, uint16_t scan_port);
    ~SimLine();
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // Board i's options (identity, addresses, faults, timings): change them
    // before start(), or call restart(i) afterwards.
    sim::SimOptions& options(int i);

    // Starts every board; false (with *error) and none left running when one
    // cannot start.
    bool start(std::string* error = nullptr);
    void stop();
    // Stops board i and starts it again with options(i), on the same ports.
    bool restart(int i, std::string* error = nullptr);

    int size() const { return int(options_.size()); }
    Board board(int i) const;
    uint16_t discovery_port() const { return discovery_port_; }
    // The running board, for its counters, streaming switch and power cycle.
    sim::SimDevice& device(int i);

    // Starts or stops every board's scan stream.
    void set_streaming(bool on);

private:
    uint16_t discovery_port_ = 0;
    std::vector<sim::SimOptions> options_;
    std::vector<std::unique_ptr<sim::SimDevice>> devices_;
};
