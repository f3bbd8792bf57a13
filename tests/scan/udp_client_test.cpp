// The UDP receiver over loopback: frame numbering, start/stop/restart, and
// the reports it makes (and must not make).

#include "core/timings.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/pcap_recorder.h"
#include "scan/udp_client.h"
#include "support/scan_fixtures.h"
#include "support/timings_guard.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <thread>

using namespace scanfx;

class UdpClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void frame_numbering_and_restart();
    void datagrams_of_every_kind();
    void stop_is_silent();
    void bind_failure_is_reported();
    void quick_restart_leaves_one_loop_data();
    void quick_restart_leaves_one_loop();
    void burst_beyond_backlog_bound();
    void repeated_errors_are_summed_up();
    void every_datagram_is_recorded_as_received();

private:
    UdpClient* client = nullptr;
    QSignalSpy* frames = nullptr;
    QSignalSpy* statuses = nullptr;
    QSignalSpy* errors = nullptr;
    uint16_t start();
    ScanFrame frame_at(int i) const { return frames->at(i).at(0).value<ScanFrame>(); }
};

void UdpClientTest::initTestCase()
{
    timings().udp_recv_timeout_s = 0.2;
}

void UdpClientTest::init()
{
    client = new UdpClient;
    frames = new QSignalSpy(client, &UdpClient::lidar_data_received);
    statuses = new QSignalSpy(client, &UdpClient::status_data_received);
    errors = new QSignalSpy(client, &UdpClient::error_occurred);
}

void UdpClientTest::cleanup()
{
    delete frames;
    delete statuses;
    delete errors;
    delete client;
}

uint16_t UdpClientTest::start()
{
    const uint16_t port = free_udp_port();
    if (!client->start_listening(port))
        qFatal("could not listen on %d", port);
    return port;
}

void UdpClientTest::frame_numbering_and_restart()
{
    Sender tx;
    uint16_t port = start();
    QVERIFY(client->is_running);
    QCOMPARE(client->port, int(port));
    tx.send(port, legacy_scan(0));
    tx.send(port, unified(2, unified_status_body()));
    tx.send(port, legacy(2, QByteArray::fromHex("01")));
    tx.send(port, unified(1, unified_data_body(0, 0)));
    QTRY_COMPARE(frames->size(), 2);
    QTRY_COMPARE(statuses->size(), 2);
    QCOMPARE(frame_at(0).frame_count, 0u);
    QCOMPARE(frame_at(1).frame_count, 1u);  // status reports do not advance it
    QCOMPARE(client->frame_count.load(), 2u);

    client->stop_listening();
    QVERIFY(!client->is_running);
    QVERIFY(client->isFinished());
    port = start();
    QCOMPARE(client->frame_count.load(), 0u);
    tx.send(port, legacy_scan(0));
    QTRY_COMPARE(frames->size(), 3);
    QCOMPARE(frame_at(2).frame_count, 0u);
    QCOMPARE(errors->size(), 0);
}

// Everything the loop drops produces nothing at all; a 58-byte scan the one report.
void UdpClientTest::datagrams_of_every_kind()
{
    Sender tx;
    const uint16_t port = start();
    tx.send(port, QByteArray());
    tx.send(port, legacy_scan(0).left(13));
    tx.send(port, legacy_scan(0).left(57));
    tx.send(port, legacy(3, QByteArray(46, '\0')));
    tx.send(port, unified(4, unified_status_body()));
    tx.send(port, unified(2, unified_status_body().left(19)));
    tx.send(port, legacy_scan(0).left(58));
    tx.send(port, QByteArray(5000, '\x55'));  // beyond the receive buffer: cut, then no marker
    tx.send(port, legacy_scan(0));
    QTRY_COMPARE(frames->size(), 1);
    QCOMPARE(frame_at(0).frame_count, 0u);
    QCOMPARE(errors->size(), 1);
    QCOMPARE(errors->at(0).at(0).toString(),
             QStringLiteral("Parse LiDAR frame error: cannot read u16 at offset 58: only 58 bytes"));
    QCOMPARE(statuses->size(), 0);
}

void UdpClientTest::stop_is_silent()
{
    // A receive limit far longer than the test: the stop has to wake the loop.
    timings().udp_recv_timeout_s = 60;
    const uint16_t port = start();
    timings().udp_recv_timeout_s = 0.2;
    QTest::qWait(50);  // the loop is now blocked in its receive
    QElapsedTimer stopping;
    stopping.start();
    client->stop_listening();
    QVERIFY(client->isFinished());
    QVERIFY2(stopping.elapsed() < 30000, "the stop waited for the receive time limit");
    Sender().send(port, legacy_scan(0));
    QTest::qWait(int(timings().udp_recv_timeout_s * 1000) + 100);
    QCOMPARE(frames->size(), 0);
    QCOMPARE(errors->size(), 0);
    QCOMPARE(client->bound_port(), 0);
    client->stop_listening();  // a second stop is harmless
    QCOMPARE(errors->size(), 0);
}

void UdpClientTest::bind_failure_is_reported()
{
    net::Socket blocker = net::Socket::udp();  // no address reuse: the port stays taken
    QVERIFY(blocker.bind("", 0));
    const int port = blocker.local_port();
    QVERIFY(!client->start_listening(port));
    QCOMPARE(client->port, port);
    QVERIFY(!client->is_running);
    QVERIFY(!client->isRunning());
    QCOMPARE(errors->size(), 1);
    QCOMPARE(errors->at(0).at(0).toString(), QStringLiteral("UDP listen failed: Address already in use"));
}

void UdpClientTest::quick_restart_leaves_one_loop_data()
{
    QTest::addColumn<bool>("stop_first");
    QTest::newRow("stop then start") << true;
    QTest::newRow("start while listening") << false;
}

// Each datagram after the restart yields exactly one record, numbered from 0:
// a second loop (or none) would show as doubles, gaps or a silent receiver.
void UdpClientTest::quick_restart_leaves_one_loop()
{
    QFETCH(bool, stop_first);
    start();
    if (stop_first)
        client->stop_listening();
    const uint16_t port = start();
    QVERIFY(client->isRunning());
    Sender tx;
    for (int i = 0; i < 5; ++i)
        tx.send(port, legacy_scan(0, {}, 0, 0, uint16_t(i)));
    QTRY_COMPARE(frames->size(), 5);
    QTest::qWait(50);
    QCOMPARE(frames->size(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(frame_at(i).frame_count, uint32_t(i));
        QCOMPARE(frame_at(i).sequence, uint16_t(i));
    }
    QCOMPARE(errors->size(), 0);
}

// A burst far beyond what the UI thread has taken: the receiver stops handing
// over at its bound and counts the rest; once the UI thread has handled the
// batches, their share is given back and records flow again.
void UdpClientTest::burst_beyond_backlog_bound()
{
    const TimingsGuard keep;
    const int bound = 256 * 1024;
    timings().scan_ui_backlog_bytes = bound;
    QObject ui;  // lives on this thread, which runs no events during the burst
    int handed = 0;
    connect(client, &UdpClient::batch_received, &ui, [&](const ScanBatch& b) { handed += b.frames.size(); });
    const uint16_t port = start();
    Sender tx;
    const int burst = 2000;
    // Every datagram is taken by the loop: handed over or dropped as the UI is
    // busy. Sent in steps the loop keeps up with, so the socket drops none.
    auto taken = [&] { return client->frame_count.load() + client->records_dropped_busy.load(); };
    for (int sent = 0; sent < burst;) {
        for (int i = 0; i < 100; ++i, ++sent)
            tx.send(port, legacy_scan(0, {}, 0, 0, uint16_t(sent)));
        for (int waited = 0; taken() < uint64_t(sent) && waited < 5000; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint32_t numbered = client->frame_count.load();
    QCOMPARE(taken(), uint64_t(burst));
    QCOMPARE(client->datagrams_dropped.load(), uint64_t(0));
    QVERIFY2(client->records_dropped_busy.load() > uint64_t(burst) / 2,
             qPrintable(QString::number(client->records_dropped_busy.load())));
    QVERIFY(client->backlog_bytes() <= bound);
    QVERIFY(client->backlog_bytes() > bound / 2);  // it filled up to the bound
    QCOMPARE(handed, 0);

    QTRY_COMPARE(handed, int(numbered));  // the UI thread handles exactly what was handed over
    QCOMPARE(frames->size(), int(numbered));
    QCOMPARE(frame_at(int(numbered) - 1).frame_count, numbered - 1);  // dropped scans took no number
    QCOMPARE(client->backlog_bytes(), int64_t(0));
    tx.send(port, legacy_scan(0));
    QTRY_COMPARE(handed, int(numbered) + 1);
    QCOMPARE(errors->size(), 0);
}

// A bad datagram repeated many times: the first five reports as they are,
// then the rest summed up, once per interval for as long as they keep coming;
// after a quiet interval the next one is reported as it is again. Under load
// the receiver may take the burst over more than one interval: every report
// is then still either one of the first five or counted in a summary.
void UdpClientTest::repeated_errors_are_summed_up()
{
    const TimingsGuard keep;
    const int interval_ms = 1000;
    timings().udp_error_summary_ms = interval_ms;
    const uint16_t port = start();
    Sender tx;
    const int sent = 40;
    for (int i = 0; i < sent; ++i)
        tx.send(port, legacy_scan(0).left(58));
    const QString text = QStringLiteral("Parse LiDAR frame error: cannot read u16 at offset 58: only 58 bytes");
    const QString more = text + QString::fromUtf8(" \u2026 and ");
    // The reports so far: a line as it is counts one, a summary its number.
    const auto reported = [&] {
        int n = 0;
        for (const QList<QVariant>& e : *errors) {
            const QString line = e.at(0).toString();
            if (line == text)
                ++n;
            else if (line.startsWith(more))
                n += line.mid(more.size()).section(QLatin1Char(' '), 0, 0).toInt();
        }
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(reported(), sent, 3 * interval_ms + 2000);
    QVERIFY(errors->size() > 5);
    for (int i = 0; i < errors->size(); ++i) {
        const QString line = errors->at(i).at(0).toString();
        if (i < 5)
            QCOMPARE(line, text);
        else
            QVERIFY2(line.startsWith(more) && line.endsWith(QStringLiteral(" more like it")), qPrintable(line));
    }
    // Nothing is reported while none come: a whole interval after the last
    // summary, and one more receive wait for the receiver to see it is over.
    const int shown = errors->size();
    QTest::qWait(interval_ms + int(timings().udp_recv_timeout_s * 1000) + 200);
    QCOMPARE(errors->size(), shown);
    tx.send(port, legacy_scan(0).left(58));
    QTRY_COMPARE(errors->size(), shown + 1);
    QCOMPARE(errors->at(shown).at(0).toString(), text);
}

QTEST_GUILESS_MAIN(UdpClientTest)
#include "udp_client_test.moc"

void UdpClientTest::every_datagram_is_recorded_as_received()
{
    // What the recording must keep: each datagram's bytes as they came (also
    // those the decoder refuses or cuts), its real addresses and ports and
    // its arrival time; and nothing once the recording has stopped.
    QTemporaryDir dir;
    const QString path = dir.filePath("stream.pcap");
    auto recorder = std::make_shared<PcapRecorder>();
    QVERIFY(recorder->start(path));
    client->set_recorder(recorder);
    Sender tx;
    const uint16_t port = start();
    const QList<QByteArray> sent = {legacy_scan(0), QByteArray(7, '\x01'), unified(4, unified_status_body()),
                                    legacy_scan(1)};
    const int64_t before_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    for (const QByteArray& d : sent)
        tx.send(port, d);
    QTRY_COMPARE(recorder->packets_written(), uint64_t(sent.size()));
    recorder->stop();
    tx.send(port, legacy_scan(2));
    QTRY_COMPARE(frames->size(), 3);
    client->set_recorder(nullptr);
    QCOMPARE(recorder->packets_written(), uint64_t(sent.size()));
    QCOMPARE(recorder->packets_dropped(), uint64_t(0));

    PcapReader reader;
    reader.set_port(port);
    QVERIFY(reader.open(path));
    PcapDatagram d;
    int64_t last_ns = before_ns - 1000000;  // the kernel's clock may read a little behind
    for (const QByteArray& expected : sent) {
        QCOMPARE(reader.next(d), PcapReader::Status::Datagram);
        QCOMPARE(QByteArray(d.data, d.size), expected);
        QCOMPARE(d.src_ip, 0x7F000001u);
        QCOMPARE(d.dst_ip, 0x7F000001u);
        QCOMPARE(d.src_port, tx.local_port());
        QCOMPARE(d.dst_port, port);
        QVERIFY2(d.time_ns >= last_ns, "arrival times go forward");
        last_ns = d.time_ns;
    }
    QVERIFY(last_ns <= QDateTime::currentMSecsSinceEpoch() * 1000000 + 1000000);
    QCOMPARE(reader.next(d), PcapReader::Status::End);
}
