#pragma once
// The thread liblidar's Qt objects live on. A program with a QCoreApplication
// of its own gets a QThread with an event loop; a program with none (a plain
// main(), Python) gets a QCoreApplication made and run on a thread of the
// library's own. The caller's threads only post work there and wait.

#include "lidar/error.h"

#include <QObject>
#include <QThread>
#include <future>
#include <type_traits>
#include <utility>

namespace lidar::detail {

// An object living on the library's thread: the parent of everything the
// library makes there. Null once the process is ending.
QObject* context();

// Runs `f` on the library's thread and returns what it returns (or throws
// what it throws). Run at once when called on that thread. Once the process
// is ending (the thread is gone) it throws Error(unreachable).
template <typename F>
auto call(F&& f) -> decltype(f())
{
    using R = decltype(f());
    QObject* ctx = context();
    if (!ctx)
        throw Error(ErrorCode::unreachable, "liblidar has shut down (the program is ending)");
    if (QThread::currentThread() == ctx->thread())
        return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    QMetaObject::invokeMethod(
        ctx, [&task] { task(); }, Qt::QueuedConnection);
    return result.get();
}

}  // namespace lidar::detail
