#include "core/deadline_timer.h"

#include "core/clock.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

DeadlineTimer::DeadlineTimer(QObject* owner, std::function<void()> fire) : fire_(std::move(fire))
{
#ifdef __linux__
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, owner);
        QObject::connect(notifier_, &QSocketNotifier::activated, owner, [this] { on_expired(); });
        return;
    }
#endif
    fallback_ = new QTimer(owner);
    fallback_->setSingleShot(true);
    fallback_->setTimerType(Qt::PreciseTimer);
    QObject::connect(fallback_, &QTimer::timeout, owner, [this] { fire_(); });
}

DeadlineTimer::~DeadlineTimer()
{
    // Gone with the timer, not later with the owner: neither may call it
    // once it is gone.
    delete fallback_;
#ifdef __linux__
    if (fd_ >= 0) {
        delete notifier_;
        ::close(fd_);
    }
#endif
}

void DeadlineTimer::start_until(int64_t deadline_ns)
{
    if (fallback_) {
        const int64_t left = std::max<int64_t>(0, deadline_ns - monotonic_ns());
        fallback_->start(int((left + 999999) / 1000000));
        return;
    }
#ifdef __linux__
    drain();
    armed_ = true;
    itimerspec at{};
    // A zero time disarms: a deadline at or before the clock's start is long
    // past anyway.
    const int64_t ns = std::max<int64_t>(1, deadline_ns);
    at.it_value.tv_sec = time_t(ns / 1000000000);
    at.it_value.tv_nsec = long(ns % 1000000000);
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr);
#endif
}

void DeadlineTimer::stop()
{
    if (fallback_) {
        fallback_->stop();
        return;
    }
#ifdef __linux__
    armed_ = false;
    const itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
    drain();
#endif
}

bool DeadlineTimer::drain()
{
#ifdef __linux__
    uint64_t expirations = 0;
    return ::read(fd_, &expirations, sizeof expirations) == ssize_t(sizeof expirations);
#else
    return false;
#endif
}

void DeadlineTimer::on_expired()
{
    // The notifier may report an expiry that stop() or a new start has taken
    // meanwhile, in the same pass of the event loop.
    if (!drain() || !armed_)
        return;
    armed_ = false;
    fire_();
}
