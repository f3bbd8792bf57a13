#pragma once
// The bootloader protocol: 8-byte frames (52 49 4B 4C, version, command, u16
// length) without checksum; one reply frame per request.

#include "sim/fault_writer.h"
#include "sim/link_session.h"
#include "sim/sim_runtime.h"

#include "net/socket.h"

namespace sim {

// A bootloader reply frame as the header and short-reply switches shape it.
QByteArray shape_boot_reply(const SimFaults& faults, QByteArray frame);

class BootloaderSession : public LinkSession {
public:
    // `pause` is how the fault writer waits (false: the connection is ending).
    BootloaderSession(SimRuntime& rt, net::Socket& sock, FaultWriter::Sleep pause);
    After feed(const char* data, size_t size) override;

private:
    SimRuntime& rt_;
    FaultWriter writer_;
    QByteArray buf_;
};

}  // namespace sim
