#pragma once
// The command link: finds command frames in what a connection sends, logs
// them, answers each through the command table, and writes the reply with
// the fault writer.

#include "sim/fault_writer.h"
#include "sim/link_session.h"
#include "sim/sim_runtime.h"

#include "net/socket.h"

#include <chrono>
#include <functional>

namespace sim {

class CommandSession : public LinkSession {
public:
    // `scan_once` sends one scan frame at once (GET_DATA); `pause` is how
    // the fault writer waits (false: the connection is ending).
    CommandSession(SimRuntime& rt, net::Socket& sock, FaultWriter::Sleep pause, std::function<void()> scan_once);
    After feed(const char* data, size_t size) override;
    After tick() override;
    int next_tick_ms() const override;

private:
    using Clock = std::chrono::steady_clock;
    After answer(int code, const QByteArray& payload);
    // One frame of the device's own (chatter) when one is due.
    After chatter_if_due();
    After write_frame(int code, const QByteArray& payload);

    SimRuntime& rt_;
    std::function<void()> scan_once_;
    FaultWriter writer_;
    QByteArray buf_;
    Clock::time_point next_chatter_;
    size_t chatter_turn_ = 0;
};

}  // namespace sim
