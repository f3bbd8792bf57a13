/*
 * Keeps running totals and a short queue of timed readings of them; the rates are the growth since
 * the oldest reading kept.
 */
#include "scan/stream_statistics.h"

void StreamStatistics::reset(int64_t now_ms)
{
    frames_ = 0;
    points_ = 0;
    sequence_.reset();
    samples_.clear();
    samples_.push_back({now_ms, 0, 0});
}

void StreamStatistics::count_scan(uint16_t sequence, int points)
{
    frames_ += 1;
    points_ += uint64_t(points);
    sequence_.add(sequence);
}

void StreamStatistics::restart_at(uint64_t frames, uint64_t points, int64_t now_ms)
{
    frames_ = frames;
    points_ = points;
    // Keeps a replay jump from counting as lost frames; losses counted before it stay.
    sequence_.started = false;
    samples_.clear();
    samples_.push_back({now_ms, frames_, points_});
}

std::optional<StreamStatistics::Rates> StreamStatistics::sample_rates(int64_t now_ms)
{
    samples_.push_back({now_ms, frames_, points_});
    // Keep one reading at least RATE_WINDOW_MS old as the base, drop older ones.
    while (samples_.size() > 2 && now_ms - samples_[1].ms >= RATE_WINDOW_MS)
        samples_.pop_front();
    const Sample& base = samples_.front();
    const int64_t span = now_ms - base.ms;
    if (span <= 0 || frames_ < base.frames || points_ < base.points)
        return std::nullopt;
    // Multiplying before the integer division keeps the precision: 12 frames in 1200 ms give 10
    // per second.
    return Rates{(frames_ - base.frames) * 1000 / uint64_t(span), (points_ - base.points) * 1000 / uint64_t(span)};
}
