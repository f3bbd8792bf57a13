// Which request a received frame answers: its own code's oldest, a
// NACK/ERROR the oldest of any code, anything else none.

#include "link/tcp_command.h"
#include "session/pending_requests.h"

#include <QTest>

namespace cmd = TcpCommand;

// Drives PendingRequests as a session would: add() hands out an id for a sent code, and answer()
// takes a received code and returns the request it settles, or nothing. The table-driven test
// replays whole exchanges and then checks what is left waiting. The other two slots cover the ways
// a request leaves without an answer: withdraw(), clear() and the size limit.
class PendingRequestsTest : public QObject {
    Q_OBJECT
private slots:
    void answers_data()
    {
        QTest::addColumn<QList<int>>("sent");      // codes sent, oldest first
        QTest::addColumn<QList<int>>("frames");    // codes received, in order
        QTest::addColumn<QList<int>>("answered");  // index into `sent` each frame answers, -1: none
        QTest::addColumn<QList<int>>("left");      // codes still waiting afterwards
        QTest::newRow("reply to its request")
            << QList<int>{cmd::NET_CONFIG_GET} << QList<int>{cmd::NET_CONFIG_GET} << QList<int>{0} << QList<int>{};
        QTest::newRow("nothing sent: a frame answers nothing")
            << QList<int>{} << QList<int>{cmd::OTA_VERIFY, cmd::NACK} << QList<int>{-1, -1} << QList<int>{};
        QTest::newRow("duplicate answers nothing")
            << QList<int>{cmd::OTA_DATA} << QList<int>{cmd::OTA_DATA, cmd::OTA_DATA} << QList<int>{0, -1}
            << QList<int>{};
        // The second GET frame must step over the SET at index 1 and reach index 2, leaving the
        // SET waiting.
        QTest::newRow("oldest of the code first")
            << QList<int>{cmd::NET_CONFIG_GET, cmd::NET_CONFIG_SET, cmd::NET_CONFIG_GET}
            << QList<int>{cmd::NET_CONFIG_GET, cmd::NET_CONFIG_GET} << QList<int>{0, 2}
            << QList<int>{cmd::NET_CONFIG_SET};
        QTest::newRow("a frame of another code consumes nothing")
            << QList<int>{cmd::NET_CONFIG_GET} << QList<int>{cmd::LIDAR_GET_MOTOR_STATUS, cmd::NET_CONFIG_GET}
            << QList<int>{-1, 0} << QList<int>{};
        QTest::newRow("NACK answers the oldest of any code")
            << QList<int>{cmd::OTA_START, cmd::OTA_STATUS} << QList<int>{cmd::ERROR, cmd::OTA_STATUS}
            << QList<int>{0, 1} << QList<int>{};
        // START settles index 1 although index 0 is older; the NACK then takes index 0, the oldest
        // still there.
        QTest::newRow("out of order") << QList<int>{cmd::OTA_STATUS, cmd::OTA_START}
                                      << QList<int>{cmd::OTA_START, cmd::NACK} << QList<int>{1, 0} << QList<int>{};
    }
    void answers()
    {
        QFETCH(QList<int>, sent);
        QFETCH(QList<int>, frames);
        QFETCH(QList<int>, answered);
        QFETCH(QList<int>, left);
        PendingRequests p;
        // Parallel to `sent`, so one index from `answered` finds both the id and the code.
        QList<uint64_t> ids;
        for (int c : sent)
            ids << p.add(c);
        for (int i = 0; i < frames.size(); ++i) {
            // Frames go in one at a time because an answer removes its request and so changes what
            // the next frame can match.
            const std::optional<PendingRequest> r = p.answer(frames[i]);
            if (answered[i] < 0) {
                QVERIFY2(!r, qPrintable(QStringLiteral("frame %1").arg(i)));
                // Skips the checks below, which would read an empty result and index the lists
                // with -1.
                continue;
            }
            QVERIFY(r);
            // Only the id tells two requests of the same code apart; comparing codes alone would
            // accept the wrong one.
            QCOMPARE(r->id, ids[answered[i]]);
            // The code is that of the request, not of the frame: an ERROR that settles OTA_START
            // must report OTA_START.
            QCOMPARE(r->cmd, sent[answered[i]]);
        }
        // The size rules out leftovers that the loop over `left` would not notice.
        QCOMPARE(int(p.size()), left.size());
        for (int c : left)
            QVERIFY(p.waiting(c));
    }

    void withdrawn_and_cleared()
    {
        PendingRequests p;
        const uint64_t a = p.add(cmd::LIDAR_GET_MOTOR_STATUS);
        // Same code as the first, so only the id can select which one is withdrawn.
        const uint64_t b = p.add(cmd::LIDAR_GET_MOTOR_STATUS);
        p.withdraw(a);
        QVERIFY(!p.contains(a));
        QCOMPARE(p.answer(cmd::LIDAR_GET_MOTOR_STATUS)->id, b);  // a late reply goes to the one still waiting
        // The list is empty by now; without a new entry the check after clear() would pass even if
        // clear() did nothing.
        p.add(cmd::OTA_START);
        p.clear();
        // A NACK matches a request of any code, so no answer means nothing waits at all.
        QVERIFY(!p.answer(cmd::NACK));
    }

    // A device that never answers cannot make the list grow without end.
    void bounded()
    {
        PendingRequests p;
        const uint64_t first = p.add(cmd::HEARTBEAT);
        // With `first` this makes MAX_PENDING + 1 requests, one too many; the oldest must give
        // way, not the newest.
        for (size_t i = 0; i < PendingRequests::MAX_PENDING; ++i)
            p.add(cmd::HEARTBEAT);
        QCOMPARE(p.size(), PendingRequests::MAX_PENDING);
        QVERIFY(!p.contains(first));
    }
};

QTEST_GUILESS_MAIN(PendingRequestsTest)
#include "pending_requests_test.moc"
