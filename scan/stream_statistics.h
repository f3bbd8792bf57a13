#pragma once
// The figures of one scan stream, live or replayed: scans and points
// received, frames lost by their sequence numbers, and the rates over about
// the last second. No widgets and no clock of its own: the caller passes the
// time, so the figures follow from the calls alone.

#include "scan/sequence.h"

#include <cstdint>
#include <deque>
#include <optional>

class StreamStatistics {
public:
    // The rates are averaged over about this long.
    static constexpr int64_t RATE_WINDOW_MS = 1000;

    struct Rates {
        uint64_t frames_per_s = 0;
        uint64_t points_per_s = 0;
    };

    uint64_t frames() const { return frames_; }
    uint64_t points() const { return points_; }
    // Frames missing from the sequence numbers since the last reset.
    uint64_t lost() const { return sequence_.lost; }

    // Everything back to 0 at `now_ms`: totals, losses and the rate window.
    void reset(int64_t now_ms);
    // A scan of `points` points numbered `sequence`.
    void count_scan(uint16_t sequence, int points);
    // A status frame: numbered from the same counter as the scans.
    void count_status(uint16_t sequence) { sequence_.add(sequence); }
    // The totals jump to `frames` and `points` at `now_ms` (a replay moved
    // elsewhere): the rates start again from there, and the next sequence
    // number continues from nothing known.
    void restart_at(uint64_t frames, uint64_t points, int64_t now_ms);
    // No rate until the next reset or reading (the stream stopped).
    void stop_rates() { samples_.clear(); }

    // Takes a reading of the totals at `now_ms` and gives the rates over the
    // window behind it; nothing while the window spans no time, or when the
    // totals went back since its oldest reading.
    std::optional<Rates> sample_rates(int64_t now_ms);

private:
    struct Sample {
        int64_t ms;
        uint64_t frames;
        uint64_t points;
    };
    uint64_t frames_ = 0;
    uint64_t points_ = 0;
    SequenceTracker sequence_;
    // Readings of about the last RATE_WINDOW_MS, oldest first.
    std::deque<Sample> samples_;
};
