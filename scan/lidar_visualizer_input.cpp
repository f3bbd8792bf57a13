// The polar view under the mouse: wheel zoom around the cursor, drag to pan,
// double-click to reset, and the position the hover read-out follows.

#include "scan/lidar_visualizer.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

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
