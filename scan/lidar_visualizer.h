#pragma once
// The polar view of the Data Stream tab: a grid of rings and spokes and the
// points of the latest scan, coloured by intensity.

#include "scan/scan_records.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QTimer>
#include <QVector>

class LidarVisualizer : public QFrame {
    Q_OBJECT
public:
    explicit LidarVisualizer(QWidget* parent = nullptr);

    // Keeps `new_points` as the one set shown and asks for a repaint.
    void update_points(const QVector<ScanPoint>& new_points);
    // Distance in mm drawn at the outer ring; points beyond it are not drawn.
    void set_max_distance(int mm);
    int max_distance() const { return max_distance_; }

    QVector<ScanPoint> points;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Asks for a repaint, at most one per scan_view_min_repaint_ms.
    void request_repaint();

    int max_distance_ = 8000;
    QElapsedTimer since_paint_;
    QTimer repaint_timer_;
};
