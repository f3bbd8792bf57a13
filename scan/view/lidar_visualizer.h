#pragma once
// The polar view of the Data Stream tab: a grid of rings and spokes and the
// points of the latest scan, coloured by intensity.
//
// Beyond that one set it can show the last full revolution (persistence, with
// older points faded), be zoomed with the wheel around the cursor, panned by
// dragging and reset, frozen, coloured with a palette that reads for
// colour-blind users, and read out: the point nearest the mouse is labelled
// with its angle, distance and intensity. Range rings carry their distance,
// a scale bar and an intensity legend sit in the corners.

#include "scan/view/scan_palette.h"
#include "scan/view/scan_view_state.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QVector>
#include <optional>

class QPainter;

// The widget: it paints a ScanViewState, takes the mouse and keys, and
// repaints at most once per scan_view_min_repaint_ms.
class LidarVisualizer : public QFrame {
    Q_OBJECT
public:
    explicit LidarVisualizer(QWidget* parent = nullptr);

    // Keeps `new_points` as the one set shown and asks for a repaint; the
    // points also go into the kept revolution unless that is fed by its
    // owner (set_revolution_source). Ignored while frozen.
    void update_points(const QVector<ScanPoint>& new_points);
    const QVector<ScanPoint>& points() const { return state_.points(); }
    // Distance in mm drawn at the outer ring; points beyond it are not drawn.
    void set_max_distance(int mm);
    int max_distance() const { return state_.max_distance(); }
    // Empties the view (the latest points and the kept revolution), also
    // while frozen.
    void clear();

    // Show the last full revolution instead of the latest scan only.
    void set_persistence(bool on);
    bool persistence() const { return state_.persistence(); }
    // With persistence: draw points fainter the longer ago the sensor passed.
    void set_fade(bool on);
    bool fade() const { return state_.fade(); }
    // Frozen: new points are not taken; what is shown stays.
    void set_frozen(bool on) { state_.set_frozen(on); }
    bool frozen() const { return state_.frozen(); }
    void set_palette(ScanPalette palette);
    ScanPalette palette() const { return palette_; }
    // The revolution persistence draws: the view's own, or `source` when one
    // is set. The owner of a source feeds it (the view adds nothing to it)
    // and keeps it alive while it is set; nullptr goes back to the view's
    // own, emptied. Lets the Data Stream tab accumulate a stream once for
    // both the view and its export.
    void set_revolution_source(RevolutionBuffer* source);
    const RevolutionBuffer& revolution() const { return state_.revolution(); }

    // The view's transform: zoom 1 and no pan show the outer ring (the max
    // distance) at min(width, height) / 2 - 20 pixels around the middle.
    double zoom() const { return state_.zoom(); }
    QPointF pan() const { return state_.pan(); }
    // Zooms by `factor` keeping what lies under `anchor` (widget pixels) there.
    void zoom_at(const QPointF& anchor, double factor);
    void pan_by(const QPointF& delta);
    void reset_view();
    static constexpr double MIN_ZOOM = ScanViewState::MIN_ZOOM;
    static constexpr double MAX_ZOOM = ScanViewState::MAX_ZOOM;

    // Where a point at `angle` degrees and `distance` mm lies in the widget.
    QPointF map_to_widget(double angle, double distance) const { return state().map(angle, distance); }
    // The drawn point nearest to `pos` (widget pixels), if one lies within
    // `max_px`.
    std::optional<ScanPoint> nearest_point(const QPointF& pos, double max_px = HOVER_RADIUS_PX) const
    {
        return state().nearest_point(pos, max_px);
    }
    static constexpr double HOVER_RADIUS_PX = ScanViewState::HOVER_RADIUS_PX;

    // The view as it is drawn now, at the widget's size.
    QImage grab_image();

    // Keys, while the view has the focus: + and - zoom around the middle by
    // KEY_ZOOM_FACTOR, the arrows show what lies that way (KEY_PAN_PX), 0
    // resets; Space and . are handed on as play_pause_requested and
    // step_requested for a replay to take.
    static constexpr double KEY_ZOOM_FACTOR = 1.25;
    static constexpr double KEY_PAN_PX = 40.0;

signals:
    void play_pause_requested();
    void step_requested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The state at the widget's current size.
    const ScanViewState& state() const
    {
        state_.set_size(size());
        return state_;
    }
    ScanViewState& state()
    {
        state_.set_size(size());
        return state_;
    }
    // Asks for a repaint, at most one per scan_view_min_repaint_ms.
    void request_repaint();

    // A point's dot in `rgba`, drawn once and then copied: a full revolution
    // is well over a thousand dots a paint, and an antialiased ellipse each
    // would cost tens of milliseconds.
    const QImage& dot_sprite(QRgb rgba, qreal pixel_ratio);

    void paint_grid(QPainter& painter);
    void paint_points(QPainter& painter);
    void paint_scale_bar(QPainter& painter);
    void paint_legend(QPainter& painter);
    void paint_hover(QPainter& painter);

    mutable ScanViewState state_;
    ScanPalette palette_ = ScanPalette::Classic;
    bool dragging_ = false;
    QPointF drag_last_;
    std::optional<QPointF> hover_pos_;
    QHash<QRgb, QImage> sprites_;
    qreal sprite_ratio_ = 1.0;
    QElapsedTimer since_paint_;
    QTimer repaint_timer_;
};
