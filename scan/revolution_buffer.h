#pragma once
// The last revolution of a scan stream, built from consecutive scans: the scan
// view paints it (persistence, faded by age), "Export…" writes it, lidarctl
// counts its points. Widget-free.
//
// A frame of the legacy format covers only 27.5 degrees; kept like this,
// consecutive frames build up the whole room. Points are kept at the
// resolution of the wire, a hundredth of a degree, in a fixed table of one
// slot per hundredth: two points on distinct wire angles are never merged, a
// newer point on the same angle replaces the older one, and walking the table
// costs the same however fast scans come.
//
// As the sensor sweeps on, each new frame empties the arc it travelled since
// the previous frame (from the previous frame's last angle to its own last
// angle) before storing its points, so what is kept is the last 360 degrees
// of travel: a point the sensor passed without a return is gone, not left
// over from an earlier revolution. A frame that does not carry on from the
// previous one (the first, one after a jump, a sensor turning the other way)
// empties only its own arc; one whose points cover the full circle empties
// everything. Every stored point carries how far the sensor has travelled
// since (its age within the revolution, for fading) and the timestamp,
// sequence number and frame timestamp of its scan.

#include "scan/scan_records.h"

#include <QVector>
#include <cstdint>
#include <vector>

class RevolutionBuffer {
public:
    static constexpr int FULL_CIRCLE = 36000;  // hundredths of a degree

    // What the buffer keeps: the points (a table of 1.4 MB, made by the first
    // scan), or only which slots hold one, for a caller that wants nothing
    // but size() and complete() (4.5 kB; points(), frames() and at() find
    // nothing then). The counts are the same either way.
    enum class Keep {
        Points,
        Count
    };

    explicit RevolutionBuffer(Keep keep = Keep::Points);

    // Takes one scan's points, in the order the sensor measured them
    // (`points` may be the frame's own or held apart, as in a ScanBatch); the
    // scan's timestamp, sequence and frame timestamp go with them.
    void add(const ScanFrame& frame, const ScanPoint* points, int count);
    void add(const ScanFrame& frame) { add(frame, frame.points.constData(), frame.points.size()); }
    // Points alone, for a caller with no scan to name (their scan fields 0).
    void add(const QVector<ScanPoint>& points);
    void clear();

    // Points held now.
    int size() const { return filled_; }
    bool is_empty() const { return filled_ == 0; }
    // True once the scans added since the last clear have swept the full circle.
    bool complete() const { return travelled_ >= FULL_CIRCLE; }

    // The slot of an angle in degrees, any value: its hundredth of a degree
    // within 0..35999 (386.5 lies where 26.5 does, -10 where 350 does).
    static int slot_of(double angle);
    // The point kept at `slot`, or nullptr when there is none.
    const ScanPoint* at(int slot) const;
    // How far the sensor has moved since the point at `slot` was measured, as
    // a fraction of a revolution: 0 just measured, towards 1 about to be
    // replaced (capped at 1). Meaningful only for a filled slot.
    double age(int slot) const;
    // Calls f(point, age) for each kept point, in order of angle from 0 to 360
    // degrees (each point with the angle it was decoded with, which may lie
    // beyond 360).
    template <typename F>
    void for_each(F&& f) const;

    // The kept points in angle order, starting at 0 degrees.
    QVector<ScanPoint> points() const;
    // The same points grouped by the scan they came from, in order of angle:
    // one frame per run of points from one scan, with its timestamp,
    // sequence and frame timestamp.
    QVector<ScanFrame> frames() const;

    // The arc, in hundredths of a degree, that `count` points of one scan
    // sweep when taken on their own: first to last point plus one point's
    // spacing (at least the full circle for a scan that goes all the way
    // round). Scans of a batch that together sweep the circle hide every
    // older one.
    static int64_t sweep_of(const ScanPoint* points, int count);

private:
    struct Slot {
        ScanPoint point;
        int64_t stamp = 0;  // hundredths of a degree travelled when it was measured
        uint32_t scan = 0;  // which add() stored it: the runs of frames()
        uint32_t timestamp = 0;
        uint32_t frame_timestamp = 0;
        uint16_t sequence = 0;
    };
    // Empties the slots from `from` to `to`, both included, going up in
    // angle (wrapping at 360 degrees).
    void clear_arc(int from, int to);
    // Empties slots [from, to) within 0..FULL_CIRCLE.
    void clear_range(int from, int to);
    bool filled(int slot) const { return (used_[size_t(slot) >> 6] >> (slot & 63)) & 1u; }

    // Both made by the first add(): a buffer never fed costs nothing.
    std::vector<Slot> slots_;
    std::vector<uint64_t> used_;  // one bit per slot: filled
    bool keep_points_ = true;
    int filled_ = 0;
    int64_t travelled_ = 0;  // hundredths of a degree the sensor has moved since the last clear
    uint32_t scans_ = 0;
    bool has_last_ = false;
    int last_slot_ = 0;  // angle of the last point taken
};

template <typename F>
void RevolutionBuffer::for_each(F&& f) const
{
    if (slots_.empty())
        return;  // only counting
    for (size_t w = 0; w < used_.size(); ++w) {
        for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
            const int slot = int(w * 64) + __builtin_ctzll(bits);
            f(slots_[size_t(slot)].point, age(slot));
        }
    }
}
