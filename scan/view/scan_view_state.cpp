/*
 * Holds what the polar view shows and the transform that places it in the widget. Points go into
 * the latest set and, unless an outside source is in use, into the view's own revolution. The
 * setters return whether a repaint is worthwhile. Centre, radius and mapping all derive from
 * size_, so the size must be current before they are used.
 */
#include "scan/view/scan_view_state.h"

#include <algorithm>
#include <cmath>

// Per scan only the revolution table is brought up to date (a bounded amount
// of work); the paint draws that table, so its cost does not grow with the
// rate at which scans arrive.
bool ScanViewState::take_points(const QVector<ScanPoint>& points)
{
    if (frozen_)
        return false;
    points_ = points;
    if (revolution_ == &own_revolution_)
        own_revolution_.add(points);
    return true;
}

void ScanViewState::clear()
{
    points_.clear();
    // Goes through the pointer, so an outside source is emptied too, not just the view's own
    // table.
    revolution_->clear();
}

bool ScanViewState::set_max_distance(int mm)
{
    // Zero must never get in, because the scale and the mapping divide by this distance.
    if (mm <= 0 || mm == max_distance_)
        return false;
    max_distance_ = mm;
    return true;
}

bool ScanViewState::set_persistence(bool on)
{
    if (on == persistence_)
        return false;
    persistence_ = on;
    return true;
}

bool ScanViewState::set_fade(bool on)
{
    if (on == fade_)
        return false;
    fade_ = on;
    return true;
}

void ScanViewState::set_revolution_source(RevolutionBuffer* source)
{
    own_revolution_ = RevolutionBuffer();  // its table is given back while unused
    revolution_ = source ? source : &own_revolution_;
}

QPointF ScanViewState::centre() const
{
    return QPointF(size_.width() / 2.0 + pan_.x(), size_.height() / 2.0 + pan_.y());
}

double ScanViewState::outer_radius() const
{
    // Half the shorter side less a 20 pixel border: 800 x 600 gives 280.
    return std::min(size_.width() / 2.0, size_.height() / 2.0) - 20;
}

double ScanViewState::pixels_per_mm() const
{
    return outer_radius() * zoom_ / max_distance_;
}

bool ScanViewState::zoom_at(const QPointF& anchor, double factor)
{
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0) || !std::isfinite(factor))
        return false;
    const double z = std::clamp(zoom_ * factor, MIN_ZOOM, MAX_ZOOM);
    if (z == zoom_)
        return false;
    // The spot under the anchor, in unzoomed pixels from the centre, stays put.
    const QPointF c = centre();
    // With the centre at x = 400, an anchor at 500 and zoom going from 1 to 1.25, the spot is 100,
    // the new centre 375 and the pan -25. This must use the old zoom_, before it is overwritten.
    const QPointF spot = (anchor - c) / zoom_;
    const QPointF new_centre = anchor - spot * z;
    zoom_ = z;
    pan_ = new_centre - QPointF(size_.width() / 2.0, size_.height() / 2.0);
    return true;
}

bool ScanViewState::pan_by(const QPointF& delta)
{
    pan_ += delta;
    return true;
}

bool ScanViewState::reset_view()
{
    zoom_ = 1.0;
    pan_ = QPointF();
    return true;
}

QPointF ScanViewState::map(double angle, double distance) const
{
    const QPointF c = centre();
    const double rho = distance / max_distance_ * outer_radius() * zoom_;
    const double a = angle * PI / 180.0;
    // Widget y grows downwards, so the sine is subtracted to make angles run anticlockwise: 90
    // degrees points up.
    return QPointF(c.x() + rho * std::cos(a), c.y() - rho * std::sin(a));
}

std::optional<ScanPoint> ScanViewState::nearest_point(const QPointF& pos, double max_px) const
{
    std::optional<ScanPoint> best;
    // Starting at the squared limit makes the search radius part of the comparison and avoids
    // square roots. A point exactly max_px away still counts, and of equally near points the last
    // visited wins.
    double best_d2 = max_px * max_px;
    const double scale = double(max_distance_);
    for_each_drawn([&](const ScanPoint& p, double) {
        // The same filter as in painting, so a point that is not drawn cannot be picked.
        if (p.distance == 0 || p.distance > scale)
            return;
        const QPointF d = map(p.angle, p.distance) - pos;
        const double d2 = d.x() * d.x() + d.y() * d.y();
        if (d2 <= best_d2) {
            best_d2 = d2;
            best = p;
        }
    });
    return best;
}
