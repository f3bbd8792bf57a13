/*
 * Answers command frames arriving on a byte stream. feed() cuts the stream into frames and records
 * each one, then answer() runs the handler, carries out its side requests and writes the reply. An
 * After other than None stops the loop at once and goes back to the caller, leaving later bytes in
 * the buffer.
 */
#include "sim/command_server.h"

#include "core/bytes.h"
#include "link/command_frame.h"

#include <mutex>
#include <utility>

namespace sim {

CommandSession::CommandSession(SimRuntime& rt, net::Socket& sock, FaultWriter::Sleep pause,
                               std::function<void()> scan_once)
    : rt_(rt),
      scan_once_(std::move(scan_once)),
      writer_(
          rt.opt.faults, [&sock](const char* d, size_t n) { return sock.send_all(d, n).ok(); }, std::move(pause))
{
}

After CommandSession::answer(int code, const QByteArray& payload)
{
    const HandlerResult r = dispatch_command(rt_.model, code, payload);
    if (r.streaming)
        rt_.set_streaming(*r.streaming);
    // Runs before the reply is written; an empty function is skipped, since calling one throws.
    if (r.scan_once && scan_once_)
        scan_once_();
    if (r.reply_code < 0)
        return After::None;
    uint16_t seq;
    uint32_t uptime;
    {
        // Number and time are taken together under the model's lock, which is released before the
        // write so that a slow peer does not hold it.
        std::lock_guard<std::mutex> lk(rt_.model.m);
        seq = ++rt_.model.tx_sequence;
        uptime = rt_.model.uptime_ms();
    }
    const FaultWriter::Written w = writer_.write_reply(build_command_frame(r.reply_code, r.payload, uptime, seq));
    if (w != FaultWriter::Written::Failed)
        rt_.counters.reply_frames_sent.fetch_add(1);
    else
        rt_.event("a reply could not be written (the peer is gone or does not read): link closed");
    // The handler's own `after` goes first; an outcome other than Sent becomes Drop only where the
    // handler asked for nothing.
    if (w != FaultWriter::Written::Sent && r.after == After::None)
        return After::Drop;
    return r.after;
}

After CommandSession::feed(const char* data, size_t size)
{
    buf_.append(data, int(size));
    for (;;) {
        // Resynchronise on the sync word; anything before it is noise.
        const int at = buf_.indexOf(QByteArray("\x55\xAA\x55\xAA", 4));
        if (at < 0) {
            // Keeps a sync word that is split between two reads: 55 AA 55 now, AA later.
            buf_ = buf_.right(3);
            return After::None;
        }
        buf_.remove(0, at);
        if (buf_.size() < COMMAND_HEADER_SIZE)
            return After::None;
        const PacketInfo info = parse_command_header(buf_.constData());
        const int total = COMMAND_HEADER_SIZE + info.length + COMMAND_CRC_SIZE;
        if (buf_.size() < total)
            return After::None;
        SimReceived r;
        r.channel = SimChannel::Command;
        r.info = info;
        r.cmd = info.cmd;
        r.payload = buf_.mid(COMMAND_HEADER_SIZE, info.length);
        r.info.checksum = le16(buf_.constData() + COMMAND_HEADER_SIZE + info.length);
        // A mismatch is only recorded; the frame is answered all the same.
        r.crc_ok = crc16_modbus(buf_.constData(), size_t(COMMAND_HEADER_SIZE + info.length)) == r.info.checksum;
        buf_.remove(0, total);
        // Taken before `r` is moved away.
        const QByteArray payload = r.payload;
        rt_.record(std::move(r));
        const After a = answer(info.cmd, payload);
        if (a != After::None)
            return a;
    }
}

}  // namespace sim
