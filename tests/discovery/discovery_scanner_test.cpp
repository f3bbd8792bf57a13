// The discovery scanner over loopback, against a fake device that answers
// its requests with crafted datagrams.

#include "core/timings.h"
#include "discovery/device_discovery.h"
#include "discovery/discovery_codec.h"
#include "discovery_fixtures.h"

#include <QElapsedTimer>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Lets a script be stored in a QVariant, which the data columns of Qt Test need.
Q_DECLARE_METATYPE(FakeResponder::Script)

namespace {

// In seconds. The expected trace line with "timeout: 0.5s" depends on this value.
constexpr double kTimeout = 0.5;

// Collects trace lines (from the scan's thread) and signals (queued to this one).
struct ScanRecorder {
    // Must be built before start(), or the first trace lines and signals are missed. It hooks
    // itself into the scanner by pointer, so it also has to outlive the scan, which wait_done()
    // sees to.
    explicit ScanRecorder(DeviceDiscovery& d) : discovery(d)
    {
        d.trace_sink = [this](const QString& line) {
            QMutexLocker lock(&mutex);
            trace_lines.append(line);
        };
        // The context object belongs to the test's thread, so signals from the scan's thread are
        // queued and run only while that thread processes events. The lists filled here therefore
        // need no lock, unlike the trace lines.
        QObject::connect(&d, &DeviceDiscovery::device_found, &context, [this](const DeviceInfo& dev) {
            devices.append(dev);
            events << QStringLiteral("found:") + dev.product_name;
        });
        QObject::connect(&d, &DeviceDiscovery::error_occurred, &context,
                         [this](const QString& e) { events << QStringLiteral("error:") + e; });
        QObject::connect(&d, &DeviceDiscovery::state_changed, &context,
                         [this](DeviceDiscovery::State s) { states.append(s); });
        // A failed scan reports its end too, with -1, so waiting on this counter works for both
        // outcomes.
        QObject::connect(&d, &DeviceDiscovery::scan_complete, &context, [this](int n) {
            events << QStringLiteral("complete:") + QString::number(n);
            ++completed;
        });
    }
    QStringList trace() const
    {
        QMutexLocker lock(&mutex);
        return trace_lines;
    }
    int count_containing(const QString& part) const
    {
        int n = 0;
        // Adds one per matching line, however often the text occurs in it. trace() hands out a
        // copy, so the lock is not held during the search.
        for (const QString& l : trace())
            n += l.contains(part);
        return n;
    }
    // Until `scans` scans have reported their end (and the thread is gone).
    bool wait_done(int scans = 1)
    {
        QElapsedTimer t;
        t.start();
        // qWait() processes events, which is what delivers the queued signals; a plain sleep would
        // never see the count rise. After 10 seconds it gives up, and the result is false.
        while (completed < scans && t.elapsed() < 10000)
            QTest::qWait(10);
        // The end signal can arrive while the thread is still running. Waiting here, even after a
        // time-out, keeps the trace sink from being called on a recorder that is gone.
        discovery.wait();
        return completed >= scans;
    }

    DeviceDiscovery& discovery;
    QObject context;
    mutable QMutex mutex;
    QStringList trace_lines;
    QStringList events;
    QList<DeviceInfo> devices;
    QList<DeviceDiscovery::State> states;
    // Counts over the recorder's whole life and is not reset between scans, so a second scan is
    // awaited with wait_done(2).
    int completed = 0;
};

// Points the scanner at the fake device instead of its default target and gives it a free local
// port, so that runs do not clash over a fixed one. Call it before start().
void aim(DeviceDiscovery& d, const std::string& ip, uint16_t target_port)
{
    d.target_address = ip;
    d.target_port = target_port;
    d.discovery_port = free_udp_port();
    d.timeout = kTimeout;
}

}  // namespace

// Runs the real scanner thread against a FakeResponder or a blocked port and judges it by what
// comes out: trace lines, signals, states and the requests the device saw. The usual order is
// responder, scanner, aim(), ScanRecorder, start() and wait_done(), and the recorded lists are
// read only after that. Each test makes its own scanner and picks fresh ports, so the tests share
// just the timing set in initTestCase().
class DiscoveryScannerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void full_trace_without_devices();
    void responses_data();
    void responses();
    void send_failure_is_a_scan_error();
    void local_port_taken();
    void default_trace_goes_to_stdout();
    void second_start_while_scanning();
    void steady_stream_does_not_keep_scan_alive();
    void at_most_256_devices_per_scan();
};

void DiscoveryScannerTest::initTestCase()
{
    // Qt Test runs this slot once before the first test, so the short pause holds for the whole
    // program.
    timings().discovery_send_pause_ms = 5;
}

void DiscoveryScannerTest::full_trace_without_devices()
{
    // With an empty script the device takes in requests but stays silent, so the scan has to run
    // into its time limit.
    FakeResponder device({});
    DeviceDiscovery d;
    aim(d, "127.0.0.1", device.port());
    ScanRecorder rec(d);
    QElapsedTimer t;
    t.start();
    d.start();
    QVERIFY(rec.wait_done());
    // At least 500 ms must pass: a silent network may not end the scan early.
    QVERIFY(t.elapsed() >= qint64(kTimeout * 1000));

    const QString p = QString::number(d.discovery_port);
    // The %1 stays open here and is filled with the request number, 1 to 3, in the expected list.
    const QString sent = QStringLiteral("[DEBUG]   [OK] Sent #%1 to 127.0.0.1:") + QString::number(device.port()) +
                         QStringLiteral(" (will reply to ") + p + QStringLiteral(")");
    const QStringList expected{
        "[DEBUG] Starting device scan...",
        "[DEBUG] Discovery port: " + p,
        "[DEBUG] Bound to port " + p + " (send and receive)",
        "[DEBUG] Request packet (8 bytes): 52 41 44 4c 01 01 01 00",
        "[DEBUG] Sending discovery broadcast...",
        sent.arg(1),
        sent.arg(2),
        sent.arg(3),
        "[DEBUG] Waiting for responses (timeout: 0.5s)...",
        "[DEBUG] Socket timeout",
        "[DEBUG] Scan complete: 0 devices found",
    };
    // The whole list is compared, so an added, missing or moved line fails the test.
    QCOMPARE(rec.trace(), expected);
    QCOMPARE(rec.events, QStringList{"complete:0"});
    const QByteArray request = QByteArray::fromHex("5241444c01010100");
    QCOMPARE(device.requests(), (QList<QByteArray>{request, request, request}));
}

void DiscoveryScannerTest::responses_data()
{
    QTest::addColumn<FakeResponder::Script>("script");
    QTest::addColumn<QString>("responder_ip");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("trace");  // must appear in this order; {sender} is the responder

    ResponseSpec a;
    ResponseSpec a_again = a;
    // Only the name differs from the first answer. If the duplicate were reported, or replaced the
    // first, the name CHANGED would show up in the events.
    a_again.name = "CHANGED";
    // Each copy differs from the valid answer in one respect, so a rejection can be traced to that
    // one property.
    ResponseSpec short40 = a, short60 = a, request_type = a, marker = a, nul_name = a, bad_utf8 = a;
    short40.size = 40;
    short60.size = 60;
    request_type.type = 1;
    marker.marker = "XXXX";
    // The explicit length keeps the NULs in the array, and the name already fills its 16-byte
    // field.
    nul_name.name = QByteArray("LIDAR\0\0\0\0\0\0\0\0\0\0\0", 16);
    bad_utf8.name = "LI\xfe"
                    "DAR";
    // A MAC of its own is needed here, or the second answer would be dropped as a duplicate before
    // its name could be checked.
    bad_utf8.mac = QByteArray::fromHex("00606e905104");

    QTest::newRow("same MAC again: first wins")
        << FakeResponder::Script{{make_response(a)}, {make_response(a_again)}} << "127.0.0.1"
        << QStringList{"found:LIDAR", "complete:1"}
        << QStringList{"[DEBUG] [OK] Received 110 bytes from {sender}", "[DEBUG] New device found: 10.10.10.100",
                       "[DEBUG] Duplicate device (MAC: 00:60:6E:90:51:02), skipping",
                       "[DEBUG] Scan complete: 1 devices found"};
    // Both answers follow the first request, with the higher address first, so a list sorted by
    // address would fail.
    QTest::newRow("two devices in arrival order")
        << FakeResponder::Script{{make_response(device_b()), make_response(a)}} << "127.0.0.1"
        << QStringList{"found:LIDAR-B", "found:LIDAR", "complete:2"}
        << QStringList{"[DEBUG] New device found: 10.10.10.101", "[DEBUG] New device found: 10.10.10.100",
                       "[DEBUG] Scan complete: 2 devices found"};
    QTest::newRow("answer from another address")
        << FakeResponder::Script{{make_response(a)}} << "127.0.0.2" << QStringList{"found:LIDAR", "complete:1"}
        << QStringList{"[DEBUG] [OK] Received 110 bytes from {sender}", "[DEBUG] New device found: 10.10.10.100"};
    // All four are refused, but only the 40-byte one also draws the "Packet short" warning. The 32
    // dumped bytes are the 8-byte header, the 16-byte name and the first 8 bytes of the model.
    QTest::newRow("junk only")
        << FakeResponder::Script{{make_response(short40), make_response(short60), make_response(request_type),
                                  make_response(marker)}}
        << "127.0.0.1" << QStringList{"complete:0"}
        << QStringList{"[DEBUG] [OK] Received 40 bytes from {sender}",
                       "[DEBUG] Data (first 32 bytes): 52 41 44 4c 01 02 01 00 4c 49 44 41 52 00 00 00 00 00 00 00 "
                       "00 00 00 00 4b 31 00 00 00 00 00 00",
                       "[DEBUG] [!] Packet short (40 bytes), but trying to parse...",
                       "[DEBUG] Failed to parse device response",
                       "[DEBUG] [OK] Received 60 bytes from {sender}",
                       "[DEBUG] Failed to parse device response",
                       "[DEBUG] Failed to parse device response",
                       "[DEBUG] Failed to parse device response",
                       "[DEBUG] Scan complete: 0 devices found"};
    QTest::newRow("NUL padding and invalid UTF-8 in names")
        << FakeResponder::Script{{make_response(nul_name)}, {make_response(bad_utf8)}} << "127.0.0.1"
        << QStringList{"found:LIDAR", "found:LIDAR", "complete:2"} << QStringList{};
}

void DiscoveryScannerTest::responses()
{
    QFETCH(FakeResponder::Script, script);
    QFETCH(QString, responder_ip);
    QFETCH(QStringList, trace);

    FakeResponder device(script, responder_ip.toStdString());
    DeviceDiscovery d;
    aim(d, responder_ip.toStdString(), device.port());
    ScanRecorder rec(d);
    d.start();
    QVERIFY(rec.wait_done());

    QTEST(rec.events, "events");
    QCOMPARE(rec.states,
             (QList<DeviceDiscovery::State>{DeviceDiscovery::State::Scanning, DeviceDiscovery::State::Finished}));
    QCOMPARE(d.state(), DeviceDiscovery::State::Finished);
    // The responder's port is known only at run time, which is why the table holds {sender} in its
    // place.
    const QString sender = format_sender(responder_ip, device.port());
    const QStringList got = rec.trace();
    int at = 0;
    // The expected lines must appear in order, but other lines may stand between them. Moving past
    // each match means a line listed four times, such as the parse failure in the junk row, must
    // really occur four times.
    for (QString want : trace) {
        want.replace(QStringLiteral("{sender}"), sender);
        while (at < got.size() && got.at(at) != want)
            ++at;
        QVERIFY2(at < got.size(), qPrintable("missing or out of order: " + want + "\n" + got.join('\n')));
        ++at;
    }
    // Holds for every row: a 60-byte packet fails to parse, but without the warning that the
    // 40-byte one gets.
    QCOMPARE(rec.count_containing(QStringLiteral("Packet short (60")), 0);
    for (const DeviceInfo& dev : rec.devices) {
        // The packet carries a 10.10.10.x address while the datagram comes from loopback, so a
        // mix-up of the two fields would show here.
        QCOMPARE(dev.source_ip, responder_ip);
        QVERIFY(dev.ip.startsWith(QStringLiteral("10.10.10.")));
    }
}

// Linux refuses to send to port 0. Not one request went out, so no device can
// answer: the scan does not wait for answers and fails instead of reporting
// no devices.
void DiscoveryScannerTest::send_failure_is_a_scan_error()
{
    DeviceDiscovery d;
    // Port 0 makes the first send fail.
    aim(d, "127.0.0.1", 0);
    ScanRecorder rec(d);
    d.start();
    QVERIFY(rec.wait_done());
    const QString p = QString::number(d.discovery_port);
    const QStringList expected{
        "[DEBUG] Starting device scan...",
        "[DEBUG] Discovery port: " + p,
        "[DEBUG] Bound to port " + p + " (send and receive)",
        "[DEBUG] Request packet (8 bytes): 52 41 44 4c 01 01 01 00",
        "[DEBUG] Sending discovery broadcast...",
        "[DEBUG]   [X] Broadcast failed: " + QString::fromStdString(std::strerror(EINVAL)),
    };
    // The trace ends with the first failed send: no second attempt, no waiting line and no closing
    // count.
    QCOMPARE(rec.trace(), expected);
    // The error comes before the end signal, and -1 sets a failed scan apart from one that found 0
    // devices.
    QCOMPARE(rec.events,
             (QStringList{"error:Scan error: " + QString::fromStdString(std::strerror(EINVAL)), "complete:-1"}));
    QCOMPARE(rec.states,
             (QList<DeviceDiscovery::State>{DeviceDiscovery::State::Scanning, DeviceDiscovery::State::Failed}));
}

void DiscoveryScannerTest::local_port_taken()
{
    FakeResponder device({});
    DeviceDiscovery d;
    aim(d, "127.0.0.1", device.port());
    net::Socket blocker = net::Socket::udp();  // no address reuse: the scan cannot share the port
    // The port has to be taken before start(), and after aim(), which chooses it.
    QVERIFY(blocker.bind("", uint16_t(d.discovery_port)));
    ScanRecorder rec(d);
    d.start();
    QVERIFY(rec.wait_done());

    QCOMPARE(rec.events.size(), 2);
    QVERIFY2(rec.events.at(0).startsWith(QStringLiteral("error:Scan error: ")), qPrintable(rec.events.at(0)));
    // The system's reason must follow the prefix; its wording is left open.
    QVERIFY(rec.events.at(0).size() > int(strlen("error:Scan error: ")));
    QCOMPARE(rec.events.at(1), QStringLiteral("complete:-1"));
    QCOMPARE(rec.trace().size(), 2);  // start and port lines only: nothing bound, nothing sent
    QVERIFY(device.requests().isEmpty());
}

void DiscoveryScannerTest::default_trace_goes_to_stdout()
{
    // No ScanRecorder here, because it would replace the default trace sink that is being tested.
    DeviceDiscovery d;
    d.target_address = "127.0.0.1";
    d.discovery_port = free_udp_port();
    net::Socket blocker = net::Socket::udp();  // fail the bind so the scan ends at once
    QVERIFY(blocker.bind("", uint16_t(d.discovery_port)));

    // A writable array, since mkstemp() puts the final name in place of the X characters.
    char path[] = "/tmp/discovery_trace_XXXXXX";
    const int file = mkstemp(path);
    QVERIFY(file >= 0);
    // Text buffered so far must go to the real stdout, or it would end up in the file and spoil
    // the exact comparison.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    // Redirecting the descriptor catches the output whichever stream writes it. No check stands
    // between here and the restore, since a failing one would return and leave stdout pointing at
    // the file.
    dup2(file, STDOUT_FILENO);
    d.start();
    // The scan has to be over before stdout is restored. Nothing is flushed here, so lines the
    // sink left in a buffer would miss the file and fail the test.
    d.wait();
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);

    QFile f(QString::fromLatin1(path));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray out = f.readAll();
    f.remove();
    QCOMPARE(out, QByteArray("[DEBUG] Starting device scan...\n[DEBUG] Discovery port: ") +
                      QByteArray::number(d.discovery_port) + "\n");
}

void DiscoveryScannerTest::second_start_while_scanning()
{
    // A scan sends three requests, so entry 1 answers the first scan, the two empty ones keep its
    // other requests silent, and entry 4 answers the first request of the second scan.
    FakeResponder device({{make_response(ResponseSpec())}, {}, {}, {make_response(ResponseSpec())}});
    DeviceDiscovery d;
    aim(d, "127.0.0.1", device.port());
    ScanRecorder rec(d);
    d.start();
    d.start();
    QVERIFY(rec.wait_done());
    QCOMPARE(rec.count_containing(QStringLiteral("Starting device scan")), 1);
    // Had the second start() been queued or run in parallel, there would be six requests and two
    // start lines.
    QCOMPARE(device.requests().size(), 3);
    QCOMPARE(rec.events, (QStringList{"found:LIDAR", "complete:1"}));

    // A later scan starts afresh: the same device is reported again.
    d.start();
    // The counter already stands at 1, so waiting for 1 would return before the new scan has
    // ended.
    QVERIFY(rec.wait_done(2));
    QCOMPARE(rec.events, (QStringList{"found:LIDAR", "complete:1", "found:LIDAR", "complete:1"}));
}

// The overall limit is checked before every receive, so a device that never
// stops sending cannot hold the scan open.
void DiscoveryScannerTest::steady_stream_does_not_keep_scan_alive()
{
    ResponseSpec junk;
    junk.type = 1;
    // Type 1 is refused by the decoder, so the flood yields trace lines to count but never a
    // device.
    FakeResponder device({}, "127.0.0.1", make_response(junk));
    DeviceDiscovery d;
    aim(d, "127.0.0.1", device.port());
    ScanRecorder rec(d);
    d.start();
    QVERIFY(rec.wait_done());
    QCOMPARE(rec.events, QStringList{"complete:0"});
    // With a datagram about every 20 ms no receive runs dry, so it is the overall limit that ends
    // the scan.
    QCOMPARE(rec.count_containing(QStringLiteral("Socket timeout")), 0);
    // Some 25 datagrams fit into 0.5 s; asking for more than 3 leaves room for a slow machine.
    QVERIFY(rec.count_containing(QStringLiteral("Failed to parse device response")) > 3);
}

// The QCoreApplication created here provides the event handling that wait_done() relies on for
// queued signals.
QTEST_GUILESS_MAIN(DiscoveryScannerTest)
#include "discovery_scanner_test.moc"

// A flood of answers with ever new MACs lists the first devices only (256 by
// default; a smaller limit here, as a loopback socket buffer holds only about
// 256 queued answers) and says once that the limit was reached.
void DiscoveryScannerTest::at_most_256_devices_per_scan()
{
    QCOMPARE(DeviceDiscovery().max_devices, 256);
    QList<QByteArray> answers;
    for (int i = 0; i < 20; ++i) {
        ResponseSpec spec;
        spec.mac = QByteArray::fromHex("00606e900000");
        // Only the last MAC byte changes, from 00 to 13 hex. With equal MACs the answers would
        // count as duplicates and never reach the limit.
        spec.mac[5] = char(i);
        answers << make_response(spec);
    }
    // All 20 answers form one script entry, so they arrive in a burst after the first request.
    FakeResponder device({answers});
    DeviceDiscovery d;
    aim(d, "127.0.0.1", device.port());
    d.max_devices = 16;
    QList<int> limits;
    // With this as context the lambda runs in the test's thread, so the list needs no lock.
    connect(&d, &DeviceDiscovery::device_limit_reached, this, [&](int limit) { limits << limit; });
    ScanRecorder rec(d);
    d.start();
    QVERIFY(rec.wait_done());
    // The scan goes on receiving after the limit: all 20 datagrams are traced though only 16
    // become devices.
    QCOMPARE(rec.count_containing(QStringLiteral("Received ")), 20);
    QCOMPARE(rec.devices.size(), 16);
    QCOMPARE(rec.events.last(), QStringLiteral("complete:16"));
    // One entry, although four more new devices, 10 to 13 hex, arrived after the list was full.
    QCOMPARE(limits, QList<int>{16});
    // The 16 kept devices are the earliest ones, 00 to 0F, so later arrivals do not push out
    // earlier ones.
    QVERIFY(rec.devices.last().mac.endsWith(QStringLiteral(":0F")));
}
