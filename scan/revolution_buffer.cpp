#include "scan/revolution_buffer.h"

#include <algorithm>
#include <cmath>

namespace {
double reduced(double angle)
{
    double a = std::fmod(angle, 360.0);
    if (a < 0)
        a += 360.0;
    return a;
}
}  // namespace

RevolutionBuffer::RevolutionBuffer(int bins) : slots_(size_t(std::max(1, bins))) {}

double RevolutionBuffer::forward(double a, double b)
{
    return reduced(b - a);
}

int RevolutionBuffer::bin_of(double angle) const
{
    const int n = bin_count();
    if (!std::isfinite(angle))
        return 0;
    const int bin = int(reduced(angle) * n / 360.0);
    return std::min(bin, n - 1);  // 359.9999... may round up to n
}

const ScanPoint* RevolutionBuffer::at(int bin) const
{
    if (bin < 0 || bin >= bin_count() || !slots_[size_t(bin)].filled)
        return nullptr;
    return &slots_[size_t(bin)].point;
}

double RevolutionBuffer::age(int bin) const
{
    if (bin < 0 || bin >= bin_count())
        return 1.0;
    return std::min(1.0, std::max(0.0, (travelled_ - slots_[size_t(bin)].stamp) / 360.0));
}

void RevolutionBuffer::clear()
{
    for (Slot& s : slots_)
        s.filled = false;
    filled_ = 0;
    has_last_ = false;
}

void RevolutionBuffer::clear_arc(int from_bin, int to_bin)
{
    const int n = bin_count();
    for (int b = from_bin; b != to_bin;) {
        b = (b + 1) % n;
        Slot& s = slots_[size_t(b)];
        if (s.filled) {
            s.filled = false;
            --filled_;
        }
    }
}

void RevolutionBuffer::add(const QVector<ScanPoint>& points)
{
    if (points.isEmpty())
        return;
    const double first = points.first().angle;
    const double last = points.last().angle;
    if (!std::isfinite(first) || !std::isfinite(last))
        return;
    // Which way the frame runs: the short way round from its first point to
    // its last. Frames cover well under half a revolution.
    const double span_up = forward(first, last);
    const bool upward = span_up <= 180.0;
    const double span = upward ? span_up : 360.0 - span_up;

    // The arc to empty: everything the sensor swept since the previous frame
    // when this one carries on from it (going up, less than half a turn
    // further on); otherwise (the first frame, a jump, a sensor turning the
    // other way) only the frame's own arc.
    const double gap = has_last_ ? forward(last_angle_, first) : 360.0;
    const bool carries_on = upward && gap <= 180.0;
    double travel = span;
    if (carries_on) {
        travel += gap;
        clear_arc(bin_of(last_angle_), bin_of(last));
    } else if (upward) {
        clear_arc((bin_of(first) + bin_count() - 1) % bin_count(), bin_of(last));
    } else {
        clear_arc((bin_of(last) + bin_count() - 1) % bin_count(), bin_of(first));
    }
    const double stamp_first = travelled_ + travel - span;
    travelled_ += travel;

    for (const ScanPoint& p : points) {
        if (!std::isfinite(p.angle))
            continue;
        Slot& s = slots_[size_t(bin_of(p.angle))];
        if (!s.filled) {
            s.filled = true;
            ++filled_;
        }
        s.point = p;
        const double offset = upward ? forward(first, p.angle) : forward(p.angle, first);
        s.stamp = stamp_first + std::min(offset, span);
    }
    has_last_ = true;
    last_angle_ = last;
}

QVector<ScanPoint> RevolutionBuffer::points() const
{
    QVector<ScanPoint> out;
    out.reserve(filled_);
    for (const Slot& s : slots_)
        if (s.filled)
            out.append(s.point);
    return out;
}
