// The link's state as the session reports it: one change per transition,
// however often the command link itself reports the same end.

#include "link/tcp_client.h"
#include "net/socket.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"

#include <QtTest>
#include <memory>

namespace {
enum class Ending {
    UserDisconnects,
    DeviceCloses,
    Refused
};
}  // namespace
Q_DECLARE_METATYPE(Ending)

class LinkStateTest : public QObject {
    Q_OBJECT
private slots:
    void one_change_per_transition_data()
    {
        using S = LinkState;
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<QList<int>>("changes");
        QTest::addColumn<int>("link_ends");  // the link's own `disconnected` signals
        // The link reports a user disconnect twice (at once, and when its
        // receive loop has ended): still one change to Closed.
        QTest::newRow("user disconnects")
            << Ending::UserDisconnects << QList<int>{int(S::Connecting), int(S::Connected), int(S::Closed)} << 2;
        QTest::newRow("device closes") << Ending::DeviceCloses
                                       << QList<int>{int(S::Connecting), int(S::Connected), int(S::Lost)} << 1;
        QTest::newRow("refused") << Ending::Refused << QList<int>{int(S::Connecting), int(S::Lost)} << 0;
    }
    void one_change_per_transition()
    {
        QFETCH(Ending, ending);
        QFETCH(QList<int>, changes);
        QFETCH(int, link_ends);

        net::Socket listener = net::Socket::tcp();
        listener.set_reuse_addr();
        QVERIFY(listener.bind("127.0.0.1", 0));
        const uint16_t port = listener.local_port();
        if (ending == Ending::Refused)
            listener.close();  // nothing listens there any more
        else
            QVERIFY(listener.listen());

        DeviceSession session;
        session.set_dialogs(std::make_unique<FakeDialogs>());
        QList<int> seen;
        connect(&session, &DeviceSession::link_state_changed, this, [&seen](LinkState s) { seen << int(s); });
        int ends = 0;
        connect(&session.link(), &TcpClient::disconnected, this, [&ends] { ++ends; });

        session.connect_to(QStringLiteral("127.0.0.1"), port);
        net::Socket peer;
        if (ending == Ending::Refused) {
            QTRY_COMPARE(session.link_state(), LinkState::Lost);
        } else {
            peer = listener.accept(5.0);
            QVERIFY(peer.valid());
            QTRY_COMPARE(session.link_state(), LinkState::Connected);
            if (ending == Ending::UserDisconnects)
                session.disconnect_from_device();
            else
                peer.close();
        }
        QTRY_COMPARE(ends, link_ends);
        QCOMPARE(seen, changes);
    }
};

QTEST_GUILESS_MAIN(LinkStateTest)
#include "link_state_test.moc"
