#include "link/command_frame_assembler.h"

#include "core/bytes.h"

#include <algorithm>

namespace {
// The sync word 0xAA55AA55 as it appears on the wire.
const char SYNC[4] = {'\x55', '\xAA', '\x55', '\xAA'};

// Length of the longest tail of [p, p+n) that is a proper prefix of the sync word.
int partial_sync_tail(const char* p, int n)
{
    for (int k = std::min(n, 3); k > 0; --k) {
        if (std::equal(p + n - k, p + n, SYNC))
            return k;
    }
    return 0;
}
}  // namespace

void CommandFrameAssembler::feed(const char* data, size_t size)
{
    buf_.append(data, int(size));
}

void CommandFrameAssembler::compact()
{
    if (start_ > 0) {
        buf_.remove(0, start_);
        start_ = 0;
    }
}

bool CommandFrameAssembler::next(QByteArray* payload, PacketInfo* info)
{
    const char* base = buf_.constData();
    const int size = buf_.size();

    // Resynchronise: skip everything before the next sync word, keeping a tail
    // that may be the start of one.
    const char* hit = std::search(base + start_, base + size, SYNC, SYNC + 4);
    if (hit == base + size) {
        const int avail = size - start_;
        const int keep = partial_sync_tail(base + start_, avail);
        skipped_ += uint32_t(avail - keep);
        start_ = size - keep;
        compact();
        return false;
    }
    skipped_ += uint32_t(hit - (base + start_));
    start_ = int(hit - base);

    if (size - start_ < COMMAND_HEADER_SIZE) {
        compact();
        return false;
    }
    PacketInfo h = parse_command_header(base + start_);
    const int frame_size = COMMAND_HEADER_SIZE + int(h.length) + COMMAND_CRC_SIZE;
    if (size - start_ < frame_size) {
        compact();
        return false;
    }
    const char* body = base + start_ + COMMAND_HEADER_SIZE;
    h.checksum = le16(body + h.length);
    h.crc_ok = crc16_modbus(base + start_, size_t(COMMAND_HEADER_SIZE) + h.length) == h.checksum;
    h.skipped_bytes = skipped_;
    skipped_ = 0;
    *payload = QByteArray(body, int(h.length));
    *info = h;
    start_ += frame_size;
    if (start_ == size) {
        buf_.clear();
        start_ = 0;
    }
    return true;
}

bool CommandFrameAssembler::frame_started() const
{
    // After next() has returned false the buffer begins at a sync word (or a
    // partial one), so a started frame is one whose header is complete.
    return buffered() >= COMMAND_HEADER_SIZE;
}

int CommandFrameAssembler::frame_received() const
{
    return frame_started() ? buffered() - COMMAND_HEADER_SIZE : 0;
}

int CommandFrameAssembler::frame_expected() const
{
    if (!frame_started())
        return 0;
    return int(le16(buf_.constData() + start_ + 6)) + COMMAND_CRC_SIZE;
}

bool CommandFrameAssembler::sync_held() const
{
    return buffered() >= 4 && std::equal(SYNC, SYNC + 4, buf_.constData() + start_);
}

void CommandFrameAssembler::give_up_frame()
{
    if (buffered() > 0) {
        const int n = std::min(4, buffered());
        skipped_ += uint32_t(n);
        start_ += n;  // next() searches from the byte after the sync word
    }
}

void CommandFrameAssembler::reset()
{
    buf_.clear();
    start_ = 0;
    skipped_ = 0;
}
