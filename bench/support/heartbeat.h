#pragma once
// A 10 ms timer on the UI thread whose lateness is the UI's latency: every
// beat records how much later than 10 ms after the one before it came.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <vector>

class Heartbeat {
public:
    Heartbeat()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double since = clock_.nsecsElapsed() / 1e6;
            clock_.restart();
            lateness_ms.push_back(std::max(0.0, since - 10.0));
        });
    }
    void start()
    {
        clock_.start();
        timer_.start();
    }
    void stop() { timer_.stop(); }

    std::vector<double> lateness_ms;

private:
    QElapsedTimer clock_;
    QTimer timer_;
};
