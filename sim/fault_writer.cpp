/*
 * Turns one finished reply frame into a series of sink calls with pauses between them. write_reply
 * waits, spoils a copy of the frame, passes it to write_pieces and counts it towards the close
 * limit. write_boot_reply goes straight to write_pieces, so delays, spoiling and the count do not
 * apply to it. A false from the sink or the sleep stops the work at once and comes back as Failed.
 */
#include "sim/fault_writer.h"

#include "link/command_frame.h"
#include "link/tcp_command.h"

#include <algorithm>
#include <utility>

namespace sim {

FaultWriter::FaultWriter(const SimFaults& faults, Sink sink, Sleep sleep)
    : faults_(faults),
      sink_(std::move(sink)),
      sleep_(std::move(sleep))
{
}

QByteArray FaultWriter::spoil(const SimFaults& f, QByteArray frame)
{
    // XOR with a nonzero value changes the byte whatever it was; an empty frame has no last byte
    // to change.
    if (f.bad_crc && !frame.isEmpty())
        frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0x5A);
    if (f.garbage_bytes > 0) {
        QByteArray junk;
        for (int i = 0; i < f.garbage_bytes; ++i)
            junk.append(char(0xC3 ^ (i * 29)));
        frame.prepend(junk);
    }
    return frame;
}

bool FaultWriter::write_pieces(const QByteArray& bytes, int piece, int pause_ms)
{
    if (piece <= 0)
        return sink_(bytes.constData(), size_t(bytes.size()));
    // Ten bytes with a piece of 4 go out as 4, 4 and 2, with a pause before the second and third.
    for (int off = 0; off < bytes.size(); off += piece) {
        if (off > 0 && pause_ms > 0 && !sleep_(pause_ms))
            return false;
        const int n = std::min(piece, bytes.size() - off);
        if (!sink_(bytes.constData() + off, size_t(n)))
            return false;
    }
    return true;
}

FaultWriter::Written FaultWriter::write_reply(const QByteArray& frame)
{
    if (faults_.reply_delay_ms > 0 && !sleep_(faults_.reply_delay_ms))
        return Written::Failed;
    // The size test comes first so that the header is not parsed from a shorter frame.
    if (faults_.ota_verify_delay_ms > 0 && frame.size() >= COMMAND_HEADER_SIZE &&
        parse_command_header(frame.constData()).cmd == TcpCommand::OTA_VERIFY && !sleep_(faults_.ota_verify_delay_ms))
        return Written::Failed;
    if (!write_pieces(spoil(faults_, frame), faults_.chunk_size, faults_.chunk_pause_ms))
        return Written::Failed;
    ++frames_sent_;
    if (faults_.close_after_frames > 0 && frames_sent_ >= faults_.close_after_frames)
        return Written::SentThenClose;
    return Written::Sent;
}

FaultWriter::Written FaultWriter::write_boot_reply(const QByteArray& frame)
{
    return write_pieces(frame, faults_.bootloader_chunk_size, faults_.bootloader_chunk_pause_ms) ? Written::Sent
                                                                                                 : Written::Failed;
}

}  // namespace sim
