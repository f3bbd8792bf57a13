// The network configuration flow as lidarctl drives it, without a window,
// against a scripted board on loopback: what goes on the wire in which
// order for a checked change, and where a board that forgets, refuses or
// stays silent stops it.

#include "core/bytes.h"
#include "core/timings.h"
#include "device/network_config_flow.h"
#include "link/tcp_command.h"
#include "support/session_rig.h"
#include "support/timings_guard.h"

#include <QSignalSpy>
#include <QTest>

namespace {
namespace cmd = TcpCommand;

// The block the scripted board holds before the change. Its addresses are loopback, and
// remote_udp_port starts at 7000, the one value the test changes.
NetworkConfig factory_block()
{
    NetworkConfig c;
    c.local_ip = {127, 0, 0, 1};
    c.gateway = {127, 0, 0, 254};
    c.subnet = {255, 0, 0, 0};
    c.broadcast = broadcast_address(c.local_ip, c.subnet);
    c.remote_ip = {127, 0, 0, 1};
    c.mac = {0x00, 0x60, 0x6E, 0x90, 0x51, 0x02};
    c.tcp_port = 6000;
    c.udp_port = 5000;
    c.remote_udp_port = 7000;
    c.discovery_port = 8082;
    c.broadcast_port = 5000;
    return c;
}

QByteArray read_reply(const NetworkConfig& c)
{
    // A read reply has four bytes in front of the block: success 1, a two-byte error code of 0 and
    // one unused byte.
    return QByteArray::fromHex("01000000") + encode_network_config_block(c);
}

// How the board answers a command: a status, the block it holds, a NACK, or nothing.
enum class Answer {
    Holds,
    // Acknowledges the write like Holds, but later reads still return the old block.
    Forgets,
    Refuses,
    // Sends nothing, so the flow can end only through its own reply timeout.
    Silent
};
}  // namespace

Q_DECLARE_METATYPE(Answer)

class NetworkConfigFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.1; }

    void checked_change_data()
    {
        QTest::addColumn<Answer>("read_back");  // how the board answers the reads after the write
        QTest::addColumn<Answer>("write");
        // The commands the board must receive, in order. The length also bounds the board's loop,
        // so a row ends with the last command expected.
        QTest::addColumn<QList<int>>("wire");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("error");
        // Failures travel as int, and the test body takes 0 for success, so it relies on None
        // being 0.
        const int none = int(NetworkConfigFlow::Failure::None);
        QTest::newRow("written, checked, saved, checked, rebooted")
            << Answer::Holds << Answer::Holds
            << QList<int>{cmd::NET_CONFIG_GET,        cmd::NET_CONFIG_SET, cmd::NET_CONFIG_GET,
                          cmd::NET_CONFIG_SAVE_FLASH, cmd::NET_CONFIG_GET, cmd::RESET_DEVICE}
            << none << QString();
        QTest::newRow("board keeps its old block: nothing saved")
            << Answer::Forgets << Answer::Holds
            << QList<int>{cmd::NET_CONFIG_GET, cmd::NET_CONFIG_SET, cmd::NET_CONFIG_GET}
            << int(NetworkConfigFlow::Failure::Mismatch) << QString();
        QTest::newRow("read-back refused")
            << Answer::Refuses << Answer::Holds
            << QList<int>{cmd::NET_CONFIG_GET, cmd::NET_CONFIG_SET, cmd::NET_CONFIG_GET}
            << int(NetworkConfigFlow::Failure::Refused) << QStringLiteral("the board refused NET_CONFIG_GET: ");
        // The write is never answered, so no read-back follows and the flow ends about 0.3 s after
        // the write.
        QTest::newRow("write unanswered")
            << Answer::Holds << Answer::Silent << QList<int>{cmd::NET_CONFIG_GET, cmd::NET_CONFIG_SET}
            << int(NetworkConfigFlow::Failure::NoReply) << QStringLiteral("no reply within 0.3 s");
    }
    void checked_change()
    {
        QFETCH(Answer, read_back);
        QFETCH(Answer, write);
        QFETCH(QList<int>, wire);
        QFETCH(int, failure);
        QFETCH(QString, error);
        DeviceSession session;
        SessionRig rig(session);
        QVERIFY(rig.link());
        NetworkConfigFlow flow(session);
        // The error text of the "write unanswered" row names this value, so the two must change
        // together.
        flow.set_reply_timeout(0.3);
        // The spy has to exist before change() starts the flow, or early state changes would be
        // missed.
        QSignalSpy states(&flow, &NetworkConfigFlow::state_changed);

        NetworkConfigChange change;
        change.remote_port = 7123;
        change.save = true;
        change.reboot = true;
        flow.change(change);

        const NetworkConfig before = factory_block();
        NetworkConfig after = before;
        after.remote_udp_port = 7123;
        // Tells the first read, which is answered normally, from the reads after the write, which
        // follow the read_back column.
        bool written = false;
        QList<int> seen;
        // Plays the board, one received command per turn. A negative command means no frame came;
        // the loop then stops and the comparison of seen with wire fails.
        while (seen.size() < wire.size()) {
            const SentFrame f = rig.next_frame();
            if (f.cmd < 0)
                break;
            seen << f.cmd;
            if (f.cmd == cmd::RESET_DEVICE)
                break;  // no reply: the board goes down
            // In the "read-back refused" row this gives Holds for the first read, Holds for the
            // write and Refuses for the second read.
            const Answer a = f.cmd == cmd::NET_CONFIG_SET ? write : written ? read_back : Answer::Holds;
            if (a == Answer::Silent)
                continue;
            if (a == Answer::Refuses) {
                QVERIFY(rig.board_sends({device_frame(cmd::NACK, QByteArray::fromHex("010400"))}));
                continue;
            }
            // Reached only when the command is answered with success, so a silent or refused write
            // does not count as written.
            written = written || f.cmd == cmd::NET_CONFIG_SET;
            // After the write a board that holds returns port 7123 and one that forgets returns
            // 7000. Commands other than a read get a three-byte status of zeros.
            const QByteArray reply = f.cmd == cmd::NET_CONFIG_GET
                                         ? read_reply(written && a == Answer::Holds ? after : before)
                                         : QByteArray::fromHex("000000");
            QVERIFY(rig.board_sends({device_frame(f.cmd, reply)}));
        }
        QTRY_VERIFY(!flow.is_running());
        QCOMPARE(seen, wire);
        // The loop stops at the expected count, so a surplus command, such as a save after a
        // mismatch, would show up here.
        QVERIFY(rig.nothing_sent());
        QCOMPARE(int(flow.failure()), failure);
        // Compared as a prefix: a row with an empty text accepts whatever the flow reports.
        QVERIFY2(flow.error().startsWith(error), qPrintable(flow.error()));
        QCOMPARE(states.last().first().value<NetworkConfigFlow::State>(),
                 failure == 0 ? NetworkConfigFlow::State::Succeeded : NetworkConfigFlow::State::Failed);
        QCOMPARE(flow.saved(), failure == 0);
        QCOMPARE(flow.rebooted(), failure == 0);
        // A request given up at the time limit is not awaited any more.
        QCOMPARE(session.pending_requests().size(), size_t(failure == 0 ? 1 : 0));  // the reboot's
        if (failure == 0) {
            QVERIFY(flow.read_back());
            QCOMPARE(flow.read_back()->remote_udp_port, uint16_t(7123));
        }
    }
};

QTEST_GUILESS_MAIN(NetworkConfigFlowTest)
#include "network_config_flow_test.moc"
