// Recording the scan stream to pcap, reading captures back, paced replay,
// export to CSV/PLY/PCD.

#include "core/little_endian.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/pcap_recorder.h"
#include "scan/record/replay_player.h"
#include "scan/record/scan_export.h"
#include "scan/record/scan_recording.h"
#include "scan/scan_codec.h"
#include "support/scan_fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <sys/resource.h>

namespace {

// IPv4 addresses are plain numbers here with the first octet in the top byte: 0x7F000005 reads
// 127, 0, 0, 5.
constexpr uint32_t SRC_IP = 0x7F000005;  // 127.0.0.5
constexpr uint32_t DST_IP = 0x7F000001;
constexpr uint16_t SRC_PORT = 40001;
// Nanoseconds since the epoch, exactly 1700000000 s. Arrivals are this plus whole milliseconds, so
// the read-back times can be compared for equality even if a file stores no more than
// microseconds.
constexpr int64_t T0_NS = 1700000000000000000LL;
constexpr double PI = 3.14159265358979323846;

// A legacy scan stream: `n` scans 30 degrees apart, `gap_ms` apart in time.
QVector<QByteArray> legacy_stream(int n)
{
    QVector<QByteArray> out;
    for (int i = 0; i < n; ++i) {
        QVector<scanfx::RawPoint> pts;
        // Distance and intensity depend on both scan and point, so a swapped or shifted datagram
        // shows up in a byte comparison: scan 3, point 2 has distance 1032 and intensity 5. In
        // long streams both values wrap at their type's width.
        for (int k = 0; k < 12; ++k)
            pts.append({uint16_t(1000 + 10 * i + k), uint8_t(i + k)});
        // The start angle is in hundredths of a degree and wraps after twelve scans: i = 13 gives
        // 39000 % 36000 = 3000, that is 30 degrees. The sequence is the low 16 bits of i, so it
        // repeats after 65536 scans and cannot identify a datagram in a longer stream.
        out.append(scanfx::legacy_scan(uint16_t((i * 3000) % 36000), pts, 0, uint32_t(1000 + i), uint16_t(i)));
    }
    return out;
}

// Records `stream` to `path`, datagram i arriving at T0 + i * gap_ms.
bool record(const QString& path, const QVector<QByteArray>& stream, int gap_ms, uint16_t dst_port = 7000)
{
    // The braces fill the endpoint in order: source address and port, destination address and
    // port, then the arrival time of datagram 0. Tests vary the destination port, because loading
    // filters on it.
    return scanfx::record_stream(path, stream, gap_ms, {SRC_IP, SRC_PORT, DST_IP, dst_port, T0_NS});
}

// A whole exported file, header and rows, as text lines or raw bytes.
struct ParsedCloud {
    QStringList header;
    // The body split into lines and then at spaces or commas, so one parser serves CSV, PLY and
    // PCD. It means something for text formats alone.
    QVector<QStringList> ascii_rows;
    // The same body bytes unsplit, for the binary formats.
    QByteArray binary;
};

// Splits a file at the first line starting with `end_marker`; that line still belongs to the
// header. Both views of the body are filled whatever the format is, and the caller uses the one
// that fits. Without the marker, all complete lines end up in the header and the count checks in
// the caller fail.
ParsedCloud parse_export(const QByteArray& file, const QByteArray& end_marker)
{
    ParsedCloud p;
    int pos = 0;
    for (;;) {
        // The header is walked line by line rather than splitting the whole file, because a binary
        // body may contain newline bytes of its own.
        const int nl = file.indexOf('\n', pos);
        if (nl < 0)
            break;
        const QByteArray line = file.mid(pos, nl - pos);
        pos = nl + 1;
        p.header.append(QString::fromLatin1(line));
        if (line.startsWith(end_marker))
            break;
    }
    // `pos` is now just past the newline of the marker line, which is where the first point
    // starts.
    p.binary = file.mid(pos);
    for (const QByteArray& line : file.mid(pos).split('\n'))
        if (!line.isEmpty())
            p.ascii_rows.append(QString::fromLatin1(line).split(QRegularExpression(QStringLiteral("[ ,]"))));
    return p;
}

}  // namespace

// Qt runs the private slots as tests, and a slot named like a test plus `_data` supplies its rows.
// Most tests build a stream with the helpers above, record it, and compare what the reader, player
// or exporter makes of it with the bytes that went in.
class ScanRecordTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test row; when the check fails, Qt does not run that row.
    void init() { QVERIFY(dir_.isValid()); }

    void headers_are_pinned();
    void recording_reads_back_byte_exact();
    void recording_opens_in_tshark();
    void reader_takes_other_link_types_data();
    void reader_takes_other_link_types();
    void truncated_file_gives_whole_packets_and_says_so();
    void full_queue_drops_are_counted_and_reported();
    void write_error_stops_recording_data();
    void write_error_stops_recording();
    void replay_keeps_recorded_pace_data();
    void replay_keeps_recorded_pace();
    void replay_seek_and_step();
    void replay_fastest_and_loop();
    void replay_plays_while_the_rest_loads();
    void export_revolution_data();
    void export_revolution();
    void export_recording_time_range();
    void export_refuses_unknown_extension();
    void export_write_error_says_why();
    void export_from_capture_file();
    void export_capture_in_batches_matches();
    void number_formatting_matches_to_chars_data();
    void number_formatting_matches_to_chars();

private:
    QString path(const QString& name) const { return dir_.filePath(name); }
    // One directory for the whole run, removed with the test object. Files of earlier tests and
    // rows are still there later, so a test that checks that a file is absent needs a name no
    // other test writes.
    QTemporaryDir dir_;
};

void ScanRecordTest::headers_are_pinned()
{
    const char payload[4] = {1, 2, 3, 4};
    PcapRecorder::Datagram d;
    d.data = payload;
    d.size = 4;
    d.src_ip = 0x0A0A0A64;  // 10.10.10.100
    d.src_port = 7001;
    d.dst_ip = 0x0A0A0A06;  // 10.10.10.6
    d.dst_port = 7000;
    // 42 bytes: Ethernet 14, IPv4 20, UDP 8. The payload is not copied in; it affects the headers
    // through its size alone.
    char h[PcapRecorder::HEADERS_SIZE];
    PcapRecorder::build_headers(h, d, 0x1234);
    // The lengths follow from the 4-byte payload: IPv4 total 20 + 8 + 4 = 32 = 0x0020, UDP 8 + 4 =
    // 12 = 0x000c. The ten header words other than the checksum add up to 0xffe3 after folding,
    // and the complement of that is 0x001c. A changed identification, address or length therefore
    // changes the checksum as well.
    const QByteArray expected = QByteArray::fromHex("02000a0a0a06"  // destination MAC made from 10.10.10.6
                                                    "02000a0a0a64"  // source MAC made from 10.10.10.100
                                                    "0800"
                                                    "4500"
                                                    "0020"
                                                    "1234"
                                                    "4000"
                                                    "4011"
                                                    "001c"
                                                    "0a0a0a64"
                                                    "0a0a0a06"  // IPv4, checksum 0x001c
                                                    "1b59"
                                                    "1b58"
                                                    "000c"
                                                    "0000");  // UDP 7001 -> 7000, length 12, no checksum
    // Compared as hex text so that a failure prints readable digits.
    QCOMPARE(QByteArray(h, sizeof h).toHex(), expected.toHex());
}

void ScanRecordTest::recording_reads_back_byte_exact()
{
    QVector<QByteArray> stream = legacy_stream(20);
    // Mixed sizes and protocols show that the recorder stores bytes without looking into them.
    stream.append(scanfx::unified(1, scanfx::unified_data_body(24, 24)));
    stream.append(QByteArray(3, 'x'));  // what the receiver drops is recorded all the same
    stream.append(QByteArray());        // an empty datagram too
    const QString file = path("stream.pcap");
    QVERIFY(record(file, stream, 20));

    PcapReader r;
    QString error;
    QVERIFY2(r.open(file, &error), qPrintable(error));
    PcapDatagram d;
    for (int i = 0; i < stream.size(); ++i) {
        QCOMPARE(r.next(d), PcapReader::Status::Datagram);
        QCOMPARE(QByteArray(d.data, d.size), stream[i]);
        // Datagram i was recorded i * 20 ms after T0, so number 22, the empty one, must come back
        // at T0 + 440 ms.
        QCOMPARE(d.time_ns, T0_NS + int64_t(i) * 20000000);
        QCOMPARE(d.src_ip, SRC_IP);
        QCOMPARE(d.src_port, SRC_PORT);
        QCOMPARE(d.dst_ip, DST_IP);
        QCOMPARE(d.dst_port, uint16_t(7000));
    }
    // End rather than Error, with an empty message: the file stops exactly at a packet boundary.
    QCOMPARE(r.next(d), PcapReader::Status::End);
    QVERIFY(r.message().isEmpty());

    // Another destination port is filtered out unless asked for.
    const QString other = path("other.pcap");
    QVERIFY(record(other, stream.mid(0, 3), 20, 7005));
    auto rec = ScanRecording::load(other);
    // A capture holding nothing for the wanted port still loads. It is an empty recording that
    // counts what it passed over, not a failure.
    QVERIFY(rec);
    QCOMPARE(rec->size(), 0);
    QCOMPARE(rec->packets_skipped(), uint64_t(3));
    // Naming the port finds the three datagrams, and port 0 switches the filter off.
    QCOMPARE(ScanRecording::load(other, 7005)->size(), 3);
    QCOMPARE(ScanRecording::load(other, 0)->size(), 3);
}

void ScanRecordTest::recording_opens_in_tshark()
{
    // An outside decoder checks what our own reader cannot: if recorder and reader shared a wrong
    // idea of the format, the read-back test would still pass.
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QSKIP("tshark is not installed");
    const QVector<QByteArray> stream = legacy_stream(5);
    const QString file = path("tshark.pcap");
    QVERIFY(record(file, stream, 20));
    QProcess p;
    // The checksum preference has to be switched on here, otherwise tshark may leave the IPv4
    // checksum unverified and the status field would not say good. Fields are printed one packet
    // per line, separated by tabs, in the order of the -e options.
    p.start(tshark, {"-r", file, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e",
                     "udp.srcport", "-e", "udp.dstport", "-e", "ip.checksum.status", "-e", "udp.payload"});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), stream.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList f = lines[i].split('\t');
        QCOMPARE(f.size(), 6);
        QCOMPARE(f[0], QStringLiteral("127.0.0.5"));
        QCOMPARE(f[1], QStringLiteral("127.0.0.1"));
        QCOMPARE(f[2], QString::number(SRC_PORT));
        QCOMPARE(f[3], QStringLiteral("7000"));
        QCOMPARE(f[4], QStringLiteral("1"));  // checksum good
        // The payload bytes may be printed with colons between them, so the colons are dropped
        // before comparing with plain hex.
        QCOMPARE(QString(f[5]).remove(':'), QString::fromLatin1(stream[i].toHex()));
    }
}

void ScanRecordTest::reader_takes_other_link_types_data()
{
    QTest::addColumn<int>("dlt");
    QTest::addColumn<QByteArray>("link_header");
    QTest::addColumn<bool>("taken");
    // The number is the capture file's link type and the bytes are the header in front of the IPv4
    // packet. fromHex skips the spaces, which merely group the fields. Here two MAC addresses are
    // followed by type 0800, IPv4.
    QTest::newRow("ethernet") << 1 << QByteArray::fromHex("02000000000102000000000208 00") << true;
    // A VLAN tag, 8100 plus the tag value 0005, pushes the real type four bytes further back. The
    // reader has to step over it to find the IPv4 header.
    QTest::newRow("ethernet vlan") << 1 << QByteArray::fromHex("020000000001020000000002 8100 0005 0800") << true;
    // The packet behind this header is valid IPv4 all the same. It must be refused because the
    // link header says IPv6, so the type field decides and not the bytes that follow.
    QTest::newRow("ethernet ipv6 type") << 1 << QByteArray::fromHex("020000000001020000000002 86dd") << false;
    // Cooked captures put the protocol in different places: in the last two bytes of this 16-byte
    // header, but in the first two of the 20-byte header in the next row.
    QTest::newRow("linux sll") << 113 << QByteArray::fromHex("0000 0304 0006 000000000000 0000 0800") << true;
    QTest::newRow("linux sll2") << 276 << QByteArray::fromHex("0800 0000 00000001 0304 00 06 000000000000 0000")
                                << true;
    // No link header at all: the frame starts with the IPv4 header.
    QTest::newRow("raw ipv4") << 12 << QByteArray() << true;
    // Four bytes holding the address family, 2 for IPv4, in little-endian order.
    QTest::newRow("bsd loopback") << 0 << QByteArray::fromHex("02000000") << true;
}

void ScanRecordTest::reader_takes_other_link_types()
{
    QFETCH(int, dlt);
    QFETCH(QByteArray, link_header);
    QFETCH(bool, taken);
    const QByteArray payload = legacy_stream(1).first();
    PcapRecorder::Datagram d;
    d.data = payload.constData();
    d.size = payload.size();
    d.src_ip = SRC_IP;
    d.dst_ip = DST_IP;
    d.src_port = SRC_PORT;
    d.dst_port = 7000;
    char h[PcapRecorder::HEADERS_SIZE];
    PcapRecorder::build_headers(h, d, 1);
    // The recorder's headers supply a valid IPv4 and UDP part. Their first 14 bytes, the Ethernet
    // header, are replaced by the link header of this row.
    const QByteArray frame = link_header + QByteArray(h + 14, PcapRecorder::HEADERS_SIZE - 14) + payload;
    PcapDatagram out;
    QCOMPARE(PcapReader::parse_frame(dlt, reinterpret_cast<const unsigned char*>(frame.constData()),
                                     uint32_t(frame.size()), out),
             taken);
    // On success the result points at the UDP payload with its exact size, so none of the link,
    // IPv4 or UDP headers may leak into it.
    if (taken) {
        QCOMPARE(QByteArray(out.data, out.size), payload);
        QCOMPARE(out.dst_port, uint16_t(7000));
    }
    // A fragment, and a datagram the capture cut short, are never taken.
    QByteArray fragment = frame;
    // Byte 6 of the IPv4 header holds the flags. The recorder writes 0x40 there, don't fragment;
    // 0x20 marks a packet with more pieces to follow, whose UDP payload would be incomplete.
    fragment[link_header.size() + 6] = char(0x20);  // more fragments
    QVERIFY(!PcapReader::parse_frame(dlt, reinterpret_cast<const unsigned char*>(fragment.constData()),
                                     uint32_t(fragment.size()), out));
    // With one byte missing, the length in the IPv4 header is larger than what is left of the
    // frame.
    QVERIFY(!PcapReader::parse_frame(dlt, reinterpret_cast<const unsigned char*>(frame.constData()),
                                     uint32_t(frame.size() - 1), out));
}

void ScanRecordTest::truncated_file_gives_whole_packets_and_says_so()
{
    const QVector<QByteArray> stream = legacy_stream(10);
    const QString file = path("cut.pcap");
    QVERIFY(record(file, stream, 20));
    QFile f(file);
    // 7 bytes are less than one 60-byte payload, so the tenth packet alone is damaged and its
    // record header stays intact.
    QVERIFY(f.resize(f.size() - 7));  // the last packet loses its tail

    PcapReader r;
    QVERIFY(r.open(file));
    PcapDatagram d;
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(r.next(d), PcapReader::Status::Datagram);
        QCOMPARE(QByteArray(d.data, d.size), stream[i]);
    }
    // The cut is reported as an error, not as a normal end, so a caller can tell a damaged file
    // from a short one. The message names the file without its directory and counts the whole
    // packets before the cut.
    QCOMPARE(r.next(d), PcapReader::Status::Error);
    QVERIFY(r.truncated());
    QVERIFY2(r.message().startsWith(QStringLiteral("cut.pcap: truncated after packet 9")), qPrintable(r.message()));

    // The player plays what is whole and tells why the rest is missing.
    ReplayPlayer player;
    QVERIFY(player.load(file));
    // load() returns while the file may still be being read, so size() and the notice are looked
    // at after the wait.
    player.recording()->wait();
    QCOMPARE(player.recording()->size(), 9);
    QVERIFY(player.notice().contains(QStringLiteral("truncated after packet 9")));
    int got = 0;
    // Connected before play(), so no batch is missed. The lambda writes to a local, which is fine
    // because the batches arrive while this function runs the event loop.
    connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) { got += b.count; });
    player.set_fastest(true);
    player.play();
    // Playback is driven by the event loop. QTRY_COMPARE keeps that loop running until the state
    // changes or its time is up; a plain QCOMPARE would look before anything was played.
    QTRY_COMPARE(player.state(), ReplayPlayer::State::Finished);
    QCOMPARE(got, 9);
}

void ScanRecordTest::full_queue_drops_are_counted_and_reported()
{
    PcapRecorder r;
    QSignalSpy dropped(&r, &PcapRecorder::datagrams_dropped);
    const QString file = path("drops.pcap");
    // The limit is in bytes and has to be set before the batch is added. It lies far below the
    // 6000 payload bytes that follow, so an overflow is certain unless the queue is emptied during
    // the call.
    r.set_queue_limit(1000);  // room for about ten 60-byte datagrams
    QVERIFY(r.start(file));
    const QVector<QByteArray> stream = legacy_stream(100);
    QVector<PcapRecorder::Datagram> batch;
    for (const QByteArray& s : stream) {
        // A Datagram merely points at its bytes. `stream` owns them and stays unchanged until
        // after stop().
        PcapRecorder::Datagram d;
        d.data = s.constData();
        d.size = s.size();
        d.dst_port = 7000;
        batch.append(d);
    }
    // The result is the number of datagrams accepted. The test pins bounds and not ten exactly,
    // since the number depends on how the limit counts a datagram and on how much is written out
    // meanwhile.
    const int taken = r.add_batch(batch.constData(), batch.size());
    QVERIFY(taken > 0 && taken < 100);
    // stop() has to come before the counters are compared: after it, everything that was accepted
    // is in the file. Written and dropped then add up to the 100 offered.
    r.stop();
    QCOMPARE(r.packets_dropped(), uint64_t(100 - taken));
    QCOMPARE(r.packets_written(), uint64_t(taken));
    QVERIFY(!dropped.isEmpty());
    // The last signal carries the running total, not the size of the latest loss.
    QCOMPARE(dropped.last().at(0).toULongLong(), quint64(100 - taken));
    // The datagrams that were taken are the first ones, in order.
    auto rec = ScanRecording::load(file);
    QCOMPARE(rec->size(), taken);
    for (int i = 0; i < taken; ++i)
        QCOMPARE(QByteArray(rec->data(i), rec->size_of(i)), stream[i]);
}

void ScanRecordTest::write_error_stops_recording_data()
{
    QTest::addColumn<bool>("device_full");
    QTest::newRow("/dev/full is no file to record to") << true;
    QTest::newRow("file size limit reached mid-recording") << false;
}

void ScanRecordTest::write_error_stops_recording()
{
    QFETCH(bool, device_full);
    PcapRecorder r;
    QSignalSpy errors(&r, &PcapRecorder::error_occurred);
    if (device_full) {
        QString error;
        // Refused by start() itself, before any data is written, with the reason in the out
        // parameter. This row needs no file size limit and ends here.
        QVERIFY(!r.start(QStringLiteral("/dev/full"), &error));
        QVERIFY2(error.contains(QStringLiteral("it is not a regular file")), qPrintable(error));
        QVERIFY(!r.is_recording());
        return;
    }
    // A file size limit makes writes past it fail (EFBIG) like a full disk.
    const QString file = path("limited.pcap");
    rlimit old;
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    // Going past the limit raises SIGXFSZ, whose default action ends the process. It has to be
    // ignored before the limit is lowered; the write then fails with an error code that the
    // recorder can report.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // Only the soft limit is changed. The hard limit stays, so the old value can be put back
    // without special rights.
    lim.rlim_cur = 5000;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &lim) == 0);
    // The limit and the signal handler belong to the whole process. A destructor puts them back on
    // every way out from here, including the early return of a failing check, so later tests can
    // write large files again.
    struct Restore {
        rlimit old;
        void (*handler)(int);
        ~Restore()
        {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, handler);
        }
    } restore{old, old_handler};

    QVERIFY(r.start(file));
    // 118 bytes are 16 for the pcap record header, 42 for the network headers and 60 for the
    // payload. With the 24-byte file header, 42 packets take 24 + 42 * 118 = 4980 bytes, and a
    // 43rd would need 5098, past the limit of 5000.
    const QVector<QByteArray> stream = legacy_stream(100);  // 118 bytes a packet: about 42 fit
    for (int i = 0; i < stream.size() && r.is_recording(); ++i) {
        PcapRecorder::Datagram d;
        d.data = stream[i].constData();
        d.size = stream[i].size();
        d.dst_port = 7000;
        d.arrival_ns = T0_NS + i * 1000000LL;
        r.add(d);
        // After every tenth datagram the loop waits until the ones added so far are written or
        // counted as dropped. The limit is then met in the middle of the recording and not while
        // stop() empties a long queue. A recorder that has already stopped ends the wait too.
        if (i % 10 == 9)
            QTRY_VERIFY(r.packets_written() + r.packets_dropped() >= uint64_t(i + 1) || !r.is_recording());
    }
    QTRY_VERIFY(!r.is_recording());
    // One failure gives one signal, however many datagrams were still waiting.
    QTRY_COMPARE(errors.size(), 1);
    const QString text = errors.first().at(0).toString();
    QVERIFY2(text.startsWith(QStringLiteral("Recording stopped: writing ")) &&
                 text.contains(QStringLiteral("File too large")),
             qPrintable(text));
    r.stop();
    // Stopping after the error must neither clear nor replace the message.
    QCOMPARE(r.error_text(), text);
    const uint64_t kept = r.packets_written();
    QVERIFY(kept > 0 && kept < 100);
    // The counter and the real file size agree, so a packet that was partly written when the limit
    // was hit is not left in the file. The next check ties both to whole packets: 24 bytes of file
    // header plus 118 for each.
    QCOMPARE(QFileInfo(file).size(), qint64(r.bytes_written()));
    QCOMPARE(r.bytes_written(), uint64_t(24 + kept * 118));

    // Every packet before the error reads back; the file ends on a whole one.
    PcapReader reader;
    QVERIFY(reader.open(file));
    PcapDatagram d;
    for (uint64_t i = 0; i < kept; ++i) {
        QCOMPARE(reader.next(d), PcapReader::Status::Datagram);
        QCOMPARE(QByteArray(d.data, d.size), stream[int(i)]);
    }
    // A leftover partial packet would give Error here, as in the truncation test.
    QCOMPARE(reader.next(d), PcapReader::Status::End);
}

void ScanRecordTest::replay_keeps_recorded_pace_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("as recorded") << 1.0;
    QTest::newRow("twice as fast") << 2.0;
}

void ScanRecordTest::replay_keeps_recorded_pace()
{
    QFETCH(double, speed);
    const QString file = path("paced.pcap");
    QVERIFY(record(file, legacy_stream(20), 20));
    ReplayPlayer player;
    QVERIFY(player.load(file));
    player.recording()->wait();
    // Speed divides the recorded gaps: at 2.0, datagram 10 is due after 100 ms instead of 200.
    player.set_speed(speed);
    QVector<qint64> at;  // when each datagram was handed over, ms after play()
    QVector<uint16_t> sequences;
    QElapsedTimer clock;
    connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) {
        // One batch can hold several datagrams when more than one is due, so times and sequences
        // are noted per datagram.
        for (int i = 0; i < b.count; ++i) {
            at.append(clock.elapsed());
            uint32_t count = 0;
            DecodedDatagram out;
            // Decoding gives the sequence number, which shows that the right payload came at this
            // moment. A failing check inside the lambda leaves the lambda only; the missing entry
            // is caught by the size check below.
            QCOMPARE(decode_datagram(b.data(i), b.size(i), count, out), DatagramKind::Scan);
            sequences.append(out.frame.sequence);
        }
    });
    // The clock starts before play(), so the measured times cannot come out shorter than the real
    // delays.
    clock.start();
    player.play();
    QCOMPARE(player.state(), ReplayPlayer::State::Playing);
    QTRY_COMPARE_WITH_TIMEOUT(player.state(), ReplayPlayer::State::Finished, 5000);
    QCOMPARE(at.size(), 20);
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(sequences[i], uint16_t(i));
        // The first datagram is due at once and the last at 19 * 20 = 380 ms, or 190 ms at double
        // speed. The 1 ms of slack on the early side covers elapsed() giving whole milliseconds.
        const double expected = i * 20.0 / speed;
        // Never early; late by no more than a loaded machine's stall (a
        // player run at the wrong speed ends 190 ms or more off).
        QVERIFY2(at[i] >= expected - 1 && at[i] <= expected + 150,
                 qPrintable(QStringLiteral("datagram %1 at %2 ms, expected %3").arg(i).arg(at[i]).arg(expected)));
    }
}

void ScanRecordTest::replay_seek_and_step()
{
    const QString file = path("seek.pcap");
    QVERIFY(record(file, legacy_stream(20), 20));
    ReplayPlayer player;
    QVERIFY(player.load(file));
    player.recording()->wait();
    // A loaded recording waits at the start; nothing plays until play() is called.
    QCOMPARE(player.state(), ReplayPlayer::State::Paused);
    // The time from the first datagram to the last: 20 datagrams have 19 gaps of 20 ms.
    QCOMPARE(player.duration_s(), 0.38);
    QVector<int> got;
    // `first` is the index of the batch's first datagram in the recording, so the exact datagrams
    // handed over can be listed.
    connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) {
        for (int i = 0; i < b.count; ++i)
            got.append(b.first + i);
    });

    struct Row {
        double seek_s;
        int position;
    };
    // Between two datagrams a seek lands on the later one; past the end, at the end.
    for (const Row& row : {Row{0.1, 5}, Row{0.105, 6}, Row{0.0, 0}, Row{-3, 0}, Row{0.38, 19}, Row{99, 20}}) {
        player.seek(row.seek_s);
        QCOMPARE(player.position(), row.position);
    }
    player.seek(0.1);
    // A step hands over its datagram before it returns, so `got` can be checked without running
    // the event loop. It also moves the position on by one.
    QVERIFY(player.step());
    QVERIFY(player.step());
    QCOMPARE(got, (QVector<int>{5, 6}));
    QCOMPARE(player.position(), 7);
    QCOMPARE(player.state(), ReplayPlayer::State::Paused);

    // Stepping while playing pauses first.
    player.seek(0.3);
    player.play();
    // No event loop runs between play() and step(), so number 15, at 0.3 s, has not been handed
    // over yet and the step gives exactly that one.
    QVERIFY(player.step());
    QCOMPARE(player.state(), ReplayPlayer::State::Paused);
    QCOMPARE(got.last(), 15);

    // At the end a step gives nothing.
    player.seek(99);
    QVERIFY(!player.step());

    // A seek while playing goes on from there at the recorded pace.
    got.clear();
    player.seek(0.3);
    player.play();
    // The remaining five arrive once each: the earlier step to 15 leaves nothing behind that would
    // repeat or skip a datagram after the new seek.
    QTRY_COMPARE(player.state(), ReplayPlayer::State::Finished);
    QCOMPARE(got, (QVector<int>{15, 16, 17, 18, 19}));
}

void ScanRecordTest::replay_fastest_and_loop()
{
    const QString file = path("loop.pcap");
    QVERIFY(record(file, legacy_stream(3000), 20));  // a minute's worth
    ReplayPlayer player;
    QVERIFY(player.load(file));
    player.recording()->wait();
    player.set_fastest(true);
    int got = 0;
    int restarts = 0;
    int biggest = 0;
    connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) {
        got += b.count;
        restarts += b.restarted ? 1 : 0;
        biggest = std::max(biggest, b.count);
    });
    player.set_loop(true);
    player.play();
    // Two full passes are 6000 datagrams, so 7000 lies in the third and the player has gone back
    // to the start at least twice. At the recorded pace a single pass would take about 60 s, far
    // longer than the 10 s allowed.
    QTRY_VERIFY_WITH_TIMEOUT(got >= 7000, 10000);
    player.pause();
    QCOMPARE(player.state(), ReplayPlayer::State::Paused);
    QVERIFY(restarts >= 2);
    // Batches are capped even at full speed, so control returns to the event loop between them and
    // pause() can take effect.
    QVERIFY(biggest <= ReplayPlayer::FASTEST_BATCH);
    const int at_pause = got;
    // Waiting runs the event loop, so a batch still scheduled after pause() would be delivered
    // here and change the count.
    QTest::qWait(20);  // nothing arrives while paused
    QCOMPARE(got, at_pause);
}

// Played at once, as fast as possible, a recording still being read hands
// over every datagram once and in order, and finishes only at the file's end.
void ScanRecordTest::replay_plays_while_the_rest_loads()
{
    const QString file = path("long.pcap");
    // A long file, so that playback can catch up with the loading. The 16-bit sequences repeat at
    // this length, which is why order is checked through the batch indices.
    const int n = 200000;
    QVERIFY(record(file, legacy_stream(n), 1));
    ReplayPlayer player;
    // Created before load(), so the signal cannot slip past while the file is being read.
    QSignalSpy loaded(&player, &ReplayPlayer::load_finished);
    QVERIFY(player.load(file));
    // No wait() here, unlike in the other replay tests: play starts on whatever has been read so
    // far.
    player.set_fastest(true);
    int next = 0;
    bool in_order = true;
    bool finished_while_loading = false;
    connect(&player, &ReplayPlayer::batch_ready, [&](const ReplayBatch& b) {
        // The next batch must start right where the previous one ended. That catches gaps, repeats
        // and a changed order in one comparison, and a single mismatch keeps the flag false.
        in_order = in_order && b.first == next;
        next = b.first + b.count;
    });
    // Sampled inside the signal, since by the time the test looks the loading would be over in any
    // case.
    connect(&player, &ReplayPlayer::finished, [&] { finished_while_loading = player.recording()->loading(); });
    player.play();
    QTRY_COMPARE_WITH_TIMEOUT(player.state(), ReplayPlayer::State::Finished, 20000);
    QVERIFY(!finished_while_loading);
    QVERIFY(in_order);
    QCOMPARE(next, n);
    QCOMPARE(player.recording()->size(), n);
    QVERIFY(player.recording()->complete());
    // The loading is reported once; the signal may still need a turn of the event loop to arrive.
    QTRY_COMPARE(loaded.count(), 1);

    // Closed while it still loads: the reading stops and nothing is left behind.
    QVERIFY(player.load(file));
    player.set_recording(nullptr);
    QCOMPARE(player.state(), ReplayPlayer::State::Empty);
}

void ScanRecordTest::export_revolution_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("binary");
    QTest::newRow("csv") << "rev.csv" << false;
    QTest::newRow("ply ascii") << "rev.ply" << false;
    QTest::newRow("ply binary") << "rev.ply" << true;
    // Upper case on purpose: the extension selects the format whatever its case. A name used by an
    // earlier row, such as rev.ply, is simply written anew.
    QTest::newRow("pcd ascii") << "rev.PCD" << false;
    QTest::newRow("pcd binary") << "rev.pcd" << true;
}

void ScanRecordTest::export_revolution()
{
    QFETCH(QString, name);
    QFETCH(bool, binary);
    // Two scans: one legacy frame through the decoder, one hand-made frame
    // with points on the axes (and one with no return).
    QVector<ScanFrame> frames(2);
    uint32_t counter = 0;
    DecodedDatagram out;
    // The legacy frame gives twelve points even with an empty point list; they make up the first
    // 12 of the 16 expected.
    QCOMPARE(decode_datagram(scanfx::legacy_scan(35900, {}, 0, 1000, 41), counter, out), DatagramKind::Scan);
    frames[0] = out.frame;
    // The largest 16-bit sequence shows up a field that is written as signed or cut short.
    frames[1].frame_timestamp = 123456;
    frames[1].sequence = 65535;
    frames[1].points = {
        {0.0, 1000, 10, 0, false}, {90.0, 2500, 255, 0, false}, {180.0, 500, 0, 0, false}, {270.0, 0, 7, 0, false}};
    struct Expect {
        double angle;
        int distance, intensity;
        double x, y;
        uint32_t ts;
        uint16_t seq;
    };
    // The expected positions are worked out here from angle and distance, not taken from the
    // exporter: x is distance times cosine, y distance times sine, in metres. A point at 90
    // degrees and 2500 mm gives (0, 2.5).
    QVector<Expect> expect;
    for (const ScanFrame& f : frames)
        for (const ScanPoint& p : f.points)
            expect.append({p.angle, p.distance, p.intensity, p.distance / 1000.0 * std::cos(p.angle * PI / 180),
                           p.distance / 1000.0 * std::sin(p.angle * PI / 180), f.frame_timestamp, f.sequence});
    QCOMPARE(expect.size(), 16);
    // The scan starts at 359.00 degrees and its points are 2.5 degrees apart, so point 11 is at
    // 359 + 27.5. The exporter must not fold that back to 26.5.
    QCOMPARE(expect[11].angle, 386.5);  // legacy angles stay as decoded

    const QString file = path(name);
    const ExportResult r = export_frames(file, frames, binary);
    QVERIFY2(r.ok, qPrintable(r.error));
    // The point without a return, distance 0, is exported too and lies at the origin.
    QCOMPARE(r.points, uint64_t(16));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();

    // Fields in the order each format writes them; x, y to the micrometre.
    struct Row {
        double x, y, angle;
        int distance, intensity;
        qint64 ts;
        int seq;
    };
    QVector<Row> rows;
    const bool csv = name.endsWith(QLatin1String(".csv"));
    const bool ply = name.endsWith(QLatin1String(".ply"));
    // The CSV header is a single line and serves as its own end marker. PLY closes its header with
    // end_header and PCD with the DATA line.
    const ParsedCloud p = parse_export(bytes, csv   ? QByteArray("angle_deg")
                                              : ply ? QByteArray("end_header")
                                                    : QByteArray("DATA"));
    if (csv) {
        QCOMPARE(p.header, QStringList{QString::fromLatin1(SCAN_CSV_HEADER)});
        QCOMPARE(p.header.first(),
                 QStringLiteral("angle_deg,distance_mm,intensity,x_m,y_m,frame_timestamp_ms,sequence"));
        // CSV has the measured values first and the position after them, and no z column, so the
        // columns are put into the order of Row.
        for (const QStringList& c : p.ascii_rows)
            rows.append({c[3].toDouble(), c[4].toDouble(), c[0].toDouble(), c[1].toInt(), c[2].toInt(),
                         c[5].toLongLong(), c[6].toInt()});
    } else {
        QVERIFY(p.header.contains(ply ? QStringLiteral("element vertex 16") : QStringLiteral("POINTS 16")));
        QVERIFY(p.header.contains(
            ply ? (binary ? QStringLiteral("format binary_little_endian 1.0") : QStringLiteral("format ascii 1.0"))
                : (binary ? QStringLiteral("DATA binary") : QStringLiteral("DATA ascii"))));
        if (!ply)
            QVERIFY(
                p.header.contains(QStringLiteral("FIELDS x y z angle distance intensity frame_timestamp sequence")));
        if (binary) {
            // A binary point is packed without padding: four floats make 16 bytes, then 2 for
            // distance, 1 for intensity, 4 for the timestamp and 2 for the sequence.
            QCOMPARE(p.binary.size(), 16 * 25);
            for (int i = 0; i < 16; ++i) {
                const char* b = p.binary.constData() + i * 25;
                float x, y, z, a;
                uint16_t dist, seq;
                uint8_t inten;
                uint32_t ts;
                // Copied with memcpy because most fields are not aligned: the timestamp starts at
                // byte 19 of the point. The bytes are taken in the host's order, so this reading
                // expects a little-endian machine.
                memcpy(&x, b, 4), memcpy(&y, b + 4, 4), memcpy(&z, b + 8, 4), memcpy(&a, b + 12, 4);
                memcpy(&dist, b + 16, 2), memcpy(&inten, b + 18, 1), memcpy(&ts, b + 19, 4), memcpy(&seq, b + 23, 2);
                QCOMPARE(z, 0.0f);
                rows.append({x, y, a, dist, inten, ts, seq});
            }
        } else {
            for (const QStringList& c : p.ascii_rows) {
                QCOMPARE(c.size(), 8);
                // A scan is flat, so z is written as a bare 0.
                QCOMPARE(c[2], QStringLiteral("0"));
                rows.append({c[0].toDouble(), c[1].toDouble(), c[3].toDouble(), c[4].toInt(), c[5].toInt(),
                             c[6].toLongLong(), c[7].toInt()});
            }
        }
    }
    QCOMPARE(rows.size(), 16);
    for (int i = 0; i < 16; ++i) {
        const Expect& e = expect[i];
        // Text carries six decimals and binary a 32-bit float, so the positions match to about a
        // micrometre, not exactly.
        QVERIFY2(
            std::abs(rows[i].x - e.x) < 2e-6 && std::abs(rows[i].y - e.y) < 2e-6,
            qPrintable(
                QStringLiteral("point %1: %2,%3 vs %4,%5").arg(i).arg(rows[i].x).arg(rows[i].y).arg(e.x).arg(e.y)));
        QVERIFY(std::abs(rows[i].angle - e.angle) < 1e-4);
        QCOMPARE(rows[i].distance, e.distance);
        QCOMPARE(rows[i].intensity, e.intensity);
        QCOMPARE(rows[i].ts, qint64(e.ts));
        QCOMPARE(rows[i].seq, int(e.seq));
    }
    // The points on the axes land where the scan view draws them.
    QVERIFY(std::abs(rows[12].x - 1.0) < 1e-9 && std::abs(rows[13].y - 2.5) < 1e-6 &&
            std::abs(rows[14].x + 0.5) < 1e-6);
}

void ScanRecordTest::export_recording_time_range()
{
    QVector<QByteArray> stream = legacy_stream(10);
    // Inserted at index 3, so the scans from number 3 on move back by one datagram: scan 3 is
    // datagram 4, at 0.08 s.
    stream.insert(3, scanfx::legacy(2, QByteArray::fromHex("0102")));  // a status frame: no points
    const QString file = path("range.pcap");
    QVERIFY(record(file, stream, 20));
    auto rec = ScanRecording::load(file);
    QVERIFY(rec && rec->size() == 11);
    // 0.04 .. 0.10 s: datagrams 2..5, of which 3 is the status frame.
    const QString csv = path("range.csv");
    // Both ends of the range are included: 0.04 s is datagram 2 and 0.10 s is datagram 5. Three of
    // the four are scans, with twelve points each.
    const ExportResult r = export_recording(csv, *rec, 0.04, 0.10);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.frames, uint64_t(3));
    QCOMPARE(r.points, uint64_t(36));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 1 + 36 + 1);     // header, rows, the empty rest after the last newline
    QVERIFY(lines[1].endsWith(",4660,2"));  // scan 2: its frame time field 0x1234, sequence 2
    QVERIFY(lines[36].endsWith(",4"));
    // An empty range is refused; a range past the end writes a file without points.
    QVERIFY(!export_recording(path("none.ply"), *rec, 0.2, 0.1).ok);
    // The recording ends at 0.20 s. A late range is a valid question with no points as its answer,
    // so it succeeds, while a reversed range is a mistake and fails.
    const ExportResult empty = export_recording(path("late.ply"), *rec, 50, 60, true);
    QVERIFY(empty.ok);
    QCOMPARE(empty.points, uint64_t(0));
}

void ScanRecordTest::export_refuses_unknown_extension()
{
    // The extension alone settles this: it is refused even with no frames to write, and before a
    // file is created.
    const ExportResult r = export_frames(path("points.txt"), {});
    QVERIFY(!r.ok);
    QVERIFY(r.error.contains(QStringLiteral("unknown file type")));
    QVERIFY(!QFile::exists(path("points.txt")));
    // A directory that does not exist: a readable failure, no file.
    const ExportResult r2 = export_frames(path("missing/points.csv"), {});
    QVERIFY(!r2.ok);
    QVERIFY(r2.error.startsWith(QStringLiteral("Export to ")));
}

// A write that fails part-way (here past a file size limit, as on a full
// disk) gives the system's reason, not "Unknown error", and leaves no file.
void ScanRecordTest::export_write_error_says_why()
{
    QVector<ScanFrame> frames(200);
    // 100 points spread over a full turn in each of 200 frames make 20000 rows, at roughly 40
    // bytes a row.
    for (ScanFrame& f : frames)
        for (int i = 0; i < 100; ++i)
            f.points.append({i * 3.6, uint16_t(1000 + i), 50, 0, false});
    const QString out = path("limited.csv");
    rlimit old;
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    // The signal is ignored first and the limit lowered second; the other way round, an early
    // write past the limit could end the process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = 64 * 1024;  // the export needs about 800 KB
    QVERIFY(setrlimit(RLIMIT_FSIZE, &lim) == 0);
    const ExportResult r = export_frames(out, frames);
    // Both settings are restored before the results are checked, because a failing check returns
    // from the function and would leave the low limit in force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    QVERIFY(!r.ok);
    QVERIFY2(r.error.contains(QStringLiteral("File too large")), qPrintable(r.error));
    QVERIFY(!QFile::exists(out));
}

// lidarctl's export reads the capture as it writes: the same bytes as an
// export of the loaded recording, for a whole file and for one cut short.
void ScanRecordTest::export_from_capture_file()
{
    // Fifteen datagrams in the end, at 0 to 0.28 s: ten legacy scans with a status frame among
    // them, then four unified scans from 0.22 s on.
    QVector<QByteArray> stream = legacy_stream(10);
    stream.insert(3, scanfx::legacy(2, QByteArray::fromHex("0102")));  // a status frame: no points
    for (int i = 0; i < 4; ++i)
        stream.append(scanfx::unified(1, scanfx::unified_data_body(24, 24), 1, uint16_t(20 + i)));
    const QString file = path("capture.pcap");
    QVERIFY(record(file, stream, 20));
    auto rec = ScanRecording::load(file);
    QVERIFY(rec && rec->complete());

    // A file that cannot be opened reads as empty, and two missing files would compare equal. The
    // `ok` flags are therefore checked before the bytes.
    auto bytes = [](const QString& name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    struct Range {
        double from, to;
    };
    int n = 0;
    for (const char* ext : {"csv", "ply", "pcd"}) {
        for (bool binary : {false, true}) {
            // The ranges cover the whole file, the stretch around the status frame, the first two
            // unified scans at 0.22 and 0.24 s, and a time past the end, where a file without
            // points must match as well.
            for (const Range range : {Range{0, 1e9}, Range{0.04, 0.10}, Range{0.21, 0.25}, Range{50, 60}}) {
                // `n` is counted up here and reused for the second name, so the two files of a
                // pair share a number.
                const QString mem = path(QStringLiteral("mem%1.%2").arg(++n).arg(QLatin1String(ext)));
                const QString cap = path(QStringLiteral("cap%1.%2").arg(n).arg(QLatin1String(ext)));
                const ExportResult a = export_recording(mem, *rec, range.from, range.to, binary);
                const ExportResult b = export_capture(cap, file, 7000, range.from, range.to, binary);
                const QString row =
                    QStringLiteral("%1 binary=%2 %3..%4").arg(cap).arg(binary).arg(range.from).arg(range.to);
                QVERIFY2(a.ok && b.ok, qPrintable(row + a.error + b.error));
                QVERIFY2(a.points == b.points && a.frames == b.frames, qPrintable(row));
                // Counts the datagrams read from the capture, not those inside the range: 15 even
                // when nothing is exported.
                QCOMPARE(b.datagrams, uint64_t(stream.size()));
                QVERIFY2(bytes(mem) == bytes(cap), qPrintable(row));
            }
        }
    }

    const QString cut = path("capture-cut.pcap");
    QVERIFY(QFile::copy(file, cut));
    QFile f(cut);
    QVERIFY(f.resize(f.size() - 7));
    // Cut in its last packet: exported up to the last whole packet, the same
    // points as the window plays from it, and it says where it was cut.
    auto cut_rec = ScanRecording::load(cut);
    // A cut file still loads. complete() is what tells it from a whole one.
    QVERIFY(cut_rec && !cut_rec->complete());
    for (const char* ext : {"csv", "ply"}) {
        const QString mem = path(QStringLiteral("cut-mem.%1").arg(QLatin1String(ext)));
        const QString cap = path(QStringLiteral("cut-cap.%1").arg(QLatin1String(ext)));
        const ExportResult a = export_recording(mem, *cut_rec, 0, 1e9);
        const ExportResult r = export_capture(cap, cut, 7000, 0, 1e9);
        QVERIFY2(a.ok && r.ok, qPrintable(a.error + r.error));
        // A cut does not fail the export: the file is written, and the cut goes into `notice` and
        // not into `error`.
        QVERIFY2(r.notice.contains(QStringLiteral("truncated after packet 14")), qPrintable(r.notice));
        QCOMPARE(r.datagrams, uint64_t(stream.size() - 1));
        QVERIFY(r.points > 0 && r.points == a.points);
        QCOMPARE(bytes(cap), bytes(mem));
    }
    // Nothing to the port in it: refused with what was skipped, no file.
    {
        const ExportResult r = export_capture(path("other.csv"), file, 7001, 0, 1e9);
        // `no_scans` lets a caller tell a capture with nothing for this port from a file that
        // could not be read or written.
        QVERIFY(!r.ok && r.no_scans);
        // %1 stands twice in the text and both are replaced: 15 packets read, 15 skipped for their
        // port.
        QVERIFY2(r.error.contains(QStringLiteral("holds no UDP datagrams to port 7001 (%1 packets read; skipped: %1 to "
                                                 "other ports, 0 not whole IPv4 UDP datagrams")
                                      .arg(stream.size())),
                 qPrintable(r.error));
        QVERIFY(!QFile::exists(path("other.csv")));
    }
    // A missing capture is named in the error, and no output is left for it.
    const ExportResult missing = export_capture(path("none.csv"), path("none.pcap"), 7000, 0, 1);
    QVERIFY(!missing.ok && missing.error.contains(QStringLiteral("none.pcap")));
    QVERIFY(!QFile::exists(path("none.csv")));
}

// A unified scan of `n` points at random angles and distances; `ties`
// counts the positions whose sixth decimal is a near tie (those the text
// formats round the slow way).
static QByteArray random_unified_scan(std::mt19937& rng, int n, uint16_t sequence, int* ties)
{
    QByteArray b;
    put_u16(b, 3600);
    put_u16(b, 0);
    put_u16(b, 36000);
    // The point count is a single byte, so `n` must stay at 255 or below; the callers use 0 to 24.
    put_u8(b, uint8_t(n));
    put_u8(b, 0);
    for (int i = 0; i < n; ++i) {
        // Angle in hundredths of a degree and distance in millimetres. Each draw is a statement of
        // its own, which keeps the order of random numbers, and so the stream, the same for a
        // given seed.
        const uint16_t angle = uint16_t(rng() % 36000);
        const uint16_t distance = uint16_t(rng() % 65536);
        put_u16(b, angle);
        put_u16(b, distance);
        put_u8(b, uint8_t(rng()));
        put_u8(b, uint8_t(rng()));
        const double a = (angle / 100.0) * (PI / 180.0);
        for (const double v : {distance / 1000.0 * std::cos(a), distance / 1000.0 * std::sin(a)}) {
            // The position in micrometres, the last digit the text formats keep. A fraction within
            // 0.001 of one half is a near tie: 1234567.5004 counts, 1234567.52 does not. About one
            // position in 500 qualifies.
            const double t = std::fabs(v) * 1e6;
            *ties += std::fabs(t - std::floor(t) - 0.5) <= 1e-3;
        }
    }
    return scanfx::unified(1, b, 1, sequence, uint32_t(sequence) * 8);
}

// The export of a capture, read once while a second thread decodes and
// writes in batches (the point-cloud header last), gives the very bytes of
// the single-threaded export of the loaded recording: over many batches,
// with scans of every size split across them, status frames between, and
// near ties in the positions. The second recording holds just over 10 000
// points in fewer bytes than 100 000, so the header it was written for has
// a digit fewer than the one it gets.
void ScanRecordTest::export_capture_in_batches_matches()
{
    // A fixed seed, so a failure comes back with the same data on the next run.
    std::mt19937 rng(7);
    int ties = 0;
    QVector<QByteArray> mixed;
    for (int i = 0; i < 12000; ++i) {
        const uint16_t seq = uint16_t(i);
        // Of five datagrams in a row one is a status frame, two are legacy scans and two are
        // unified scans. The status frames alternate between the protocols: i = 3 is legacy, i = 8
        // unified.
        if (i % 5 == 3) {
            mixed.append(i % 2 ? scanfx::legacy(2, QByteArray::fromHex("0102"), uint32_t(i), seq)
                               : scanfx::unified(2, scanfx::unified_status_body(), 1, seq));
        } else if (i % 5 < 2) {
            QVector<scanfx::RawPoint> pts;
            for (int k = 0; k < 12; ++k)
                pts.append({uint16_t(rng() % 65536), uint8_t(rng())});
            mixed.append(scanfx::legacy_scan(uint16_t(rng() % 36000), pts, 0, uint32_t(i), seq));
        } else {
            // 0 to 24 points, so scans without a point are in the mix and batch ends fall at
            // varying places within a scan.
            mixed.append(random_unified_scan(rng, int(rng() % 25), seq, &ties));
        }
    }
    // Makes sure the data really reaches the slow rounding; without enough near ties the byte
    // comparison would say little about it.
    QVERIFY2(ties > 20, qPrintable(QString::number(ties)));
    QVector<QByteArray> just_over;
    // 420 scans of 24 points are 10080 points.
    for (int i = 0; i < 420; ++i)
        just_over.append(random_unified_scan(rng, 24, uint16_t(i), &ties));

    auto bytes = [](const QString& name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    struct Case {
        const QVector<QByteArray>* stream;
        // Datagrams are 1 ms apart, so 2.5 s starts at number 2500 and 9.75 s leaves out the tail
        // of the 12000. The shorter recording ends at 0.419 s and is exported whole.
        QVector<double> from;  // to 9.75 s
    };
    int n = 0;
    for (const Case& c : {Case{&mixed, {0.0, 2.5}}, Case{&just_over, {0.0}}}) {
        const QVector<QByteArray>* stream = c.stream;
        const QString file = path(QStringLiteral("batches%1.pcap").arg(++n));
        QVERIFY(record(file, *stream, 1));
        auto rec = ScanRecording::load(file);
        QVERIFY(rec && rec->complete());
        for (const char* ext : {"csv", "ply", "pcd"}) {
            for (bool binary : {false, true}) {
                for (const double from : c.from) {
                    const QString mem = path(QStringLiteral("bmem%1.%2").arg(++n).arg(QLatin1String(ext)));
                    const QString cap = path(QStringLiteral("bcap%1.%2").arg(n).arg(QLatin1String(ext)));
                    const ExportResult a = export_recording(mem, *rec, from, 9.75, binary);
                    const ExportResult b = export_capture(cap, file, 7000, from, 9.75, binary);
                    const QString row = QStringLiteral("%1 binary=%2 from %3").arg(cap).arg(binary).arg(from);
                    QVERIFY2(a.ok && b.ok, qPrintable(row + a.error + b.error));
                    // The check for more than zero points keeps two empty exports from passing as
                    // a match.
                    QVERIFY2(a.points == b.points && a.frames == b.frames && a.points > 0, qPrintable(row));
                    QVERIFY2(bytes(mem) == bytes(cap), qPrintable(row));
                    // Removed after each comparison, so the shared directory does not fill up with
                    // large exports.
                    QFile::remove(mem);
                    QFile::remove(cap);
                }
            }
        }
    }
}

void ScanRecordTest::number_formatting_matches_to_chars_data()
{
    QTest::addColumn<double>("v");
    QTest::addColumn<int>("decimals");
    QTest::newRow("zero") << 0.0 << 6;
    // The sign is kept in front of zero, and likewise for a negative value that rounds to zero, as
    // in the next row.
    QTest::newRow("negative zero") << -0.0 << 6;
    QTest::newRow("tiny negative") << -1e-9 << 6;
    // 0.125 has an exact binary form and so is a true tie at two decimals. It goes to the even
    // digit, 0.12, and 0.375 in the next row to 0.38.
    QTest::newRow("exact tie down") << 0.125 << 2;
    QTest::newRow("exact tie up") << 0.375 << 2;
    QTest::newRow("tie, negative") << -2.5 << 0;
    QTest::newRow("near a tie") << 1.0000005 << 6;
    // Rounding carries through all the nines and adds a digit in front: 10.000000.
    QTest::newRow("carry into the integer") << 9.9999996 << 6;
    QTest::newRow("legacy angle") << 68285 / 100.0 << 2;
    // In units of the sixth decimal this is 1099511627775, which is 2^40 - 1.
    QTest::newRow("just under 2^40 units") << 1099511.627775 << 6;
    // Over 300 digits in front of the point, far beyond what a 64-bit integer holds.
    QTest::newRow("far out") << 1e300 << 6;
    QTest::newRow("nan") << std::nan("") << 2;
    QTest::newRow("infinity") << -HUGE_VAL << 2;
    QTest::newRow("no decimals") << 65535.49 << 0;
}

void ScanRecordTest::number_formatting_matches_to_chars()
{
    QFETCH(double, v);
    QFETCH(int, decimals);
    // Room for the longest row: 1e300 takes 301 digits, the point and six decimals, plus the
    // closing zero.
    char want[512], got[512];
    // std::to_chars is the yardstick, and the two texts must match character for character. The
    // result stays in `got`, so a failing check can print it.
    auto check = [&](double x, int d) {
        // to_chars does not end its text with a zero, so the wanted string is built from the start
        // and the returned end. format_fixed returns its end as well, and the test puts the zero
        // there.
        const auto w = std::to_chars(want, want + sizeof want, x, std::chars_format::fixed, d);
        char* end = format_fixed(got, x, d);
        *end = 0;
        return std::string(want, w.ptr) == std::string(got);
    };
    QVERIFY2(check(v, decimals), got);
    // Around the row's value, and positions and angles as an export meets them.
    std::mt19937_64 rng(uint64_t(std::abs(v) * 1000) + uint64_t(decimals));
    std::uniform_real_distribution<double> near(-1e-6, 1e-6);
    std::uniform_real_distribution<double> metres(-70, 70);
    for (int i = 0; i < 20000; ++i) {
        // The offset grows with the value: up to a millionth around 0, but about 0.07 around
        // 65535. Offsets around nan or infinity would give nothing new, so those rows skip this
        // step.
        if (std::isfinite(v))
            QVERIFY2(check(v + near(rng) * (1 + std::abs(v)), decimals), got);
        // Up to 70 m either way at six decimals, like x and y. Ten times that, up to 700 at two
        // decimals, covers angles beyond a full turn such as 682.85.
        const double m = metres(rng);
        QVERIFY2(check(m, 6) && check(m * 10, 2), got);
    }
    // Every number of digits, at both of its ends.
    std::vector<uint64_t> whole{0, 65535, 4294967295u, ~uint64_t(0)};
    // Around each power of ten the number of digits changes: for p = 100 the values are 99, 100
    // and 101.
    for (uint64_t p = 10; p <= 10000000000000000000ULL; p *= 10) {
        whole.insert(whole.end(), {p - 1, p, p + 1});
        // The largest power of ten in 64 bits is 10^19. Multiplying it again would wrap to a
        // smaller number that still meets the loop condition, so the loop has to be left here,
        // after the last power has been added.
        if (p > ~uint64_t(0) / 10)
            break;
    }
    for (const uint64_t u : whole) {
        const auto w = std::to_chars(want, want + sizeof want, u);
        *format_uint(got, u) = 0;
        QCOMPARE(std::string(got), std::string(want, w.ptr));
    }
}

// Sets up an application without a GUI, so the tests run without a display. The replay tests need
// its event loop.
QTEST_GUILESS_MAIN(ScanRecordTest)
#include "scan_record_test.moc"
