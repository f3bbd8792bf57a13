#include "scan/revolution_accumulator.h"

#include <cmath>

namespace {

// An angle in degrees as hundredths within 0..35999.
int to_cdeg(double degrees)
{
    long v = std::lround(degrees * 100.0) % RevolutionAccumulator::FULL_CIRCLE;
    if (v < 0)
        v += RevolutionAccumulator::FULL_CIRCLE;
    return int(v);
}

}  // namespace

void RevolutionAccumulator::clear()
{
    points_.clear();
    swept_cdeg_ = 0;
}

void RevolutionAccumulator::erase_sector(int from, int width)
{
    if (width >= FULL_CIRCLE) {
        points_.clear();
        return;
    }
    from %= FULL_CIRCLE;
    if (from < 0)
        from += FULL_CIRCLE;
    const int to = from + width;  // exclusive, may pass 36000
    if (to <= FULL_CIRCLE) {
        points_.erase(points_.lower_bound(from), points_.lower_bound(to));
    } else {
        points_.erase(points_.lower_bound(from), points_.end());
        points_.erase(points_.begin(), points_.lower_bound(to - FULL_CIRCLE));
    }
}

void RevolutionAccumulator::add(const ScanFrame& frame, const ScanPoint* points, int count)
{
    if (count <= 0)
        return;
    // The sector this scan swept: from its first point to its last, counted
    // the way the sensor turns, widened by half the spacing of its points on
    // either side so that consecutive scans leave no gap between them.
    const int first = to_cdeg(points[0].angle);
    const int last = to_cdeg(points[count - 1].angle);
    const int span = ((last - first) % FULL_CIRCLE + FULL_CIRCLE) % FULL_CIRCLE;
    const int step = count > 1 ? span / (count - 1) : 0;
    const int width = span + step;
    erase_sector(first - step / 2, width < 1 ? 1 : width);
    swept_cdeg_ += width;
    for (int i = 0; i < count; ++i)
        points_[to_cdeg(points[i].angle)] = Held{points[i], frame.timestamp, frame.frame_timestamp, frame.sequence};
}

QVector<ScanPoint> RevolutionAccumulator::points() const
{
    QVector<ScanPoint> out;
    out.reserve(int(points_.size()));
    for (const auto& kv : points_)
        out.append(kv.second.point);
    return out;
}

QVector<ScanFrame> RevolutionAccumulator::frames() const
{
    QVector<ScanFrame> out;
    for (const auto& kv : points_) {
        const Held& h = kv.second;
        if (out.isEmpty() || out.last().sequence != h.sequence || out.last().timestamp != h.timestamp) {
            ScanFrame f;
            f.timestamp = h.timestamp;
            f.sequence = h.sequence;
            f.frame_timestamp = h.frame_timestamp;
            out.append(f);
        }
        out.last().points.append(h.point);
    }
    return out;
}
