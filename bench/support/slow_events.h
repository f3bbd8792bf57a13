#pragma once
// Finds what holds up a window's UI thread: an application whose notify()
// times every event it delivers and keeps those that took longer than a
// bound, by what received them (the receiver's class, and its parent's for
// timers and the like) and the event's type.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMap>
#include <QString>

#include <algorithm>
#include <cstdio>

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    // Events that take longer than `ms` are noted; 0 notes none.
    void note_events_over(double ms)
    {
        bound_ms_ = ms;
        if (ms > 0)
            printed_bound_ms_ = ms;
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (bound_ms_ <= 0 || depth_ > 0)
            return QApplication::notify(receiver, event);
        ++depth_;
        QElapsedTimer t;
        t.start();
        const int type = int(event->type());
        const QString who = describe(receiver);
        const bool r = QApplication::notify(receiver, event);
        --depth_;
        const double ms = t.nsecsElapsed() / 1e6;
        if (ms > bound_ms_) {
            Slow& s = slow_[who + QStringLiteral(" event ") + QString::number(type)];
            ++s.count;
            s.total_ms += ms;
            s.max_ms = std::max(s.max_ms, ms);
        }
        return r;
    }

    void print_slow_events() const
    {
        if (printed_bound_ms_ <= 0)
            return;
        std::printf("  events over %.0f ms on the UI thread (count, total, longest):\n", printed_bound_ms_);
        for (auto it = slow_.cbegin(); it != slow_.cend(); ++it)
            std::printf("    %-60s %5d %9.1f ms %7.1f ms\n", qPrintable(it.key()), it.value().count,
                        it.value().total_ms, it.value().max_ms);
    }

private:
    struct Slow {
        int count = 0;
        double total_ms = 0, max_ms = 0;
    };
    static QString describe(QObject* o)
    {
        QString s = QString::fromLatin1(o->metaObject()->className());
        if (!o->objectName().isEmpty())
            s += QLatin1Char('#') + o->objectName();
        if (QObject* p = o->parent())
            s += QStringLiteral(" in ") + QString::fromLatin1(p->metaObject()->className());
        return s;
    }

    double bound_ms_ = 0, printed_bound_ms_ = 0;
    int depth_ = 0;
    QMap<QString, Slow> slow_;
};
