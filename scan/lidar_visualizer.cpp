#include "scan/lidar_visualizer.h"

#include "core/timings.h"

#include <QPainter>
#include <QPen>
#include <cmath>

namespace {
constexpr double PI = 3.14159265358979323846;
}

LidarVisualizer::LidarVisualizer(QWidget* parent) : QFrame(parent)
{
    setMinimumSize(400, 400);
    setStyleSheet(QStringLiteral("background-color: black; border: 1px solid gray;"));
    // paintEvent covers every pixel, so nothing behind the view needs painting
    // when it changes (a repaint per scan would otherwise redraw the tab too).
    setAttribute(Qt::WA_OpaquePaintEvent);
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
    points = new_points;
    request_repaint();  // several scans between two paints cost one paint
}

void LidarVisualizer::set_max_distance(int mm)
{
    if (mm <= 0 || mm == max_distance_)
        return;
    max_distance_ = mm;
    request_repaint();
}

void LidarVisualizer::paintEvent(QPaintEvent*)
{
    since_paint_.start();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0));

    const double cx = width() / 2.0;
    const double cy = height() / 2.0;
    const double radius = std::min(cx, cy) - 20;

    painter.setPen(QPen(QColor(255, 0, 0), 3));
    painter.drawPoint(QPointF(cx, cy));

    painter.setPen(QPen(QColor(50, 50, 50), 1));
    painter.setBrush(Qt::NoBrush);
    for (double fraction : {0.25, 0.5, 0.75, 1.0}) {
        const int r = int(radius * fraction);
        painter.drawEllipse(int(cx - r), int(cy - r), 2 * r, 2 * r);
    }
    for (int deg = 0; deg < 360; deg += 30) {
        const double a = deg * PI / 180.0;
        painter.drawLine(int(cx), int(cy), int(cx + radius * std::cos(a)), int(cy - radius * std::sin(a)));
    }

    if (points.isEmpty())
        return;

    const double scale = double(max_distance_);
    for (const ScanPoint& p : points) {
        if (p.distance == 0 || p.distance > scale)
            continue;
        const double rho = p.distance / scale * radius;
        const double a = p.angle * PI / 180.0;
        const double x = cx + rho * std::cos(a);
        const double y = cy - rho * std::sin(a);
        const QColor color(p.intensity, 255 - p.intensity, 100);
        painter.setPen(QPen(color, 2));
        painter.setBrush(color);
        painter.drawEllipse(int(x - 2), int(y - 2), 4, 4);
    }
}
