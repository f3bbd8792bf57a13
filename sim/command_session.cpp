/*
 * Answers command frames and also sends unasked frames at a set rate. feed() extracts and records
 * requests and answer() dispatches them, while tick() covers the times when nothing is received.
 * Replies and unasked frames both go out through write_frame(), so they share one sequence count.
 * The chatter schedule carries over from call to call, whichever path sends the frame.
 */
#include "sim/command_session.h"

#include "core/bytes.h"
#include "link/command_frame.h"

#include <algorithm>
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
    // The first unasked frame is due one full period after the start: 4 Hz gives 250 ms.
    if (rt_.opt.faults.chatter_hz > 0)
        next_chatter_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(1.0 / rt_.opt.faults.chatter_hz));
}

int CommandSession::next_tick_ms() const
{
    // -1 stands for no schedule, as against 0 for a frame already due.
    if (rt_.opt.faults.chatter_hz <= 0 || rt_.opt.faults.chatter_codes.empty())
        return -1;
    // Cut to whole milliseconds, so 0.7 ms left reads as 0; a tick that comes early finds nothing
    // due and sends nothing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_chatter_ - Clock::now()).count();
    return int(std::max<long long>(0, left));
}

After CommandSession::tick()
{
    return chatter_if_due();
}

After CommandSession::chatter_if_due()
{
    const SimFaults& f = rt_.opt.faults;
    if (f.chatter_hz <= 0 || f.chatter_codes.empty() || Clock::now() < next_chatter_)
        return After::None;
    // Counted from now and not from the missed deadline, so a long pause is followed by one frame,
    // not a burst.
    next_chatter_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / f.chatter_hz));
    // Takes the codes in turn: with two of them, the order is first, second, first.
    const int code = f.chatter_codes[chatter_turn_++ % f.chatter_codes.size()];
    QByteArray payload;
    // A refusal carries result 1 and the error code low byte first: code 4 gives 01 04 00. For
    // other codes just the handler's payload is used; its streaming and scan requests are not
    // carried out.
    if (code == 0x81 || code == 0x82) {
        payload.append(char(1));
        payload.append(char(f.fault_error_code & 0xFF));
        payload.append(char(f.fault_error_code >> 8));
    } else {
        // What the board would answer to that code, sent unasked.
        payload = dispatch_command(rt_.model, code, QByteArray()).payload;
    }
    return write_frame(code, payload);
}

After CommandSession::write_frame(int code, const QByteArray& payload)
{
    uint16_t seq;
    uint32_t uptime;
    {
        // Locked for number and uptime alone; the write, which can be slow, runs unlocked.
        std::lock_guard<std::mutex> lk(rt_.model.m);
        seq = ++rt_.model.tx_sequence;
        uptime = rt_.model.uptime_ms();
    }
    const FaultWriter::Written w = writer_.write_reply(build_command_frame(code, payload, uptime, seq));
    if (w != FaultWriter::Written::Failed)
        rt_.counters.reply_frames_sent.fetch_add(1);
    else
        rt_.event("a reply could not be written (the peer is gone or does not read): link closed");
    // Any outcome but Sent drops the link, though only Failed is left out of the count.
    return w == FaultWriter::Written::Sent ? After::None : After::Drop;
}

After CommandSession::answer(int code, const QByteArray& payload)
{
    const HandlerResult r = dispatch_command(rt_.model, code, payload);
    if (r.streaming)
        rt_.set_streaming(*r.streaming);
    if (r.scan_once && scan_once_)
        scan_once_();
    // Without a reply no unasked frame goes out here either; a due one waits for tick() or the
    // next answered request.
    if (r.reply_code < 0)
        return After::None;
    // A frame of the device's own that is due goes out first: in the middle
    // of the exchange, as the tool meets it.
    if (chatter_if_due() != After::None)
        return After::Drop;
    // The handler's `after` wins over a failed reply, but not over a failed unasked frame, which
    // has already returned Drop above.
    if (write_frame(r.reply_code, r.payload) != After::None && r.after == After::None)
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
        // Covers header and payload, not the checksum itself; the result is recorded and does not
        // stop the answer.
        r.crc_ok = crc16_modbus(buf_.constData(), size_t(COMMAND_HEADER_SIZE + info.length)) == r.info.checksum;
        buf_.remove(0, total);
        const QByteArray payload = r.payload;
        rt_.record(std::move(r));
        const After a = answer(info.cmd, payload);
        if (a != After::None)
            return a;
    }
}

}  // namespace sim
