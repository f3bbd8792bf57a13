#pragma once
// Builds the picture of one whole revolution out of the scans as they come:
// each scan's points are kept by angle, and a new scan replaces whatever the
// older ones left in the sector it sweeps. A legacy scan covers 30 degrees, so
// twelve of them build up the whole room; a scan that sweeps the full circle
// replaces everything. Widget-free: the scan view draws from it, the exporter
// writes its frames().
//
// Angles are kept to a hundredth of a degree, the resolution of the wire; two
// points that fall on the same hundredth keep the later one.

#include "scan/scan_records.h"

#include <QVector>
#include <cstdint>
#include <map>

class RevolutionAccumulator {
public:
    // Adds one scan's points (`points` may be the frame's own or held apart,
    // as in a ScanBatch).
    void add(const ScanFrame& frame, const ScanPoint* points, int count);
    void add(const ScanFrame& frame) { add(frame, frame.points.constData(), frame.points.size()); }
    void clear();

    // Points held now, in order of angle from 0 to 360 degrees (each with the
    // angle it was decoded with, which may lie beyond 360).
    QVector<ScanPoint> points() const;
    // The same points grouped by the scan they came from, in order of angle:
    // one frame per run of points from one scan, with its timestamp,
    // sequence and frame timestamp.
    QVector<ScanFrame> frames() const;
    int size() const { return int(points_.size()); }
    // True once the scans added since the last clear have swept the full circle.
    bool complete() const { return swept_cdeg_ >= FULL_CIRCLE; }

    static constexpr int FULL_CIRCLE = 36000;  // hundredths of a degree

private:
    struct Held {
        ScanPoint point;
        uint32_t timestamp;
        uint32_t frame_timestamp;
        uint16_t sequence;
    };
    void erase_sector(int from, int width);

    std::map<int, Held> points_;  // by angle in hundredths of a degree, 0..35999
    int64_t swept_cdeg_ = 0;
};
