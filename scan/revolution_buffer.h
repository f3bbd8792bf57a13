#pragma once
// The scan view's memory of the last revolution: one slot per angle bin, each
// holding the newest point the sensor gave at that angle. A frame of the
// legacy format covers only 27.5 degrees; kept like this, consecutive frames
// build up the whole room, and the view paints this fixed-size table rather
// than every frame it was given.
//
// As the sensor sweeps on, each new frame empties the arc it travelled since
// the previous frame (from the previous frame's last angle to its own last
// angle) before storing its points, so what is kept is the last 360 degrees
// of travel: a point the sensor passed without a return is gone, not left
// over from an earlier revolution. Every stored point carries how far the
// sensor has travelled since (its age within the revolution), for fading.

#include "scan/scan_records.h"

#include <QVector>
#include <cstdint>
#include <vector>

class RevolutionBuffer {
public:
    // 0.25 degree per bin: finer than both frame formats' point spacing.
    static constexpr int DEFAULT_BINS = 1440;

    explicit RevolutionBuffer(int bins = DEFAULT_BINS);

    // Takes one frame's points, in the order the sensor measured them.
    void add(const QVector<ScanPoint>& points);
    void clear();

    int bin_count() const { return int(slots_.size()); }
    // Bins holding a point.
    int size() const { return filled_; }
    bool is_empty() const { return filled_ == 0; }
    // The bin of an angle in degrees, any value (386.5 lies where 26.5 does,
    // -10 where 350 does).
    int bin_of(double angle) const;
    // The point kept in `bin`, or nullptr when it is empty.
    const ScanPoint* at(int bin) const;
    // How far the sensor has moved since the point in `bin` was measured, as a
    // fraction of a revolution: 0 just measured, towards 1 about to be
    // replaced (capped at 1). Meaningful only for a filled bin.
    double age(int bin) const;
    // The kept points in angle order, starting at 0 degrees.
    QVector<ScanPoint> points() const;

private:
    // Empties the bins from the one after `from_bin` up to and including
    // `to_bin`, going up in angle (wrapping at 360); none when they are equal.
    void clear_arc(int from_bin, int to_bin);
    // Forward distance in degrees from angle a to angle b, in [0, 360).
    static double forward(double a, double b);

    struct Slot {
        ScanPoint point;
        double stamp = 0.0;  // degrees travelled when it was measured
        bool filled = false;
    };
    std::vector<Slot> slots_;
    int filled_ = 0;
    double travelled_ = 0.0;  // degrees the sensor has moved since the start
    bool has_last_ = false;
    double last_angle_ = 0.0;  // angle of the last point taken
};
