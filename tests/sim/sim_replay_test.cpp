// lidar-sim --replay: a recording's scan datagrams reach the scan target in
// their recorded order, in-process and from the program itself.

#include "scan/record/pcap_recorder.h"
#include "sim/replay_sender.h"
#include "support/free_ports.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Datagrams that tell each other apart by content, `gap_ms` apart.
QVector<QByteArray> make_stream(int n)
{
    QVector<QByteArray> out;
    // Datagram i is 20 + i copies of one letter followed by i in decimal, so datagram 3 is 23
    // times 'd' and then "3". Letters repeat after 26 datagrams, but length and number still
    // differ.
    for (int i = 0; i < n; ++i)
        out.append(QByteArray(20 + i, char('a' + i % 26)) + QByteArray::number(i));
    return out;
}

// The gaps exist only as arrival times; nothing waits here. False when the recorder cannot start
// or its packet count differs from the stream's size.
bool record(const QString& path, const QVector<QByteArray>& stream, int gap_ms)
{
    PcapRecorder r;
    if (!r.start(path))
        return false;
    for (int i = 0; i < stream.size(); ++i) {
        PcapRecorder::Datagram d;
        d.data = stream[i].constData();
        d.size = stream[i].size();
        d.src_ip = 0x7F000001;
        d.dst_ip = 0x7F000001;
        d.src_port = 40000;
        // Every third datagram went to another port: not part of the scan stream.
        d.dst_port = i % 3 == 2 ? 7009 : 7000;
        // Widened before multiplying, so the nanosecond offset is computed in 64 bits: datagram 29
        // at 10 ms lies 290,000,000 ns after the first.
        d.arrival_ns = 1700000000000000000LL + int64_t(i) * gap_ms * 1000000;
        r.add(d);
    }
    r.stop();
    return r.packets_written() == uint64_t(stream.size());
}

// Receives until `count` datagrams came or `timeout_ms` passed.
QVector<QByteArray> receive(net::Socket& s, int count, int timeout_ms)
{
    QVector<QByteArray> got;
    QElapsedTimer t;
    t.start();
    char buf[4096];
    // On time-out the shorter list is returned, so the caller's comparison shows what is missing.
    // Anything after the last counted datagram stays unread.
    while (got.size() < count && t.elapsed() < timeout_ms) {
        // Short waits let the loop look at the clock again, so a silent sender cannot hold it much
        // past the limit.
        if (!s.wait_readable(0.1))
            continue;
        const net::IoResult r = s.recv(buf, sizeof buf);
        if (r.ok())
            got.append(QByteArray(buf, int(r.bytes)));
    }
    return got;
}

// Mirrors the port choice in record(): both must use the same i % 3 rule. Of 30 datagrams 20
// remain, of 20 there are 14.
QVector<QByteArray> scan_part(const QVector<QByteArray>& stream)
{
    QVector<QByteArray> out;
    for (int i = 0; i < stream.size(); ++i)
        if (i % 3 != 2)
            out.append(stream[i]);
    return out;
}

}  // namespace

class SimReplayTest : public QObject {
    Q_OBJECT
private slots:
    void sender_sends_in_order_at_pace();
    void sender_loops_and_refuses_bad_files();
    void program_replays_to_loopback();

private:
    // Shared by the tests, so each file in it needs its own name.
    QTemporaryDir dir_;
};

void SimReplayTest::sender_sends_in_order_at_pace()
{
    const QVector<QByteArray> stream = make_stream(30);
    const QString file = dir_.filePath("in.pcap");
    QVERIFY(record(file, stream, 10));
    net::Socket listener = net::Socket::udp();
    // Port 0 lets the system pick a free one. Binding comes before the sender starts, so early
    // datagrams wait in the socket's queue.
    QVERIFY(listener.bind("127.0.0.1", 0));
    const uint16_t port = listener.local_port();

    sim::ReplaySender sender({file.toStdString(), 2.0, false}, [port] { return net::Endpoint{"127.0.0.1", port}; });
    std::string error;
    QElapsedTimer t;
    t.start();
    QVERIFY2(sender.start(&error), error.c_str());
    // The last scan datagram is number 28, as 29 went to the other port: 280 recorded ms, or 140
    // ms at double speed, which is the bound checked below.
    const QVector<QByteArray> expected = scan_part(stream);
    QCOMPARE(receive(listener, expected.size(), 5000), expected);
    QVERIFY(sender.wait_finished(2000));
    // 29 gaps of 10 ms at twice the speed: not before 145 ms.
    QVERIFY(t.elapsed() >= 140);
    QCOMPARE(sender.sent(), uint64_t(expected.size()));
    QVERIFY(sender.message().empty());
}

void SimReplayTest::sender_loops_and_refuses_bad_files()
{
    const QVector<QByteArray> stream = make_stream(6);
    const QString file = dir_.filePath("loop.pcap");
    QVERIFY(record(file, stream, 1));
    net::Socket listener = net::Socket::udp();
    QVERIFY(listener.bind("127.0.0.1", 0));
    const uint16_t port = listener.local_port();
    {
        sim::ReplaySender sender({file.toStdString(), 1.0, true}, [port] { return net::Endpoint{"127.0.0.1", port}; });
        QVERIFY(sender.start(nullptr));
        const QVector<QByteArray> once = scan_part(stream);
        QCOMPARE(receive(listener, 3 * once.size(), 5000), once + once + once);
        // The twelfth datagram belongs to the third pass, so two are complete. The sender keeps
        // looping meanwhile, hence lower bounds here and for sent().
        QVERIFY(sender.passes() >= 2);
        sender.stop();
        QVERIFY(sender.sent() >= uint64_t(3 * once.size()));
    }
    // Not a capture: refused at start with the reader's reason.
    const QString junk = dir_.filePath("junk.pcap");
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a capture at all, just text");
    f.close();
    sim::ReplaySender bad({junk.toStdString(), 1.0, false}, [port] { return net::Endpoint{"127.0.0.1", port}; });
    std::string error;
    QVERIFY(!bad.start(&error));
    QVERIFY2(error.find("junk.pcap") != std::string::npos, error.c_str());
    // A FIFO would hold the start until something writes to it: refused at
    // once, unopened.
    const QString fifo = dir_.filePath("fifo.pcap");
    // No writer opens this FIFO, so a plain blocking open for reading would hang the test.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    sim::ReplaySender pipe({fifo.toStdString(), 1.0, false}, [port] { return net::Endpoint{"127.0.0.1", port}; });
    QVERIFY(!pipe.start(&error));
    QVERIFY2(error.find("it is not a regular file") != std::string::npos, error.c_str());
}

void SimReplayTest::program_replays_to_loopback()
{
    const QVector<QByteArray> stream = make_stream(20);
    const QString file = dir_.filePath("prog.pcap");
    QVERIFY(record(file, stream, 5));
    net::Socket listener = net::Socket::udp();
    QVERIFY(listener.bind("127.0.0.1", 0));
    const uint16_t port = listener.local_port();

    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(LIDAR_SIM_PROGRAM),
              {"--bind", "127.0.0.1", "--port", QString::number(free_tcp_port()), "--no-discovery", "--scan-target",
               QStringLiteral("127.0.0.1:%1").arg(port), "--replay", file, "--speed", "4"});
    QVERIFY(sim.waitForStarted(5000));
    const QVector<QByteArray> expected = scan_part(stream);
    const QVector<QByteArray> got = receive(listener, expected.size(), 10000);
    // readAll() drains the pipe and the macro evaluates its condition repeatedly, so the output
    // has to accumulate for the message to be found across reads. A program that exits ends the
    // wait early.
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += sim.readAll()).contains("replay finished, 14 datagrams sent") ||
                                 sim.state() != QProcess::Running,
                             5000);
    sim.terminate();
    // waitForFinished() is false for a process that has already ended, so this also requires the
    // program to stay up after the replay.
    QVERIFY(sim.waitForFinished(5000));
    QVERIFY2(got == expected, output.constData());
}

QTEST_GUILESS_MAIN(SimReplayTest)
#include "sim_replay_test.moc"
