// The command link client against a peer on 127.0.0.1.

#include "core/bytes.h"
#include "core/timings.h"
#include "link/tcp_client.h"
#include "support/loopback_peer.h"
#include "support/timings_guard.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {
#define ASSERT_NONBLOCKING(fd) QVERIFY(::fcntl((fd), F_SETFL, ::fcntl((fd), F_GETFL, 0) | O_NONBLOCK) == 0)

struct Spies {
    explicit Spies(TcpClient& c)
        : connected(&c, &TcpClient::connected),
          disconnected(&c, &TcpClient::disconnected),
          data(&c, &TcpClient::data_received),
          errors(&c, &TcpClient::error_occurred)
    {
    }
    QStringList error_texts() const
    {
        QStringList out;
        for (const auto& args : errors)
            out << args.at(0).toString();
        return out;
    }
    QSignalSpy connected, disconnected, data, errors;
};

// A client connected to a loopback peer, with spies on its signals.
struct Link {
    LoopbackPeer peer;
    TcpClient client;
    Spies s{client};
    // Connects (again), takes the connection on the peer's side and waits
    // until the client has reported it.
    bool up()
    {
        const int before = s.connected.count();
        return client.connect_to_device("127.0.0.1", peer.port()) && peer.accept() &&
               QTest::qWaitFor([&] { return s.connected.count() > before; }, 5000);
    }
};

// Waits, running none of this thread's events (so the UI takes nothing),
// until the link's loop has read `bytes` worth of frames for the UI.
bool queued_at_least(const TcpClient& client, int64_t bytes)
{
    QElapsedTimer waited;
    waited.start();
    while (client.queued_bytes() < bytes) {
        if (waited.elapsed() > 5000)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// What a frame costs in the link's queue.
int64_t queue_cost(const QByteArray& frame)
{
    return frame.size() + TcpClient::FRAME_COST;
}

// Lets queued signals of an ending loop arrive (a few read waits).
void settle()
{
    QTest::qWait(int(timings().link_io_timeout_s * 1000 * 3));
}
}  // namespace

class TcpClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        timings().link_io_timeout_s = 0.1;
        timings().link_frame_stall_s = 0.4;
    }

    void refused_names_the_port()
    {
        // Bound but not listening: the connect is refused.
        net::Socket holder = net::Socket::tcp();
        QVERIFY(holder.bind("127.0.0.1", 0));
        const int port = holder.local_port();

        TcpClient client;
        Spies s(client);
        QSignalSpy finished(&client, &TcpClient::attempt_finished);
        QVERIFY(client.connect_to_device("127.0.0.1", port));  // the attempt runs on the client's thread
        QVERIFY(client.is_connecting);
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!client.is_connecting);
        QCOMPARE(
            s.error_texts(),
            QStringList{
                QStringLiteral("Connection refused - check if device is online and port %1 is correct").arg(port)});
        QVERIFY(!client.is_running);
        QCOMPARE(client.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(client.port, port);
        QCOMPARE(s.connected.count(), 0);
    }

    void unanswered_connect_times_out()
    {
        // A listener whose accept queue is full drops further SYNs unanswered.
        net::Socket full = net::Socket::tcp();
        QVERIFY(full.bind("127.0.0.1", 0));
        QVERIFY(full.listen(0));
        std::vector<net::Socket> fillers;
        for (int i = 0; i < 2; ++i) {
            fillers.push_back(net::Socket::tcp());
            fillers.back().connect("127.0.0.1", full.local_port(), 0.05);
        }

        const TimingsGuard keep;
        timings().link_connect_timeout_s = 0.3;
        TcpClient client;
        Spies s(client);
        QVERIFY(client.connect_to_device("127.0.0.1", full.local_port()));
        QTRY_COMPARE(s.errors.count(), 1);
        QCOMPARE(s.error_texts(), QStringList{"Connection timeout after 0.3 seconds - check if device is reachable"});
        QVERIFY(!client.is_running);
        QCOMPARE(s.connected.count(), 0);
    }

    void send_before_connect_leaves_counter()
    {
        TcpClient client;
        Spies s(client);
        QVERIFY(!client.send_command(1));
        QCOMPARE(s.error_texts(), QStringList{"[X] Not connected - please connect first"});
        QCOMPARE(int(client.sequence), 0);
    }

    void sequence_and_send_errors()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        QCOMPARE(s.connected.count(), 1);
        QVERIFY(client.is_running);

        QVERIFY(!client.send_command(256));
        QVERIFY(!client.send_command(1, QByteArray(65536, 'x')));
        QCOMPARE(s.errors.count(), 2);
        for (const QString& e : s.error_texts())
            QVERIFY2(e.startsWith("Send error: "), qPrintable(e));

        // Nothing was written for the two failures, and both used a number.
        QVERIFY(client.send_command(0x40));
        QByteArray frame = peer.read_frame();
        QCOMPARE(frame.size(), 16);
        QCOMPARE(int(parse_command_header(frame.constData()).sequence), 3);
        QCOMPARE(int(parse_command_header(frame.constData()).cmd), 0x40);

        client.sequence = 65535;
        QVERIFY(client.send_command(2, QByteArray("ab")));
        frame = peer.read_frame();
        QCOMPARE(int(parse_command_header(frame.constData()).sequence), 0);
        QCOMPARE(frame.mid(14, 2), QByteArray("ab"));
        QCOMPARE(int(le16(frame.constData() + 16)), int(crc16_modbus(frame.left(16))));
    }

    void user_disconnect_emits_twice()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        client.disconnect_from_device();
        QCOMPARE(s.disconnected.count(), 1);  // at once, on the caller's thread
        QVERIFY(!client.is_running);
        QTRY_COMPARE(s.disconnected.count(), 2);
        QVERIFY(client.wait(2000));
        settle();
        QCOMPARE(s.disconnected.count(), 2);
        QCOMPARE(s.errors.count(), 0);
        QCOMPARE(peer.read(1), QByteArray());  // the device sees the end
    }

    void device_close_then_reconnect()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        peer.conn.close();
        QTRY_COMPARE(s.disconnected.count(), 1);
        QVERIFY(!client.is_running);
        settle();
        QCOMPARE(s.disconnected.count(), 1);
        QCOMPARE(s.errors.count(), 0);
        QVERIFY(!client.send_command(1));
        QCOMPARE(s.error_texts(), QStringList{"[X] Not connected - please connect first"});

        // The next connect works without a disconnect, and a loop serves it.
        QVERIFY(link.up());
        peer.send(device_frame(0x41, "xyz"));
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("xyz"));
    }

    // A reconnect issued while the previous loop is still ending: that loop
    // must not speak for the new connection.
    void reconnect_while_old_loop_ends()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        client.disconnect_from_device();
        QVERIFY(link.up());
        settle();
        QVERIFY(client.is_running);
        QCOMPARE(s.disconnected.count(), 1);
        QCOMPARE(s.errors.count(), 0);
        peer.send(device_frame(0x40, "new"));
        QTRY_COMPARE(s.data.count(), 1);
        QVERIFY(client.send_command(1));
    }

    // Frames the old connection read but the UI has not taken yet belong to
    // that connection: after a reconnect they are dropped, not delivered.
    void stale_frames_after_reconnect_are_dropped()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        const QByteArray old1 = device_frame(0x40, "old1");
        const QByteArray old2 = device_frame(0x40, "old2");
        peer.send(old1 + old2);
        QVERIFY(queued_at_least(client, queue_cost(old1) + queue_cost(old2)));  // the UI thread takes none yet
        QVERIFY(link.up());
        peer.send(device_frame(0x41, "new"));
        QTRY_COMPARE(s.data.count(), 1);
        settle();
        QCOMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("new"));
    }

    // A device that stops reading: once the socket can take no more, a send
    // fails at once (the caller's thread never waits for the device), and the
    // link stays up. A frame the socket took only in part is finished as soon
    // as the device reads again: every frame arrives whole and in order.
    void full_socket_fails_sends_at_once_and_cut_frames_are_finished()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        const QByteArray big(65535, 'x');  // more than the kernel puts in one segment buffer
        int sent = 0;
        bool refused = false;
        while (sent < 2000 && !refused) {  // until the socket buffers are full
            refused = !client.send_command(1, big);
            sent += refused ? 0 : 1;
        }
        QVERIFY(refused);
        QCOMPARE(s.error_texts(), QStringList{"Send error: Resource temporarily unavailable"});
        QVERIFY(client.is_running);

        // The device reads again (the rest of a cut frame goes out from the
        // client's event loop meanwhile): everything accepted arrives whole,
        // the refused frame never, and the link goes on.
        const int frame_size = 14 + big.size() + 2;
        QByteArray got;
        std::atomic<bool> read_done{false};
        std::thread reader([&] {
            got = peer.read(sent * frame_size);
            read_done = true;
        });
        QTest::qWaitFor([&] { return read_done.load(); }, 10000);
        reader.join();
        QCOMPARE(got.size(), sent * frame_size);
        const uint16_t first = uint16_t(client.sequence - sent);
        for (int i = 0; i < sent; ++i) {
            const QByteArray frame = got.mid(i * frame_size, frame_size);
            QCOMPARE(int(parse_command_header(frame.constData()).sequence), int(uint16_t(first + i)));
            QCOMPARE(int(le16(frame.constData() + frame.size() - 2)), int(crc16_modbus(frame.left(frame.size() - 2))));
        }
        QVERIFY(client.send_command(0x40));
        QCOMPARE(int(parse_command_header(peer.read_frame().constData()).sequence), int(client.sequence));
        QVERIFY(client.is_running);
        QCOMPARE(s.errors.count(), 1);
    }

    // A frame cut by a full socket whose rest the device does not take within
    // the write time limit leaves its reader out of step: the link reports it
    // and ends.
    void cut_frame_the_device_never_takes_ends_the_link()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        const QByteArray big(65535, 'x');
        bool refused = false;
        for (int i = 0; i < 2000 && !refused; ++i)
            refused = !client.send_command(1, big);
        QVERIFY(refused);
        // The last frame taken (larger than the kernel's segment buffer) went
        // in only in part, and the device takes nothing more.
        QTRY_VERIFY(!client.is_running);
        QCOMPARE(s.error_texts().last(), QStringLiteral("Send error: timed out"));
        QVERIFY(s.disconnected.count() >= 1);
        QVERIFY(!client.send_command(1));
        QCOMPARE(s.error_texts().last(), QStringLiteral("[X] Not connected - please connect first"));
    }

    // What the connection read and the UI had not taken yet when the user
    // disconnected is dropped; only the loop's closing `disconnected` comes.
    void user_disconnect_drops_frames_still_queued()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        QByteArray burst;
        for (int i = 0; i < 50; ++i)
            burst += device_frame(0x40, "queued", uint16_t(i));
        peer.send(burst);
        QTRY_VERIFY(client.queued_bytes() > 0 || s.data.count() > 0);
        const int before = s.data.count();
        // The loop reads the rest; the UI thread takes none of them yet.
        QVERIFY(queued_at_least(client, (50 - before) * queue_cost(device_frame(0x40, "queued"))));
        client.disconnect_from_device();
        QTRY_COMPARE(s.disconnected.count(), 2);
        settle();
        QCOMPARE(s.data.count(), before);
        QCOMPARE(s.errors.count(), 0);
        QCOMPARE(client.queued_bytes(), 0);
    }

    void received_frames_data()
    {
        const QByteArray a = device_frame(0x40, QByteArray::fromHex("00 01 02 03"), 5);
        QByteArray bad_crc = a;
        bad_crc[a.size() - 2] = char(bad_crc.at(a.size() - 2) ^ 0x55);
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("piece");  // bytes per send
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("one byte at a time") << a << 1 << QByteArray::fromHex("00010203");
        QTest::newRow("garbage before the frame")
            << QByteArray::fromHex("ff 55 aa 00 13") + a << 64 << QByteArray::fromHex("00010203");
        QTest::newRow("wrong CRC") << bad_crc << 64 << QByteArray::fromHex("00010203");
        QTest::newRow("length 0") << device_frame(0xFF, {}) << 64 << QByteArray();
    }
    void received_frames()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, piece);
        QFETCH(QByteArray, payload);
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        peer.send_in_pieces(stream, piece);
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), payload);
        const auto info = s.data.at(0).at(1).value<PacketInfo>();
        QCOMPARE(int(info.length), payload.size());
        QCOMPARE(int(info.checksum), int(le16(stream.constData() + stream.size() - 2)));
        QCOMPARE(s.errors.count(), 0);
    }

    void stalled_frame_reported_and_dropped()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        peer.send(device_frame(0x40, "hello").left(14 + 3));  // 3 of 5 + 2 bytes
        QTRY_COMPARE(s.errors.count(), 1);
        QCOMPARE(s.error_texts(), QStringList{"Incomplete packet: got 3/7 bytes"});
        QVERIFY(client.is_running);
        // The rest of the broken frame is skipped; the next whole one arrives.
        peer.send(QByteArray("lo\x01\x02") + device_frame(0x41, "next"));
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("next"));
    }

    // A frame cut short: the device closes the connection after these bytes,
    // or sends nothing more for longer than the read wait.
    void cut_frame_data()
    {
        const QByteArray f = device_frame(0x40, "hello");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QStringList>("errors");
        const QStringList none;
        QTest::newRow("close inside the payload")
            << f.left(14 + 3) << true << QStringList{"Incomplete packet: got 3/7 bytes"};
        QTest::newRow("close after the header")
            << f.left(14) << true << QStringList{"Incomplete packet: got 0/7 bytes"};
        QTest::newRow("close inside the header") << f.left(9) << true << none;
        QTest::newRow("close after a whole frame") << f << true << none;
        // (a stall inside the payload: stalled_frame_reported_and_dropped)
        QTest::newRow("stall after the header")
            << f.left(14) << false << QStringList{"Incomplete packet: got 0/7 bytes"};
        QTest::newRow("stall inside the header")
            << f.left(9) << false << QStringList{"Incomplete packet: got 9/14 bytes"};
    }
    void cut_frame()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, close);
        QFETCH(QStringList, errors);
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        QList<QString> order;  // error texts and "disconnected", as they arrive
        connect(&client, &TcpClient::error_occurred, this, [&](const QString& e) { order << e; });
        connect(&client, &TcpClient::disconnected, this, [&] { order << "disconnected"; });
        peer.send(sent);
        if (close) {
            peer.conn.close();
            QTRY_COMPARE(s.disconnected.count(), 1);
            QCOMPARE(order, errors + QStringList{"disconnected"});
            QVERIFY(!client.is_running);
            return;
        }
        QTRY_COMPARE(order, errors);
        settle();
        QCOMPARE(order, errors);
        QVERIFY(client.is_running);
        peer.send(device_frame(0x41, "next"));
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("next"));
    }

    // Pauses longer than the read wait but shorter than the stall limit, even
    // inside the header, lose nothing.
    void pauses_inside_a_frame_lose_nothing()
    {
        const TimingsGuard keep;
        // Far from the pauses, so a slow machine stretching one is no stall.
        timings().link_frame_stall_s = 2.0;
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        const QByteArray f = device_frame(0x40, "paused reply");
        for (int i = 0; i < f.size(); i += 5) {
            peer.send(f.mid(i, 5));
            QTest::qWait(250);  // > the 0.1 s read wait, < the stall limit
        }
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("paused reply"));
        QCOMPARE(s.errors.count(), 0);
    }

    // A header cut short by a whole frame behind it: the stalled one is given
    // up and reported, and the frame that follows its sync word is found.
    void frame_behind_a_stalled_sync_word_is_found()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        // The cut header lacks its length, which the next frame's sync word
        // then supplies (0xAA55): far more than ever comes.
        peer.send(device_frame(0x40, "lost").left(6) + device_frame(0x41, "found"));
        QTRY_COMPARE(s.data.count(), 1);
        QCOMPARE(s.errors.count(), 1);
        QVERIFY2(s.error_texts().first().startsWith("Incomplete packet: got "), qPrintable(s.error_texts().first()));
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("found"));
        QCOMPARE(s.data.at(0).at(1).value<PacketInfo>().cmd, uint8_t(0x41));
    }

    // A device that writes faster than the UI takes its frames: the reader
    // stops at the backlog bound, TCP flow control holds the device back, and
    // once the UI runs every frame arrives in order on a link still up.
    void flood_is_held_back_by_the_backlog_bound()
    {
        const TimingsGuard keep;
        timings().link_backlog_bytes = 64 * 1024;
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        const QByteArray f = device_frame(0x40, QByteArray(1000, 'x'));
        ASSERT_NONBLOCKING(peer.conn.fd());
        int sent = 0;
        for (; sent < 100000; ++sent) {  // until the device can write no more
            if (::send(peer.conn.fd(), f.constData(), size_t(f.size()), MSG_NOSIGNAL) != f.size())
                break;
        }
        QVERIFY(sent < 100000);
        QThread::msleep(300);  // the reader fills up to its bound, then stops
        // At most one read (16 KiB) beyond the bound.
        const int per_frame = f.size() + TcpClient::FRAME_COST;
        QVERIFY(client.queued_bytes() <= timings().link_backlog_bytes + (16 * 1024 / f.size() + 1) * per_frame);
        QTRY_VERIFY_WITH_TIMEOUT(s.data.count() >= sent, 20000);
        QVERIFY(client.is_running);
        QCOMPARE(s.errors.count(), 0);
    }

    // While the UI says it is behind (its log pane), frames wait even though
    // the UI thread runs: small frames fill the backlog at its bound counted
    // with their handling cost, not their few bytes, and the device is held
    // back. Once the UI catches up, every frame comes, in order.
    void busy_ui_holds_frames_back()
    {
        const TimingsGuard keep;
        timings().link_backlog_bytes = 64 * 1024;
        timings().link_ui_hold_max_ms = 60 * 1000;  // nothing let through while this test runs
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        bool busy = true;
        client.set_ui_busy([&] { return busy; });
        ASSERT_NONBLOCKING(peer.conn.fd());
        QByteArray burst;
        for (int i = 0; i < 64; ++i)
            burst += device_frame(0x40, QByteArray::number(i).rightJustified(8, '0'));
        const int frame_size = burst.size() / 64;
        int64_t written = 0;  // bytes, counted across bursts
        auto write_some = [&] {
            const int at = int(written % burst.size());
            const ssize_t n = ::send(peer.conn.fd(), burst.constData() + at, size_t(burst.size() - at), MSG_NOSIGNAL);
            if (n > 0)
                written += n;
            return n > 0;
        };
        QElapsedTimer stuck;  // since the device could last write
        stuck.start();
        while (stuck.elapsed() < 300) {
            if (write_some())
                stuck.restart();
            else
                QTest::qWait(20);
        }
        const int sent = int(written / frame_size);
        QVERIFY(sent > 0);
        QCOMPARE(s.data.count(), 0);
        const int per_frame = frame_size + TcpClient::FRAME_COST;
        QVERIFY2(client.queued_bytes() <= timings().link_backlog_bytes + (16 * 1024 / frame_size + 1) * per_frame,
                 qPrintable(QString::number(client.queued_bytes())));
        busy = false;
        while (written % burst.size() != 0)  // the device finishes its last burst
            if (!write_some())
                QTest::qWait(5);
        const int total = int(written / frame_size);
        QVERIFY(total >= sent);
        QTRY_COMPARE_WITH_TIMEOUT(s.data.count(), total, 20000);
        for (int i = 0; i < total; i += 997)
            QCOMPARE(s.data.at(i).at(0).toByteArray(), QByteArray::number(i % 64).rightJustified(8, '0'));
        QVERIFY(client.is_running);
        QCOMPARE(s.errors.count(), 0);
    }

    // Something else keeps the UI behind for good (a scan flood filling the
    // log): replies still come, one per hold, in order.
    void replies_come_while_the_ui_stays_behind()
    {
        const TimingsGuard keep;
        timings().link_ui_hold_max_ms = 50;
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        client.set_ui_busy([] { return true; });
        peer.send(device_frame(0x40, "one") + device_frame(0x41, "two") + device_frame(0x42, "three"));
        QTRY_COMPARE_WITH_TIMEOUT(s.data.count(), 3, 3000);
        QCOMPARE(s.data.at(0).at(0).toByteArray(), QByteArray("one"));
        QCOMPARE(s.data.at(2).at(0).toByteArray(), QByteArray("three"));
    }

    void peer_reset_never_kills_the_process()
    {
        Link link;
        QVERIFY(link.up());
        auto& [peer, client, s] = link;
        linger hard{1, 0};  // close with RST
        ::setsockopt(peer.conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer.conn.close();
        int refused = 0;
        for (int i = 0; i < 50; ++i)
            refused += client.send_command(1, QByteArray(1000, 'x')) ? 0 : 1;
        QVERIFY(refused > 0);
        QTRY_VERIFY(!client.is_running);
        QTRY_VERIFY(s.disconnected.count() >= 1);
    }
};

QTEST_GUILESS_MAIN(TcpClientTest)
#include "tcp_client_test.moc"
