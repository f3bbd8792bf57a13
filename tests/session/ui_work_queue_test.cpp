// The UI thread's work queue under a flood: work pushed from a worker thread
// is done in order, in slices, and a 0 ms timer (what stands for painting
// and input) gets its turn between two slices.

#include "core/ui_work_queue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>
#include <thread>

namespace {
void busy_ms(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
    }
}
}  // namespace

class UiWorkQueueTest : public QObject {
    Q_OBJECT
private slots:
    void timer_runs_between_slices()
    {
        // Each item costs 2 ms and a slice 5 ms: a slice does at most three.
        QObject owner;
        QStringList events;  // "item N" and "tick", in the order they ran
        UiWorkQueue<int> queue(
            &owner,
            [&events](int& i) {
                busy_ms(2);
                events << QStringLiteral("item %1").arg(i);
            },
            [] { return 5; });
        bool caught_up = false;
        queue.set_on_caught_up([&caught_up] { caught_up = true; });
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, [&events] { events << QStringLiteral("tick"); });
        ticker.start();

        const int items = 60;
        std::thread worker([&queue] {
            for (int i = 0; i < items; ++i)
                queue.push(i);  // all at once: a flood
        });
        worker.join();
        QTRY_VERIFY_WITH_TIMEOUT(caught_up, 10000);
        ticker.stop();

        int next = 0;
        int in_a_row = 0;
        int longest = 0;
        for (const QString& e : events) {
            if (e == QLatin1String("tick")) {
                in_a_row = 0;
                continue;
            }
            QCOMPARE(e, QStringLiteral("item %1").arg(next++));  // in order, none lost
            longest = std::max(longest, ++in_a_row);
        }
        QCOMPARE(next, items);
        QVERIFY2(longest <= 3, qPrintable(QStringLiteral("%1 items without a tick between").arg(longest)));
        QVERIFY(queue.empty());
    }

    // A slice that runs out just as it took the last item leaves nothing
    // due; work pushed after that still gets done.
    void work_after_a_slice_ran_out_on_the_last_item()
    {
        QObject owner;
        int ran = 0;
        UiWorkQueue<int> queue(
            &owner,
            [&ran](int&) {
                busy_ms(6);  // longer than the slice
                ++ran;
            },
            [] { return 5; });
        queue.push(1);
        QCOMPARE(ran, 1);  // pushed on the owner's thread: done at once
        QTest::qWait(20);  // the slice ends
        queue.push(2);
        QTRY_COMPARE(ran, 2);
        queue.push(3);
        QTRY_COMPARE(ran, 3);
    }

    void merge_folds_waiting_items()
    {
        QObject owner;
        QList<int> ran;
        UiWorkQueue<int> queue(
            &owner, [&ran](int& i) { ran << i; }, [] { return 5; });
        // From another thread the items wait for the event loop; a merge may
        // replace the last one waiting instead of adding.
        std::thread worker([&queue] {
            for (int i : {1, 2, 3, 10, 11})
                queue.push_merged(i, [](std::deque<int>& waiting, int& item) {
                    if (item < 10 || waiting.empty() || waiting.back() < 10)
                        return false;
                    waiting.back() = item;
                    return true;
                });
        });
        worker.join();
        QTRY_COMPARE(ran, (QList<int>{1, 2, 3, 11}));
    }

    // The gate holds items while what they feed is behind, and lets them
    // through in order once it has caught up; one let through with RunLast
    // ends its slice, so the event loop gets its turn before the next.
    void gate_holds_items_back()
    {
        using Gate = UiWorkQueue<int>::Gate;
        QObject owner;
        QList<int> ran;
        Gate gate = Gate::Wait;
        // An item with RunLast posts a zero timer, as a view's refresh would.
        UiWorkQueue<int> queue(
            &owner,
            [&](int& i) {
                ran << i;
                if (gate == Gate::RunLast)
                    QTimer::singleShot(0, &owner, [&ran, i] { ran << -i; });
            },
            [] { return 50; });
        queue.set_gate([&gate] { return gate; }, 1);
        for (int i : {1, 2, 3})
            queue.push(i);
        QTest::qWait(30);  // the gate asks again every 1 ms meanwhile
        QVERIFY(ran.isEmpty());
        gate = Gate::RunLast;
        // Each item's timer runs before the next item: one item per slice.
        QTRY_COMPARE(ran, (QList<int>{1, -1, 2, -2, 3, -3}));
        gate = Gate::Run;
        ran.clear();
        queue.push(4);
        QCOMPARE(ran, (QList<int>{4}));  // nothing waits: done at once
    }
};

QTEST_GUILESS_MAIN(UiWorkQueueTest)
#include "ui_work_queue_test.moc"
