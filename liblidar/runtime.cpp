#include "liblidar/runtime.h"

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lidar::detail {
namespace {

struct Runtime {
    std::mutex mutex;
    std::condition_variable ready;
    QObject* context = nullptr;
    QCoreApplication* app = nullptr;  // ours, when the program had none
    std::thread thread;
    std::atomic<bool> ended{false};
};

Runtime& runtime()
{
    static Runtime* r = new Runtime;  // never destroyed: threads may still ask for it at exit
    return *r;
}

// At exit, before Qt's own statics go: the event loop ends and its thread is joined.
void shut_down()
{
    Runtime& r = runtime();
    QObject* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.ended = true;
        ctx = r.context;
        r.context = nullptr;
    }
    if (!r.app || !ctx)
        return;
    QMetaObject::invokeMethod(
        r.app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    if (r.thread.joinable())
        r.thread.join();
}

void start(Runtime& r, std::unique_lock<std::mutex>& lock)
{
    if (QCoreApplication::instance()) {
        // The program runs Qt itself: a thread of our own beside its loop.
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("liblidar"));
        thread->start();
        auto* ctx = new QObject;
        ctx->moveToThread(thread);
        r.context = ctx;
        return;
    }
    r.thread = std::thread([&r] {
        static int argc = 1;
        static char name[] = "liblidar";
        static char* argv[] = {name, nullptr};
        auto* app = new QCoreApplication(argc, argv);
        auto* ctx = new QObject;
        {
            std::lock_guard<std::mutex> guard(r.mutex);
            r.app = app;
            r.context = ctx;
        }
        r.ready.notify_all();
        app->exec();
        delete ctx;
        delete app;
    });
    r.ready.wait(lock, [&r] { return r.context != nullptr; });
    std::atexit(shut_down);
}

}  // namespace

QObject* context()
{
    Runtime& r = runtime();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!r.context && !r.ended)
        start(r, lock);
    return r.context;
}

}  // namespace lidar::detail
