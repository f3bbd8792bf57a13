#pragma once
// Fires once at a deadline on the steady clock (core/clock.h), never before
// it. A QTimer cannot aim at one: it takes whole milliseconds from the moment
// it is started, and the glib event loop rounds each wait up to the next
// whole millisecond, so a pause aimed at a time between two milliseconds
// would end up to 1 ms late. A timerfd expires at the very nanosecond and
// wakes the event loop through its socket notifier; where there is none, a
// precise QTimer rounded up to whole milliseconds stands in.

#include <QObject>
#include <cstdint>
#include <functional>

class QSocketNotifier;
class QTimer;

class DeadlineTimer {
public:
    // `fire` runs on `owner`'s thread when a deadline is reached.
    DeadlineTimer(QObject* owner, std::function<void()> fire);
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // (Re)arms the timer for `deadline_ns` (core/clock.h); one in the past
    // fires on the event loop's next pass.
    void start_until(int64_t deadline_ns);
    void stop();

private:
    // Takes an expiry that was not acted on; false when there was none.
    bool drain();
    void on_expired();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool armed_ = false;
    QTimer* fallback_ = nullptr;
    std::function<void()> fire_;
};
