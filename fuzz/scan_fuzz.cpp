// Feeds arbitrary datagrams to the scan-stream decoder exactly as the receive
// loop does (both formats, every frame type), then to the texts built from
// whatever it decodes.

#include "scan/scan_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > size_t(UDP_RECV_BUFFER_SIZE))
        size = size_t(UDP_RECV_BUFFER_SIZE);  // the receive buffer cuts longer datagrams
    // libFuzzer's buffer is exactly `size` bytes long, so ASan sees any read past the datagram.
    uint32_t frame_count = 0;
    DecodedDatagram out;
    switch (decode_datagram(reinterpret_cast<const char*>(data), int(size), frame_count, out)) {
    case DatagramKind::Scan:
        if (frame_count != 1 || out.frame.points.size() > UNIFIED_MAX_POINTS_PER_FRAME)
            __builtin_trap();
        (void)format_scan_details(out.frame);
        break;
    case DatagramKind::Status: (void)format_status_update(out.status); break;
    case DatagramKind::Error:
    case DatagramKind::Ignored:
        if (frame_count != 0)
            __builtin_trap();
        break;
    }

    // The receiver's way: the points into a block shared with earlier scans.
    // Same result, and nothing left in the block when no scan came out.
    QVector<ScanPoint> block(3);
    DecodedDatagram shared;
    shared.shared_points = &block;
    uint32_t shared_count = 0;
    const DatagramKind kind = decode_datagram(reinterpret_cast<const char*>(data), int(size), shared_count, shared);
    const int added = block.size() - 3;
    if (!shared.frame.points.isEmpty() || shared_count != frame_count)
        __builtin_trap();
    if (kind == DatagramKind::Scan ? added != out.frame.points.size() : added != 0)
        __builtin_trap();
    for (int i = 0; i < added; ++i) {
        if (block[3 + i].distance != out.frame.points[i].distance || block[3 + i].angle != out.frame.points[i].angle)
            __builtin_trap();
    }
    return 0;
}
