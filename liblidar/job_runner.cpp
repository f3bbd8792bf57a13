/*
 * Bridges the caller's blocking call and a job driven by signals on the library's thread.
 * run_job() builds the job there under a holder object, and the job's signals fill a shared Waiter
 * guarded by its mutex. The caller sleeps on the condition variable, passes progress on, and takes
 * the outcome or gives up at the deadline. Either way the holder is deleted on the library's
 * thread before the call ends. to_error() then turns a failed outcome into the exception callers
 * throw.
 */
#include "liblidar/job_runner.h"

#include "liblidar/runtime.h"

#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace lidar::detail {

std::string text(const QString& s)
{
    return s.toStdString();
}

QString qtext(const std::string& s)
{
    return QString::fromStdString(s);
}

Error to_error(const JobOutcome& o)
{
    const QString& e = o.error;
    switch (o.code) {
    case ExitCode::Unreachable:
        // The kind is read from the message, so rewording "no reply within" in a job would turn
        // timeouts into unreachable.
        return Error(e.contains(QLatin1String("no reply within")) ? ErrorCode::timeout : ErrorCode::unreachable,
                     text(e));
    case ExitCode::FileError: return Error(ErrorCode::file_error, text(e));
    case ExitCode::Usage: return Error(ErrorCode::invalid_argument, text(e));
    case ExitCode::CheckFailed:
    case ExitCode::Interrupted:  // the library catches no signals
    case ExitCode::Passed: break;
    }
    // Tested before the verify texts, so a message with both "refused" and "verify" becomes nack.
    if (e.contains(QLatin1String("refused")) || e.contains(QLatin1String("NACK")))
        return Error(ErrorCode::nack, text(e));
    // "erif" matches "Verify" as well as "verification", whatever the case of the first letter.
    if (e.contains(QLatin1String("holds another configuration")) || e.contains(QLatin1String("erif")))
        return Error(ErrorCode::verify_failed, text(e));
    return Error(ErrorCode::check_failed, text(e));
}

namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    JobOutcome outcome;
    std::deque<std::string> progress;
};

}  // namespace

JobOutcome run_job(const MakeJob& make, double timeout_s, const ProgressText& progress)
{
    // Shared with the signal handlers, so it lives as long as either side needs it.
    auto waiter = std::make_shared<Waiter>();
    // A QPointer turns null if the holder goes first, say with its parent context; deleting it
    // later then does nothing.
    QPointer<QObject> holder = call([&]() -> QObject* {
        auto* h = new QObject(context());
        BoardJob* job = make(h);
        QObject::connect(job, &BoardJob::progress, h, [waiter](const QString& p) {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->progress.push_back(text(p));
            waiter->changed.notify_all();
        });
        QObject::connect(job, &BoardJob::finished, h, [waiter](const JobOutcome& o) {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            if (waiter->done)
                return;
            waiter->done = true;
            waiter->outcome = o;
            waiter->changed.notify_all();
        });
        // Started only after both signals are connected, so a job that finishes inside start() is
        // not missed.
        job->start();
        return h;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    JobOutcome outcome;
    bool timed_out = false;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        for (;;) {
            // Progress is told on the caller's thread, outside the lock.
            while (!waiter->progress.empty()) {
                const std::string p = std::move(waiter->progress.front());
                waiter->progress.pop_front();
                if (progress) {
                    lock.unlock();
                    try {
                        progress(p);
                    } catch (...) {
                        // The caller gave up (its callback threw): the job ends here.
                        call([&holder] { delete holder.data(); });
                        throw;
                    }
                    lock.lock();
                }
            }
            // Looked at after the queue is drained, so texts sent before the outcome still reach
            // the callback.
            if (waiter->done) {
                outcome = waiter->outcome;
                break;
            }
            // A text or outcome that arrives just at the deadline is still handled first.
            if (waiter->changed.wait_until(lock, deadline) == std::cv_status::timeout && !waiter->done &&
                waiter->progress.empty()) {
                waiter->done = true;  // a late outcome is not taken
                timed_out = true;
                break;
            }
        }
    }
    call([&holder] { delete holder.data(); });
    if (timed_out)
        throw Error(ErrorCode::timeout, "the job did not finish within " + std::to_string(int(timeout_s)) + " s");
    return outcome;
}

}  // namespace lidar::detail
