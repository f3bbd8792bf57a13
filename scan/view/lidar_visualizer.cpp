// The polar view: painting the state, the mouse and the keys (wheel zoom
// around the cursor, drag to pan, double-click to reset, the same from the
// keyboard, and the position the hover read-out follows).

#include "scan/view/lidar_visualizer.h"

#include "core/timings.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {
// Text of the grid labels, scale bar and legend captions.
const QColor LABEL_COLOUR(150, 150, 150);
// Faintest a faded point gets (alpha of a point a whole turn old).
constexpr int FADE_MIN_ALPHA = 40;
// Swatches of the intensity legend: a few steps read better than a ramp on
// a 4-pixel dot, and each is one intensity's exact colour.
constexpr int LEGEND_STEPS = 8;
// Steps between full colour and FADE_MIN_ALPHA.
constexpr int FADE_STEPS = 16;
// The dot sprites: the ellipse and its pen inside an 8 x 8 image.
constexpr int SPRITE_SIZE = 8;
constexpr int SPRITE_MARGIN = 2;
// 256 intensities x FADE_STEPS fit; more (palette changes) start afresh.
constexpr int MAX_SPRITES = 256 * FADE_STEPS * 2;

// A length of 1, 2 or 5 times a power of ten, no more than `mm`.
double nice_length(double mm)
{
    if (mm <= 0)
        return 0;
    const double p = std::pow(10.0, std::floor(std::log10(mm)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * p <= mm)
            return m * p;
    return p;
}

QString metres(double mm)
{
    return QString::number(mm / 1000.0, 'g', 4) + QStringLiteral(" m");
}
}  // namespace

LidarVisualizer::LidarVisualizer(QWidget* parent) : QFrame(parent)
{
    setMinimumSize(400, 400);
    setStyleSheet(QStringLiteral("background-color: black; border: 1px solid gray;"));
    // paintEvent covers every pixel, so nothing behind the view needs painting
    // when it changes (a repaint per scan would otherwise redraw the tab too).
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);           // the hover read-out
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

void LidarVisualizer::update_points(const QVector<ScanPoint>& new_points)
{
    if (state_.take_points(new_points))
        request_repaint();  // several scans between two paints cost one paint
}

void LidarVisualizer::set_max_distance(int mm)
{
    if (state_.set_max_distance(mm))
        request_repaint();
}

void LidarVisualizer::clear()
{
    state_.clear();
    request_repaint();
}

void LidarVisualizer::set_revolution_source(RevolutionBuffer* source)
{
    state_.set_revolution_source(source);
    request_repaint();
}

void LidarVisualizer::set_persistence(bool on)
{
    if (state_.set_persistence(on))
        request_repaint();
}

void LidarVisualizer::set_fade(bool on)
{
    if (state_.set_fade(on))
        request_repaint();
}

void LidarVisualizer::set_palette(ScanPalette palette)
{
    if (palette == palette_)
        return;
    palette_ = palette;
    request_repaint();
}

void LidarVisualizer::zoom_at(const QPointF& anchor, double factor)
{
    if (state().zoom_at(anchor, factor))
        request_repaint();
}

void LidarVisualizer::pan_by(const QPointF& delta)
{
    if (state_.pan_by(delta))
        request_repaint();
}

void LidarVisualizer::reset_view()
{
    if (state_.reset_view())
        request_repaint();
}

// --- mouse and keys -------------------------------------------------------------

void LidarVisualizer::wheelEvent(QWheelEvent* event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        zoom_at(event->position(), std::pow(1.25, steps));
    event->accept();
}

void LidarVisualizer::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QFrame::mousePressEvent(event);
    dragging_ = true;
    drag_last_ = event->localPos();
    setCursor(Qt::ClosedHandCursor);
}

void LidarVisualizer::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        pan_by(event->localPos() - drag_last_);
        drag_last_ = event->localPos();
        return;
    }
    hover_pos_ = event->localPos();
    request_repaint();
}

void LidarVisualizer::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !dragging_)
        return QFrame::mouseReleaseEvent(event);
    dragging_ = false;
    unsetCursor();
    hover_pos_ = event->localPos();
    request_repaint();
}

void LidarVisualizer::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        reset_view();
}

void LidarVisualizer::leaveEvent(QEvent* event)
{
    hover_pos_.reset();
    request_repaint();
    QFrame::leaveEvent(event);
}

void LidarVisualizer::keyPressEvent(QKeyEvent* event)
{
    const QPointF middle(width() / 2.0, height() / 2.0);
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:  // + without Shift on most layouts
        zoom_at(middle, KEY_ZOOM_FACTOR);
        break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: zoom_at(middle, 1.0 / KEY_ZOOM_FACTOR); break;
    case Qt::Key_Left: pan_by(QPointF(KEY_PAN_PX, 0)); break;
    case Qt::Key_Right: pan_by(QPointF(-KEY_PAN_PX, 0)); break;
    case Qt::Key_Up: pan_by(QPointF(0, KEY_PAN_PX)); break;
    case Qt::Key_Down: pan_by(QPointF(0, -KEY_PAN_PX)); break;
    case Qt::Key_0: reset_view(); break;
    case Qt::Key_Space: emit play_pause_requested(); break;
    case Qt::Key_Period: emit step_requested(); break;
    default: return QFrame::keyPressEvent(event);
    }
    event->accept();
}

// --- painting -------------------------------------------------------------------

QImage LidarVisualizer::grab_image()
{
    QImage image(size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    render(&image);
    return image;
}

void LidarVisualizer::paintEvent(QPaintEvent*)
{
    since_paint_.start();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0));

    const QPointF c = state().centre();
    painter.setPen(QPen(QColor(255, 0, 0), 3));
    painter.drawPoint(c);

    paint_grid(painter);
    paint_points(painter);
    paint_scale_bar(painter);
    paint_legend(painter);
    paint_hover(painter);
}

// Rings at a quarter of the max distance apart, halved at each doubling of
// the zoom so that a few always stay in view, each labelled in metres; twelve
// spokes every 30 degrees out to the max distance, the 0 degree one marked.
void LidarVisualizer::paint_grid(QPainter& painter)
{
    const QPointF c = state().centre();
    const double cx = c.x();
    const double cy = c.y();
    const double radius = state_.outer_radius() * state_.zoom();

    painter.setPen(QPen(QColor(50, 50, 50), 1));
    painter.setBrush(Qt::NoBrush);
    const int level = int(std::floor(std::log2(state_.zoom())));
    const double ring_fraction = std::ldexp(0.25, -level);  // of the max distance
    // The farthest corner: rings beyond it are not seen.
    double farthest = 0;
    for (const QPointF& corner :
         {QPointF(0, 0), QPointF(width(), 0), QPointF(0, height()), QPointF(width(), height())}) {
        const QPointF d = corner - c;
        farthest = std::max(farthest, std::hypot(d.x(), d.y()));
    }
    struct Label {
        QPointF at;
        QString text;
    };
    QVector<Label> labels;
    const QFontMetrics fm = painter.fontMetrics();
    for (int k = 1; k * ring_fraction <= 1.0 + 1e-9; ++k) {
        const double fraction = k * ring_fraction;
        const int r = int(radius * fraction);
        if (r > farthest + 1)
            break;
        painter.drawEllipse(int(cx - r), int(cy - r), 2 * r, 2 * r);
        const QPointF at(cx + 3, cy - r - 3);
        if (rect().contains(at.toPoint()))
            labels.append({at, metres(fraction * state_.max_distance())});
    }
    for (int deg = 0; deg < 360; deg += 30) {
        const double a = deg * ScanViewState::PI / 180.0;
        painter.drawLine(int(cx), int(cy), int(cx + radius * std::cos(a)), int(cy - radius * std::sin(a)));
    }

    painter.setPen(LABEL_COLOUR);
    for (const Label& l : labels)
        painter.drawText(l.at, l.text);
    painter.drawText(QPointF(cx + radius + 4, cy + fm.ascent() / 2.0 - 1), QStringLiteral("0°"));
}

const QImage& LidarVisualizer::dot_sprite(QRgb rgba, qreal pixel_ratio)
{
    if (pixel_ratio != sprite_ratio_) {
        sprites_.clear();
        sprite_ratio_ = pixel_ratio;
    }
    auto it = sprites_.constFind(rgba);
    if (it != sprites_.constEnd())
        return *it;
    if (sprites_.size() >= MAX_SPRITES)
        sprites_.clear();
    // The dot as the view draws it (a 4 x 4 ellipse at whole pixels, outlined
    // with a pen 2 wide), 2 pixels in from the corner of an 8 x 8 image.
    QImage sprite(QSize(SPRITE_SIZE, SPRITE_SIZE) * pixel_ratio, QImage::Format_ARGB32_Premultiplied);
    sprite.setDevicePixelRatio(pixel_ratio);
    sprite.fill(Qt::transparent);
    QPainter p(&sprite);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = QColor::fromRgba(rgba);
    p.setPen(QPen(colour, 2));
    p.setBrush(colour);
    p.drawEllipse(SPRITE_MARGIN, SPRITE_MARGIN, 4, 4);
    p.end();
    return *sprites_.insert(rgba, sprite);
}

void LidarVisualizer::paint_points(QPainter& painter)
{
    const QPointF c = state().centre();
    const double scale = double(state_.max_distance());
    const double rho_per_mm = state_.outer_radius() * state_.zoom() / scale;
    const bool fading = state_.persistence() && state_.fade();
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    state_.for_each_drawn([&](const ScanPoint& p, double age) {
        if (p.distance == 0 || p.distance > scale)
            return;
        const double rho = p.distance * rho_per_mm;
        const double a = p.angle * ScanViewState::PI / 180.0;
        const double x = c.x() + rho * std::cos(a);
        const double y = c.y() - rho * std::sin(a);
        QColor colour = palette_colour(palette_, p.intensity);
        if (fading) {
            // A few steps of alpha keep the number of sprites small.
            const int step = int(age * (FADE_STEPS - 1) + 0.5);
            colour.setAlpha(255 - (255 - FADE_MIN_ALPHA) * step / (FADE_STEPS - 1));
        }
        // The ellipse's box has its corner at (x - 2, y - 2), in whole pixels.
        painter.drawImage(QPoint(int(x - 2) - SPRITE_MARGIN, int(y - 2) - SPRITE_MARGIN),
                          dot_sprite(colour.rgba(), ratio));
    });
}

// Bottom left: a bar of a round length (1, 2 or 5 times a power of ten) about
// 80 pixels long at the current zoom, with its length in metres.
void LidarVisualizer::paint_scale_bar(QPainter& painter)
{
    const double px_per_mm = state().pixels_per_mm();
    if (!(px_per_mm > 0))
        return;
    const double mm = nice_length(80.0 / px_per_mm);
    const int length = int(mm * px_per_mm);
    const int x = 12;
    const int y = height() - 12;
    painter.setPen(QPen(LABEL_COLOUR, 1));
    painter.drawLine(x, y, x + length, y);
    painter.drawLine(x, y - 4, x, y);
    painter.drawLine(x + length, y - 4, x + length, y);
    painter.drawText(QPointF(x, y - 6), metres(mm));
}

// Bottom right: the palette's colours from weak (0) to strong (255) returns.
void LidarVisualizer::paint_legend(QPainter& painter)
{
    const int swatch_w = 10;
    const int swatch_h = 8;
    const QFontMetrics fm = painter.fontMetrics();
    const int right = width() - 12;
    const int left = right - LEGEND_STEPS * swatch_w;
    const int bottom = height() - 12 - fm.height();
    const int top = bottom - swatch_h;
    for (int k = 0; k < LEGEND_STEPS; ++k) {
        const int intensity = k * 255 / (LEGEND_STEPS - 1);
        painter.fillRect(QRect(left + k * swatch_w, top, swatch_w, swatch_h), palette_colour(palette_, intensity));
    }
    painter.setPen(LABEL_COLOUR);
    painter.drawText(QPointF(left, top - 3), QStringLiteral("Intensity"));
    const int baseline = bottom + fm.ascent() + 1;
    painter.drawText(QPointF(left, baseline), QStringLiteral("0"));
    const QString high = QStringLiteral("255");
    painter.drawText(QPointF(right - fm.horizontalAdvance(high), baseline), high);
}

// The point nearest the mouse: ringed, with its angle (as drawn, 0..360),
// distance and intensity in a small box beside the cursor.
void LidarVisualizer::paint_hover(QPainter& painter)
{
    if (!hover_pos_ || dragging_)
        return;
    const std::optional<ScanPoint> p = nearest_point(*hover_pos_);
    if (!p)
        return;
    const QPointF at = map_to_widget(p->angle, p->distance);
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(at, 5.0, 5.0);

    double angle = std::fmod(p->angle, 360.0);
    if (angle < 0)
        angle += 360.0;
    const QString text = QStringLiteral("%1°  %2 mm  I %3").arg(angle, 0, 'f', 2).arg(p->distance).arg(p->intensity);
    const QFontMetrics fm = painter.fontMetrics();
    QRectF box(0, 0, fm.horizontalAdvance(text) + 8, fm.height() + 4);
    box.moveTopLeft(*hover_pos_ + QPointF(14, 14));
    // Kept inside the view.
    if (box.right() > width() - 2)
        box.moveRight(hover_pos_->x() - 8);
    if (box.bottom() > height() - 2)
        box.moveBottom(hover_pos_->y() - 8);
    painter.setPen(QPen(QColor(120, 120, 120), 1));
    painter.setBrush(QColor(20, 20, 20, 220));
    painter.drawRect(box);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, text);
}
