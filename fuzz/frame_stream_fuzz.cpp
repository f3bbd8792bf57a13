// Feeds an arbitrary byte stream, cut into pieces, to the command frame
// reassembly and checks what comes out is consistent.

#include "link/command_frame_assembler.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0] % 64) + 1;  // first byte: how the stream is cut
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    CommandFrameAssembler a;
    QByteArray payload;
    PacketInfo info;
    size_t consumed = 0;
    for (size_t i = 0; i < len; i += piece) {
        a.feed(stream + i, std::min(piece, len - i));
        while (a.next(&payload, &info)) {
            if (payload.size() != int(info.length) || info.header != TCP_PROTOCOL_HEADER)
                __builtin_trap();
            consumed += size_t(COMMAND_HEADER_SIZE + COMMAND_CRC_SIZE) + info.length;
        }
        if (a.frame_started() && a.frame_received() >= a.frame_expected())
            __builtin_trap();
    }
    if (consumed + size_t(a.buffered()) > len)
        __builtin_trap();
    return 0;
}
