// Feeds an arbitrary byte stream to the bootloader reply reader, once whole
// and once in pieces of growing size, and checks both readers take the same
// reply, never more than one reply's bytes, and keep no more than the limit;
// then judges the reply.

#include "upgrade/firmware_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    BootReplyReader whole;
    const int taken = whole.feed(bytes.constData(), bytes.size());

    BootReplyReader pieces;
    int taken_in_pieces = 0;
    for (int at = 0, piece = 1; at < bytes.size() && !pieces.complete(); at += piece, ++piece)
        taken_in_pieces += pieces.feed(bytes.constData() + at, std::min(piece, int(bytes.size()) - at));

    if (taken != taken_in_pieces || whole.bytes() != pieces.bytes() || whole.complete() != pieces.complete())
        __builtin_trap();
    if (taken > BOOT_HEADER_SIZE + 0xFFFF || whole.taken() != taken || whole.bytes().size() > BOOT_REPLY_MAX ||
        whole.bytes().size() != std::min(taken, BOOT_REPLY_MAX) || !bytes.startsWith(whole.bytes()))
        __builtin_trap();
    if (whole.complete() && taken < bytes.size()) {
        // What follows a complete reply is kept as its tail, up to the limit.
        whole.feed_trailing(bytes.constData() + taken, bytes.size() - taken);
        if (whole.bytes().size() > BOOT_REPLY_MAX || !bytes.startsWith(whole.bytes()))
            __builtin_trap();
    }
    if (!whole.complete() && taken != bytes.size())
        __builtin_trap();

    const BootReply reply = whole.complete() ? BootReply(whole.payload()) : BootReply();
    if (boot_reply_verified(reply) && !boot_reply_accepted(reply))
        __builtin_trap();
    (void)boot_verify_response_text(reply).size();
    (void)boot_verify_failure_text(reply).size();
    return 0;
}
