// The polar view under the mouse: wheel zoom around the cursor, drag to pan,
// double-click to reset, the same from the keyboard, and the position the
// hover read-out follows.

#include "scan/lidar_visualizer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

void LidarVisualizer::wheelEvent(QWheelEvent* event)
{
    // Qt reports 120 for one notch of a common wheel; finer devices send fractions of that. 60
    // gives half a step, a factor of about 1.12, and -120 gives 1 / 1.25 = 0.8. A purely sideways
    // scroll gives 0 and leaves the zoom alone.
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
        // Each move adds only the distance since the previous event, so drag_last_ has to advance
        // after every pan.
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
    // The hover position stood still during the drag, so it is brought up to date here.
    hover_pos_ = event->localPos();
    request_repaint();
}

void LidarVisualizer::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends the second press of a double-click here instead of to mousePressEvent, so it starts
    // no drag.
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
    // Keys have no cursor position to zoom around, so the spot at the widget's middle stays put.
    const QPointF middle(width() / 2.0, height() / 2.0);
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:  // + without Shift on most layouts
        zoom_at(middle, KEY_ZOOM_FACTOR);
        break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        zoom_at(middle, 1.0 / KEY_ZOOM_FACTOR);
        break;
    case Qt::Key_Left:
        // The arrows move the view, so the picture shifts the opposite way.
        pan_by(QPointF(KEY_PAN_PX, 0));
        break;
    case Qt::Key_Right:
        pan_by(QPointF(-KEY_PAN_PX, 0));
        break;
    case Qt::Key_Up:
        pan_by(QPointF(0, KEY_PAN_PX));
        break;
    case Qt::Key_Down:
        pan_by(QPointF(0, -KEY_PAN_PX));
        break;
    case Qt::Key_0:
        reset_view();
        break;
    case Qt::Key_Space:
        emit play_pause_requested();
        break;
    case Qt::Key_Period:
        emit step_requested();
        break;
    default:
        // Returning here skips accept(), leaving other keys to the base class.
        return QFrame::keyPressEvent(event);
    }
    event->accept();
}
