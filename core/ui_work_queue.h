#pragma once
// Work that a worker thread hands to the UI thread, done there in time
// slices: a slice runs items for at most slice_ms() milliseconds, then the
// UI thread goes back to its event loop (a zero timer comes after the events
// and due timers already waiting) before the next slice. So a flood of work
// never keeps timers, input or painting from their turn.
//
// An item whose handler runs an event loop of its own (a message box) does
// not hold up the rest: the slice's end comes due inside that loop, and the
// items behind it are done there.
//
// push() may be called from any thread; everything else on the owner's
// thread. The queue lives as long as its owner (make it a member).

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

template <typename T>
class UiWorkQueue {
public:
    // Asked before each item: run it, run it and end the slice with it, or
    // leave it waiting and ask again after the gate's wait.
    enum class Gate {
        Run,
        RunLast,
        Wait
    };

    UiWorkQueue(QObject* owner, std::function<void(T&)> run, std::function<int()> slice_ms)
        : owner_(owner),
          run_(std::move(run)),
          slice_ms_(std::move(slice_ms))
    {
    }
    UiWorkQueue(const UiWorkQueue&) = delete;
    UiWorkQueue& operator=(const UiWorkQueue&) = delete;

    // Called at the end of a slice that left nothing waiting.
    void set_on_caught_up(std::function<void()> f) { caught_up_ = std::move(f); }
    // Lets whatever the items feed (a view that is behind) hold them back.
    void set_gate(std::function<Gate()> gate, int wait_ms)
    {
        gate_ = std::move(gate);
        gate_wait_ms_ = wait_ms;
    }

    void push(T item) { push_merged(std::move(item), nullptr); }
    // As push, but `merge` may fold the item into what waits (under the
    // queue's lock) and return true instead of appending it.
    void push_merged(T item, const std::function<bool(std::deque<T>&, T&)>& merge)
    {
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!merge || !merge(items_, item))
                items_.push_back(std::move(item));
            if (!posted_) {
                posted_ = true;
                post = true;
            }
        }
        if (!post)
            return;
        if (QThread::currentThread() == owner_->thread())
            drain();
        else
            QMetaObject::invokeMethod(
                owner_, [this] { drain(); }, Qt::QueuedConnection);
    }

    bool empty() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

private:
    void drain()
    {
        if (!slice_open_) {
            slice_open_ = true;
            slice_.start();
            schedule_end_slice();
        }
        while (slice_.elapsed() < slice_ms_()) {
            Gate gate = Gate::Run;
            if (gate_) {
                if (empty()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (items_.empty()) {
                        posted_ = false;
                        return;
                    }
                }
                gate = gate_();
                if (gate == Gate::Wait) {
                    // Still due (pushes meanwhile post nothing): one timer asks again.
                    if (!retry_) {
                        retry_ = new QTimer(owner_);
                        retry_->setSingleShot(true);
                        QObject::connect(retry_, &QTimer::timeout, owner_, [this] { drain(); });
                    }
                    retry_->start(gate_wait_ms_);
                    return;
                }
            }
            T item;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (items_.empty()) {
                    posted_ = false;
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            run_(item);
            if (gate == Gate::RunLast) {
                // What the item brought on (a refresh of the view) comes
                // before the rest: the slice ends after it, not before.
                schedule_end_slice();
                return;
            }
        }
    }
    // A slice ends on a zero timer; only the one scheduled last counts.
    void schedule_end_slice()
    {
        const uint64_t mine = ++slice_end_;
        QTimer::singleShot(0, owner_, [this, mine] {
            if (mine == slice_end_)
                end_slice();
        });
    }
    void end_slice()
    {
        slice_open_ = false;
        bool more = false;
        {
            // A slice can run out just as it took the last item: nothing is
            // due then, and the next push must start a drain again.
            std::lock_guard<std::mutex> lock(mutex_);
            more = !items_.empty();
            if (!more)
                posted_ = false;
        }
        if (more)
            drain();
        if (empty() && caught_up_)
            caught_up_();
    }

    QObject* owner_;
    std::function<void(T&)> run_;
    std::function<int()> slice_ms_;
    std::function<void()> caught_up_;
    std::function<Gate()> gate_;
    int gate_wait_ms_ = 1;
    QPointer<QTimer> retry_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool posted_ = false;  // a drain is due (posted, running, or its slice will continue)
    bool slice_open_ = false;
    uint64_t slice_end_ = 0;  // the slice end that is due
    QElapsedTimer slice_;
};
