#pragma once
// Puts reply frames on a connection the way the fault switches ask: after a
// delay, behind junk bytes, with a wrong CRC, in small pieces with pauses, and
// ending the link after k frames. Bootloader replies can be written in pieces
// with pauses as well (their own switch). The writer knows nothing of sockets: it writes through a sink and
// pauses through a sleep function, so tests can watch every piece.

#include "sim/sim_options.h"

#include <QByteArray>
#include <functional>

namespace sim {

class FaultWriter {
public:
    // Writes all of the bytes; false when the peer is gone.
    using Sink = std::function<bool(const char* data, size_t size)>;
    // Pauses; false when the device is stopping meanwhile.
    using Sleep = std::function<bool(int ms)>;

    enum class Written {
        Failed,  // not (completely) written: the link is gone
        Sent,
        SentThenClose,  // written, and it was the k-th frame of close-after-k
    };

    FaultWriter(const SimFaults& faults, Sink sink, Sleep sleep);

    // One command-link reply frame with every switch that applies.
    Written write_reply(const QByteArray& frame);
    // One bootloader reply, in pieces when bootloader_chunk_size is set.
    Written write_boot_reply(const QByteArray& frame);

    // A frame as the switches spoil it: junk in front, a wrong CRC.
    static QByteArray spoil(const SimFaults& faults, QByteArray frame);

private:
    bool write_pieces(const QByteArray& bytes, int piece, int pause_ms);

    const SimFaults& faults_;
    Sink sink_;
    Sleep sleep_;
    int frames_sent_ = 0;
};

}  // namespace sim
