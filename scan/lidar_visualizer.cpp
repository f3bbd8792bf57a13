// The polar view's state: what it shows, the zoom and pan, and where a point
// lands in the widget.

#include "scan/lidar_visualizer.h"

#include "core/timings.h"

#include <algorithm>
#include <cmath>

LidarVisualizer::LidarVisualizer(QWidget* parent) : QFrame(parent)
{
    setMinimumSize(400, 400);
    setStyleSheet(QStringLiteral("background-color: black; border: 1px solid gray;"));
    // paintEvent covers every pixel, so nothing behind the view needs painting
    // when it changes (a repaint per scan would otherwise redraw the tab too).
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);  // the hover read-out
    setFocusPolicy(Qt::StrongFocus);  // the keys below
    setToolTip(QStringLiteral("Wheel or +/\u2212: zoom. Drag or arrow keys: pan. Double-click or 0: reset the view.\n"
                              "Replay: Space plays or pauses, . steps one datagram."));
    repaint_timer_.setSingleShot(true);
    connect(&repaint_timer_, &QTimer::timeout, this, QOverload<>::of(&QWidget::update));
}

// Qt repaints a widget on every pass of the event loop that finds it dirty;
// under a fast stream that is thousands of paints a second that nobody can
// see. Scans that arrive sooner than scan_view_min_repaint_ms after the last
// paint share one later paint (always of the newest points).
void LidarVisualizer::request_repaint()
{
    if (repaint_timer_.isActive())
        return;
    const int interval = timings().scan_view_min_repaint_ms;
    const qint64 since = since_paint_.isValid() ? since_paint_.elapsed() : interval;
    if (since >= interval)
        update();
    else
        repaint_timer_.start(int(interval - since));
}

// Per scan only the revolution table is brought up to date (a bounded amount
// of work); the paint draws that table, so its cost does not grow with the
// rate at which scans arrive.
void LidarVisualizer::update_points(const QVector<ScanPoint>& new_points)
{
    if (frozen_)
        return;
    points = new_points;
    if (revolution_ == &own_revolution_)
        own_revolution_.add(new_points);
    request_repaint();  // several scans between two paints cost one paint
}

void LidarVisualizer::set_max_distance(int mm)
{
    if (mm <= 0 || mm == max_distance_)
        return;
    max_distance_ = mm;
    request_repaint();
}

void LidarVisualizer::clear()
{
    points.clear();
    revolution_->clear();
    request_repaint();
}

void LidarVisualizer::set_revolution_source(RevolutionBuffer* source)
{
    own_revolution_ = RevolutionBuffer();  // its table is given back while unused
    revolution_ = source ? source : &own_revolution_;
    request_repaint();
}

void LidarVisualizer::set_persistence(bool on)
{
    if (on == persistence_)
        return;
    persistence_ = on;
    request_repaint();
}

void LidarVisualizer::set_fade(bool on)
{
    if (on == fade_)
        return;
    fade_ = on;
    request_repaint();
}

void LidarVisualizer::set_frozen(bool on)
{
    frozen_ = on;
}

void LidarVisualizer::set_palette(ScanPalette palette)
{
    if (palette == palette_)
        return;
    palette_ = palette;
    request_repaint();
}

QPointF LidarVisualizer::centre() const
{
    return QPointF(width() / 2.0 + pan_.x(), height() / 2.0 + pan_.y());
}

double LidarVisualizer::outer_radius() const
{
    return std::min(width() / 2.0, height() / 2.0) - 20;
}

double LidarVisualizer::pixels_per_mm() const
{
    return outer_radius() * zoom_ / max_distance_;
}

void LidarVisualizer::zoom_at(const QPointF& anchor, double factor)
{
    if (!(factor > 0) || !std::isfinite(factor))
        return;
    const double z = std::clamp(zoom_ * factor, MIN_ZOOM, MAX_ZOOM);
    if (z == zoom_)
        return;
    // The spot under the anchor, in unzoomed pixels from the centre, stays put.
    const QPointF c = centre();
    const QPointF spot = (anchor - c) / zoom_;
    const QPointF new_centre = anchor - spot * z;
    zoom_ = z;
    pan_ = new_centre - QPointF(width() / 2.0, height() / 2.0);
    request_repaint();
}

void LidarVisualizer::pan_by(const QPointF& delta)
{
    pan_ += delta;
    request_repaint();
}

void LidarVisualizer::reset_view()
{
    zoom_ = 1.0;
    pan_ = QPointF();
    request_repaint();
}

QPointF LidarVisualizer::map_to_widget(double angle, double distance) const
{
    const QPointF c = centre();
    const double rho = distance / max_distance_ * outer_radius() * zoom_;
    const double a = angle * PI / 180.0;
    return QPointF(c.x() + rho * std::cos(a), c.y() - rho * std::sin(a));
}

std::optional<ScanPoint> LidarVisualizer::nearest_point(const QPointF& pos, double max_px) const
{
    std::optional<ScanPoint> best;
    double best_d2 = max_px * max_px;
    const double scale = double(max_distance_);
    for_each_drawn([&](const ScanPoint& p, double) {
        if (p.distance == 0 || p.distance > scale)
            return;
        const QPointF d = map_to_widget(p.angle, p.distance) - pos;
        const double d2 = d.x() * d.x() + d.y() * d.y();
        if (d2 <= best_d2) {
            best_d2 = d2;
            best = p;
        }
    });
    return best;
}
