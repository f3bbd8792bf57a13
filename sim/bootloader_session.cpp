/*
 * Plays the bootloader's side of a connection. feed() gathers bytes until a whole frame is there,
 * records it, dispatches it against the shared model and writes the shaped reply, looping while
 * the buffer holds further frames. Faults act at two points: shape_boot_reply() alters the frame's
 * bytes, and the writer then sends the result under the same fault settings.
 */
#include "sim/bootloader_session.h"

#include "core/bytes.h"

#include <utility>

namespace sim {

QByteArray shape_boot_reply(const SimFaults& faults, QByteArray frame)
{
    switch (faults.boot_header) {
    case BootHeader::Normal: break;
    case BootHeader::Zero: frame.replace(0, BOOT_HEADER_SIZE, QByteArray(BOOT_HEADER_SIZE, '\0')); break;
    case BootHeader::OtherMagic: frame.replace(0, 4, QByteArray("\xA5\x5A\xA5\x5A", 4)); break;
    case BootHeader::AckCode: frame[5] = char(0x80); break;
    }
    // Applied last, so a cut can be combined with an altered header; 0 leaves the length alone.
    if (faults.boot_short_reply > 0)
        frame.truncate(faults.boot_short_reply);
    return frame;
}

// `rt` and `sock` are held by reference and must outlive the session.
BootloaderSession::BootloaderSession(SimRuntime& rt, net::Socket& sock, FaultWriter::Sleep pause)
    : rt_(rt),
      writer_(
          rt.opt.faults, [&sock](const char* d, size_t n) { return sock.send_all(d, n).ok(); }, std::move(pause))
{
}

After BootloaderSession::feed(const char* data, size_t size)
{
    buf_.append(data, int(size));
    const QByteArray marker("\x52\x49\x4B\x4C", 4);
    for (;;) {
        const int at = buf_.indexOf(marker);
        if (at < 0) {
            // The last three bytes may be the start of a marker that the next read completes.
            buf_ = buf_.right(3);
            return After::None;
        }
        buf_.remove(0, at);
        if (buf_.size() < BOOT_HEADER_SIZE)
            return After::None;
        const uint8_t code = uint8_t(buf_[5]);
        const int total = BOOT_HEADER_SIZE + le16(buf_.constData() + 6);
        // A length field of 16 needs 24 bytes in all; until they are there, the frame stays in the
        // buffer.
        if (buf_.size() < total)
            return After::None;
        SimReceived r;
        r.channel = SimChannel::Bootloader;
        r.cmd = code;
        r.payload = buf_.mid(BOOT_HEADER_SIZE, total - BOOT_HEADER_SIZE);
        buf_.remove(0, total);
        const QByteArray payload = r.payload;
        rt_.record(std::move(r));
        const HandlerResult res = dispatch_bootloader(rt_.model, code, payload);
        // A negative code means that no reply is written, yet the handler can still ask for an
        // `after` action.
        if (res.reply_code < 0) {
            if (res.after != After::None)
                return res.after;
            continue;
        }
        // Only Failed drops the link; any other outcome counts as a sent reply.
        if (writer_.write_boot_reply(shape_boot_reply(
                rt_.opt.faults, boot_frame(uint8_t(res.reply_code), res.payload))) == FaultWriter::Written::Failed)
            return After::Drop;
        rt_.counters.reply_frames_sent.fetch_add(1);
        if (res.after != After::None)
            return res.after;
    }
}

}  // namespace sim
