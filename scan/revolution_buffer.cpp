#include "scan/revolution_buffer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int FULL = RevolutionBuffer::FULL_CIRCLE;
constexpr int HALF = FULL / 2;
constexpr int WORDS = (FULL + 63) / 64;

// Forward distance in hundredths from slot a to slot b, in [0, FULL).
int forward(int a, int b)
{
    const int d = (b - a) % FULL;
    return d < 0 ? d + FULL : d;
}

// The step from slot a to slot b the short way round, in (-HALF, HALF].
int short_step(int a, int b)
{
    const int d = forward(a, b);
    return d > HALF ? d - FULL : d;
}

// The bits [from, to) of one 64-bit word, 0 <= from < to <= 64.
uint64_t bit_span(int from, int to)
{
    const uint64_t high = to >= 64 ? ~uint64_t(0) : (uint64_t(1) << to) - 1;
    return high & ~((uint64_t(1) << from) - 1);
}

}  // namespace

RevolutionBuffer::RevolutionBuffer(Keep keep) : keep_points_(keep == Keep::Points)
{
}

int RevolutionBuffer::slot_of(double angle)
{
    if (!std::isfinite(angle))
        return 0;
    const long v = std::lround(std::fmod(angle, 360.0) * 100.0) % FULL;
    return int(v < 0 ? v + FULL : v);
}

const ScanPoint* RevolutionBuffer::at(int slot) const
{
    if (slot < 0 || slot >= FULL || slots_.empty() || !filled(slot))
        return nullptr;
    return &slots_[size_t(slot)].point;
}

double RevolutionBuffer::age(int slot) const
{
    if (slot < 0 || slot >= FULL || slots_.empty())
        return 1.0;
    const double travelled = double(travelled_ - slots_[size_t(slot)].stamp) / FULL;
    return std::min(1.0, std::max(0.0, travelled));
}

void RevolutionBuffer::clear()
{
    std::fill(used_.begin(), used_.end(), 0);
    filled_ = 0;
    travelled_ = 0;
    has_last_ = false;
}

void RevolutionBuffer::clear_range(int from, int to)
{
    while (from < to) {
        const size_t w = size_t(from) >> 6;
        const int end = std::min(to, int(w + 1) * 64);
        const uint64_t mask = bit_span(from & 63, end - int(w) * 64) & used_[w];
        if (mask) {
            filled_ -= __builtin_popcountll(mask);
            used_[w] &= ~mask;
        }
        from = end;
    }
}

void RevolutionBuffer::clear_arc(int from, int to)
{
    if (from <= to) {
        clear_range(from, to + 1);
    } else {
        clear_range(from, FULL);
        clear_range(0, to + 1);
    }
}

int64_t RevolutionBuffer::sweep_of(const ScanPoint* points, int count)
{
    int64_t total = 0;
    int n = 0;
    int prev = 0;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].angle))
            continue;
        const int s = slot_of(points[i].angle);
        if (n++ > 0)
            total += short_step(prev, s);
        prev = s;
    }
    const int64_t span = total < 0 ? -total : total;
    return span + (n > 1 ? span / (n - 1) : 0);
}

void RevolutionBuffer::add(const QVector<ScanPoint>& points)
{
    add(ScanFrame(), points.constData(), points.size());
}

void RevolutionBuffer::add(const ScanFrame& frame, const ScanPoint* points, int count)
{
    // Which way the scan runs and how far: its points' steps, each taken the
    // short way round, summed. Points with no usable angle are left out.
    int64_t total = 0;
    int n = 0;
    int first = 0;
    int last = 0;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].angle))
            continue;
        const int s = slot_of(points[i].angle);
        if (n++ == 0)
            first = s;
        else
            total += short_step(last, s);
        last = s;
    }
    if (n == 0)
        return;
    if (used_.empty()) {
        if (keep_points_)
            slots_.resize(size_t(FULL));
        used_.assign(size_t(WORDS), 0);
    }
    const bool upward = total >= 0;
    const int64_t span = upward ? total : -total;
    const int64_t step = n > 1 ? span / (n - 1) : 0;

    // The arc to empty: everything the sensor swept since the previous scan
    // when this one carries on from it (going up, less than half a turn
    // further on); all of it for a scan whose points go all the way round;
    // otherwise only the scan's own arc.
    const int gap = has_last_ ? forward(last_slot_, first) : FULL;
    const bool full = span + step >= FULL;
    const bool carries_on = !full && upward && gap <= HALF;
    int64_t travel = span + step;
    if (full) {
        clear_range(0, FULL);
    } else if (carries_on) {
        travel = gap + span;
        if (travel >= FULL)
            clear_range(0, FULL);
        else if (travel > 0)
            clear_arc((last_slot_ + 1) % FULL, last);
    } else if (upward) {
        clear_arc(first, last);
    } else {
        clear_arc(last, first);
    }
    const int64_t stamp_first = travelled_ + travel - span;
    travelled_ += travel;

    const uint32_t scan = ++scans_;
    int64_t offset = 0;  // how far along the scan the point lies
    int prev = first;
    for (int i = 0; i < count; ++i) {
        const ScanPoint& p = points[i];
        if (!std::isfinite(p.angle))
            continue;
        const int s = slot_of(p.angle);
        const int d = short_step(prev, s);
        offset += upward ? d : -d;
        prev = s;
        uint64_t& word = used_[size_t(s) >> 6];
        const uint64_t bit = uint64_t(1) << (s & 63);
        if (!(word & bit)) {
            word |= bit;
            ++filled_;
        }
        if (!keep_points_)
            continue;
        Slot& slot = slots_[size_t(s)];
        slot.point = p;
        slot.stamp = stamp_first + std::clamp<int64_t>(offset, 0, span);
        slot.scan = scan;
        slot.timestamp = frame.timestamp;
        slot.frame_timestamp = frame.frame_timestamp;
        slot.sequence = frame.sequence;
    }
    has_last_ = true;
    last_slot_ = last;
}

QVector<ScanPoint> RevolutionBuffer::points() const
{
    QVector<ScanPoint> out;
    out.reserve(filled_);
    for_each([&](const ScanPoint& p, double) { out.append(p); });
    return out;
}

QVector<ScanFrame> RevolutionBuffer::frames() const
{
    QVector<ScanFrame> out;
    uint32_t run = 0;
    if (slots_.empty())
        return out;  // only counting
    for (size_t w = 0; w < used_.size(); ++w) {
        for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
            const Slot& s = slots_[w * 64 + size_t(__builtin_ctzll(bits))];
            if (out.isEmpty() || s.scan != run) {
                ScanFrame f;
                f.timestamp = s.timestamp;
                f.sequence = s.sequence;
                f.frame_timestamp = s.frame_timestamp;
                out.append(f);
                run = s.scan;
            }
            out.last().points.append(s.point);
        }
    }
    return out;
}
