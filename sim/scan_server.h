#pragma once
// The scan stream: while streaming is on and the application runs, sends
// scan frames of the simulated room (legacy or unified) by UDP at the
// configured rate, status frames once a second where the format has them,
// and malformed datagrams when the switch asks for them.

#include "sim/discovery_server.h"  // AnswerLimit
#include "sim/scene.h"
#include "sim/sim_runtime.h"

#include "net/socket.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// A UDP socket for sending scan datagrams to a target, broadcast allowed, whose
// sends give up after 0.2 s; invalid with *error set ("cannot make the
// {what} socket: ...") when it cannot be made.
net::Socket scan_sender_socket(const char* what, std::string* error);

class ScanServer {
public:
    explicit ScanServer(SimRuntime& rt) : rt_(rt) {}
    ~ScanServer();

    bool open(std::string* error);
    void start();
    // Joins the thread (call after rt.wake(true)) and closes the socket.
    void join();

    // Sends one scan frame now (GET_DATA), whether streaming or not, unless
    // the GET_DATA answers of this second are used up: the frame goes to the
    // scan target, not to the asker, so asking must not turn into a flood.
    void send_one();
    // Where the stream goes: the scan_target options where given, else the
    // configuration in force; a device bound to loopback always sends to
    // 127.0.0.1.
    net::Endpoint target() const;

private:
    void run();
    uint16_t speed_deg_s();
    QByteArray next_scan_frame();
    QByteArray status_frame();
    QByteArray malformed(uint64_t n);
    void send(const QByteArray& datagram, const net::Endpoint& to);
    // Sends what batch_ holds, in order, in one system call where it can.
    void send_batch(const net::Endpoint& to);
    static constexpr size_t MAX_BATCH = 64;

    SimRuntime& rt_;
    net::Socket sock_;
    std::thread thread_;
    std::mutex gen_m_;  // the frame generator below is shared with send_one()
    AnswerLimit get_data_limit_{0, rt_.opt.get_data_answers_per_s};
    Scene scene_;
    int angle_ = 0;  // start of the next frame, hundredths of a degree
    uint16_t sequence_ = 0;
    uint64_t total_points_ = 0;
    std::vector<QByteArray> batch_;  // the stream loop's frames due at once
    std::vector<net::Socket::Datagram> datagrams_;
};

}  // namespace sim
