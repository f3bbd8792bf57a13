#pragma once
// What the polar view shows and how, apart from its painting: the latest
// scan's points or the kept revolution, persistence, fade and freeze, the
// distance at the outer ring, and the zoom and pan that map a point to a
// pixel of a view of a given size. No widgets: the view paints from it and
// asks for a repaint when a call says the picture changed.

#include "scan/revolution_buffer.h"
#include "scan/scan_records.h"

#include <QPointF>
#include <QSizeF>
#include <QVector>
#include <optional>

class ScanViewState {
public:
    static constexpr double MIN_ZOOM = 0.25;
    static constexpr double MAX_ZOOM = 64.0;
    static constexpr double HOVER_RADIUS_PX = 12.0;

    ScanViewState() = default;
    ScanViewState(const ScanViewState&) = delete;
    ScanViewState& operator=(const ScanViewState&) = delete;

    // The size of the view in pixels.
    void set_size(const QSizeF& size) { size_ = size; }
    QSizeF size() const { return size_; }

    // The setters below return whether the picture changed.

    // Keeps `points` as the one set shown; they also go into the kept
    // revolution unless that has a source. Refused while frozen.
    bool take_points(const QVector<ScanPoint>& points);
    const QVector<ScanPoint>& points() const { return points_; }
    // Empties the latest points and the kept revolution, also while frozen.
    void clear();
    // Distance in mm at the outer ring; 0 or less is refused.
    bool set_max_distance(int mm);
    int max_distance() const { return max_distance_; }
    bool set_persistence(bool on);
    bool persistence() const { return persistence_; }
    bool set_fade(bool on);
    bool fade() const { return fade_; }
    void set_frozen(bool on) { frozen_ = on; }
    bool frozen() const { return frozen_; }
    // The revolution persistence draws: the state's own, or `source`, fed
    // and kept alive by its owner while set; nullptr goes back to the own
    // one, emptied.
    void set_revolution_source(RevolutionBuffer* source);
    const RevolutionBuffer& revolution() const { return *revolution_; }

    // Zoom 1 and no pan show the outer ring at min(width, height) / 2 - 20
    // pixels around the middle.
    double zoom() const { return zoom_; }
    QPointF pan() const { return pan_; }
    // Zooms by `factor` keeping what lies under `anchor` (pixels) there.
    bool zoom_at(const QPointF& anchor, double factor);
    bool pan_by(const QPointF& delta);
    bool reset_view();

    QPointF centre() const;
    double outer_radius() const;
    // Pixels per mm at the current zoom.
    double pixels_per_mm() const;
    // Where a point at `angle` degrees and `distance` mm lies in the view.
    QPointF map(double angle, double distance) const;
    // The drawn point nearest to `pos` (pixels), if one lies within `max_px`.
    std::optional<ScanPoint> nearest_point(const QPointF& pos, double max_px = HOVER_RADIUS_PX) const;

    // Calls f(point, age) for each point drawn: the latest scan, or with
    // persistence the kept revolution (age 0 newest .. 1 a turn ago).
    template <typename F>
    void for_each_drawn(F&& f) const
    {
        if (!persistence_) {
            for (const ScanPoint& p : points_)
                f(p, 0.0);
            return;
        }
        revolution_->for_each(f);
    }

    static constexpr double PI = 3.14159265358979323846;

private:
    QSizeF size_;
    QVector<ScanPoint> points_;
    int max_distance_ = 8000;
    bool persistence_ = false;
    bool fade_ = false;
    bool frozen_ = false;
    RevolutionBuffer own_revolution_;
    RevolutionBuffer* revolution_ = &own_revolution_;  // own_revolution_ or the source
    double zoom_ = 1.0;
    QPointF pan_;
};
