#pragma once
/// \file
/// The scan stream: frames (one datagram's scan) or revolutions (the last
/// full turn, built as the window's scan view builds it), live from a UDP port
/// or read back from a recording (pcap / pcapng), decoded by the window's
/// own decoder.

#include "lidar/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lidar {

/// One scan: its points as three arrays of the same length.
struct Scan {
    uint16_t sequence = 0;     ///< the frame's sequence number (a revolution: its last frame's)
    uint32_t timestamp = 0;    ///< the board's timestamp of the frame
    double speed_dps = 0.0;    ///< degrees per second
    double start_angle = 0.0;  ///< degrees
    double end_angle = 0.0;
    uint32_t source_ip = 0;           ///< the sender's IPv4 address, host byte order (0: unknown)
    std::vector<double> angles;       ///< degrees, as decoded (may exceed 360)
    std::vector<uint16_t> distances;  ///< mm
    std::vector<uint8_t> intensities;

    std::size_t size() const { return distances.size(); }
};

/// Counters of a stream or a recording.
struct ScanCounters {
    uint64_t frames = 0;  ///< scans decoded
    uint64_t points = 0;
    uint64_t lost = 0;           ///< gaps in the sequence numbers (frames lost on the way)
    uint64_t dropped = 0;        ///< datagrams the socket dropped, and records not taken in time
    uint64_t decode_errors = 0;  ///< datagrams the decoder refused
};

enum class ScanMode {
    frames,
    revolutions
};

/// Listens for the scan stream on a UDP port (all interfaces). Frames queue up
/// from the moment the stream is made until taken; a queue over `max_queued`
/// frames drops the oldest (counted in `dropped`).
class ScanStream {
public:
    explicit ScanStream(int port = 7000, ScanMode mode = ScanMode::frames, std::size_t max_queued = 1 << 16);
    ~ScanStream();
    ScanStream(ScanStream&&) noexcept;
    ScanStream& operator=(ScanStream&&) noexcept;
    ScanStream(const ScanStream&) = delete;
    ScanStream& operator=(const ScanStream&) = delete;

    /// The bound port (useful after asking for port 0).
    int port() const;
    /// The next frame or revolution; nothing when none came within `timeout_s`
    /// or the stream was closed.
    std::optional<Scan> next(double timeout_s = 1.0);
    ScanCounters counters() const;
    /// Stops listening and drops what is queued; next() returns nothing from then on.
    void close();
    bool is_open() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

/// A recording of the scan stream read back: the datagrams to `port` (0: any)
/// decoded in order. Throws Error(file_error) when the file cannot be read.
class Recording {
public:
    explicit Recording(const std::string& path, ScanMode mode = ScanMode::frames, int port = 7000);
    ~Recording();
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    /// The next frame or revolution; nothing at the end.
    std::optional<Scan> next();
    ScanCounters counters() const;
    /// Empty when the whole file was read; else why reading stopped early.
    std::string message() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lidar
