// Datagram decoding of both scan-stream formats, the Data Stream texts and
// the sequence arithmetic.

#include "scan/scan_codec.h"
#include "support/scan_fixtures.h"

#include <QtTest>

using namespace scanfx;

// Feeds byte arrays to decode_datagram and checks the kind it returns, the frame, status or error
// it fills in, and the frame counter it advances through a reference. Other tests pass decoded or
// hand-made records on to format_scan_details and format_status_update, look up vendor names, or
// run sequence numbers through SequenceTracker. Table rows are built largely with the scanfx
// helpers, while the literal tests spell out the bytes and so fix the wire layout independently of
// those helpers. The tests share no state: each has its own counter, output or tracker. Declaring
// DatagramKind as a metatype is what lets a table column hold it.
Q_DECLARE_METATYPE(DatagramKind)

class ScanCodecTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the _data slot of the same name: the table is filled first, then
    // the test runs once per row. A renamed pair must keep the matching suffix, or QFETCH finds no
    // data.
    void datagram_rules_data();
    void datagram_rules();
    void legacy_literal_frame();
    void unified_literal_frames();
    void legacy_point_angles_data();
    void legacy_point_angles();
    void legacy_status_raw_data_data();
    void legacy_status_raw_data();
    void vendor_names_data();
    void vendor_names();
    void details_text_golden();
    void details_text_unified_without_points();
    void status_texts_data();
    void status_texts();
    void sequence_losses_data();
    void sequence_losses();
};

// Rows come in two groups, legacy then unified, and each group cuts or alters one valid datagram
// so that a row differs from a good one in a single respect. The expected point count matters for
// scans only.
void ScanCodecTest::datagram_rules_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<DatagramKind>("kind");
    QTest::addColumn<int>("points");
    QTest::addColumn<QString>("text");  // error line, or vendor name of a unified record

    const QByteArray scan = legacy_scan(0);
    // The cut-off rows below count on this size: 14 header bytes, 4 for speed and start angle, 12
    // points of 3 bytes, then 6 for end angle, frame time and checksum.
    QCOMPARE(scan.size(), 60);
    const auto I = DatagramKind::Ignored, S = DatagramKind::Scan, T = DatagramKind::Status, E = DatagramKind::Error;

    // One byte short of the legacy header, so the datagram is dropped without an error.
    QTest::newRow("13 bytes") << scan.left(13) << I << 0 << QString();
    QTest::newRow("empty") << QByteArray() << I << 0 << QString();
    QByteArray foreign = scan;
    // QByteArray detaches on this write, so scan itself keeps its valid marker for the rows that
    // follow.
    foreign[0] = 0x12;
    QTest::newRow("unknown marker") << foreign << I << 0 << QString();
    // mid(14) drops the old header and legacy() puts a new one before the same body, so only the
    // command number can cause the datagram to be ignored.
    QTest::newRow("legacy cmd 3") << legacy(3, scan.mid(14)) << I << 0 << QString();
    QTest::newRow("legacy cmd 0") << legacy(0, scan.mid(14)) << I << 0 << QString();
    // The length rule has two steps: below 58 bytes a scan is ignored, while 58 and 59 bytes pass
    // that test and then fail on reading the two checksum bytes at offset 58. From 60 bytes on it
    // decodes.
    QTest::newRow("legacy scan 57") << scan.left(57) << I << 0 << QString();
    QTest::newRow("legacy scan 58") << scan.left(58) << E << 0
                                    << "Parse LiDAR frame error: cannot read u16 at offset 58: only 58 bytes";
    QTest::newRow("legacy scan 59") << scan.left(59) << E << 0
                                    << "Parse LiDAR frame error: cannot read u16 at offset 58: only 59 bytes";
    QTest::newRow("legacy scan 60") << scan << S << 12 << QString();
    // Bytes after the checksum are tolerated and add no points.
    QTest::newRow("legacy scan 64") << scan + QByteArray(4, '\x7f') << S << 12 << QString();
    // A legacy status needs no body: the 14 header bytes alone are enough.
    QTest::newRow("legacy status 14") << legacy(2, {}) << T << 0 << QString();

    const QByteArray data24 = unified(1, unified_data_body(24, 24));
    // 16 header bytes, 8 bytes of fixed scan fields and 24 points of 6 bytes make 168.
    QCOMPARE(data24.size(), 168);
    // 14 and 15 bytes would hold a legacy header but not the 16 bytes of a unified one.
    QTest::newRow("unified 14 bytes") << data24.left(14) << I << 0 << QString();
    QTest::newRow("unified 15 bytes") << data24.left(15) << I << 0 << QString();
    QTest::newRow("unified header only") << data24.left(16) << I << 0 << QString();
    // 23 bytes are the header and 7 of the 8 fixed scan bytes, so the body is one byte too short
    // to be a scan.
    QTest::newRow("unified body 7") << data24.left(23) << I << 0 << QString();
    QTest::newRow("unified 24 points") << data24 << S << 24 << "LDRobot";
    // The number of points decoded is the smallest of three limits: the count field, 24, and the
    // whole points that fit in the datagram. Here the limit of 24 cuts a count of 30.
    QTest::newRow("unified count 30") << unified(1, unified_data_body(30, 30)) << S << 24 << "LDRobot";
    // The 5 padding bytes are one short of a 6-byte point, so the remainder yields no fourth point
    // although the count asks for five.
    QTest::newRow("unified count 5, room for 3")
        << unified(1, unified_data_body(5, 3) + QByteArray(5, '\0')) << S << 3 << "LDRobot";
    QTest::newRow("unified count 2 of 4 present") << unified(1, unified_data_body(2, 4)) << S << 2 << "LDRobot";
    // A scan without points is still a scan, so it advances the frame counter as well.
    QTest::newRow("unified count 0") << unified(1, unified_data_body(0, 0)) << S << 0 << "LDRobot";
    // The status body is 20 bytes: one less and the record is ignored, while more, as in the
    // 24-byte row, changes nothing.
    QTest::newRow("unified status 19") << unified(2, unified_status_body().left(19)) << I << 0 << QString();
    QTest::newRow("unified status 20") << unified(2, unified_status_body()) << T << 0 << "LDRobot";
    QTest::newRow("unified status 24") << unified(2, unified_status_body() + "abcd") << T << 0 << "LDRobot";
    // These bodies are long enough to decode, so it is the record type alone that gets them
    // ignored.
    QTest::newRow("unified config") << unified(3, unified_status_body()) << I << 0 << QString();
    QTest::newRow("unified info") << unified(4, unified_status_body()) << I << 0 << QString();
    QTest::newRow("unified type 9") << unified(9, unified_data_body(1, 1)) << I << 0 << QString();
    QTest::newRow("vendor 7") << unified(1, unified_data_body(0, 0), 7) << S << 0 << "Vendor_0x07";
    // An id without a name of its own is shown as two upper-case hex digits: 171 is 10 * 16 + 11,
    // hence AB.
    QTest::newRow("vendor 171") << unified(1, unified_data_body(0, 0), 171) << S << 0 << "Vendor_0xAB";
    QTest::newRow("vendor 255") << unified(2, unified_status_body(), 255) << T << 0 << "Custom";
}

// One table over the dispatcher the receive loop uses: what each datagram
// yields, and that only scans advance the frame counter.
void ScanCodecTest::datagram_rules()
{
    QFETCH(QByteArray, datagram);
    QFETCH(DatagramKind, kind);
    QFETCH(int, points);
    QFETCH(QString, text);

    // Starting at a number other than 0 tells a frame that took its number from the counter apart
    // from one left at a default of 0.
    uint32_t counter = 41;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(datagram, counter, out), kind);
    QCOMPARE(counter, kind == DatagramKind::Scan ? 42u : 41u);
    switch (kind) {
    case DatagramKind::Scan:
        // The frame gets the counter's value from before the increment: 41 goes into the frame and
        // 42 is left for the next one.
        QCOMPARE(out.frame.frame_count, 41u);
        QCOMPARE(out.frame.points.size(), points);
        QCOMPARE(out.frame.vendor_name, text);
        // An empty vendor name in the row stands for a legacy scan, so a row for a unified scan
        // must name its vendor or this expects the wrong protocol.
        QCOMPARE(out.frame.protocol, text.isEmpty() ? QString() : QStringLiteral("unified"));
        break;
    case DatagramKind::Status: QCOMPARE(out.status.vendor_name, text); break;
    case DatagramKind::Error: QCOMPARE(out.error, text); break;
    case DatagramKind::Ignored: break;
    }

    // The receiver's way: points appended to a block shared by several scans.
    // The same points land there, and a datagram that is no scan (a scan
    // failing half-way among them) leaves the block as it was.
    QVector<ScanPoint> block(1);
    // The marker value in the one existing point shows whether decoding overwrote or cleared what
    // earlier scans had put in the block.
    block[0].distance = 4321;
    DecodedDatagram shared;
    // The decoder gets only a pointer, so the block has to outlive the decode call.
    shared.shared_points = &block;
    QCOMPARE(decode_datagram(datagram, counter, shared), kind);
    QVERIFY(shared.frame.points.isEmpty());
    // The 58-byte scan is the hard case: its 12 points lie before the checksum that cannot be
    // read, so points already appended must be taken off again.
    QCOMPARE(block.size(), 1 + (kind == DatagramKind::Scan ? points : 0));
    QCOMPARE(block[0].distance, uint16_t(4321));
    // The kind is tested in the loop condition because only a scan row has points to compare;
    // block[0] is the marker, so point i is at 1 + i.
    for (int i = 0; kind == DatagramKind::Scan && i < points; ++i) {
        QCOMPARE(block[1 + i].angle, out.frame.points[i].angle);
        QCOMPARE(block[1 + i].distance, out.frame.points[i].distance);
        QCOMPARE(block[1 + i].intensity, out.frame.points[i].intensity);
        QCOMPARE(block[1 + i].quality, out.frame.points[i].quality);
    }
}

void ScanCodecTest::legacy_literal_frame()
{
    // Multi-byte fields are little-endian: 78563412 reads as 0x12345678, and the length 2e00 is
    // 46, the bytes after the 14-byte header. A point is a two-byte distance and an intensity, so
    // d204c8 is 0x04d2 = 1234 mm with intensity 200.
    const QByteArray d = QByteArray::fromHex("55aa55aa"
                                             "01"
                                             "01"
                                             "2e00"
                                             "78563412"
                                             "0300"  // header: ts 0x12345678, seq 3
                                             "100e"
                                             "c201"  // speed 3600, start 450
                                             "d204c8"
                                             "0000ff"
                                             "401f00"
                                             "411f01"
                                             "010002"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "0000"
                                             "00"
                                             "1000"  // end angle 0.16 (plays no part)
                                             "3412"
                                             "efbe");  // frame time, checksum
    QCOMPARE(d.size(), 60);
    uint32_t counter = 0;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(d, counter, out), DatagramKind::Scan);
    const ScanFrame& f = out.frame;
    QCOMPARE(f.timestamp, 0x12345678u);
    QCOMPARE(f.sequence, uint16_t(3));
    QCOMPARE(f.speed, uint16_t(3600));
    // Angles travel in hundredths of a degree: c201 is 0x01c2 = 450, hence 4.5.
    QCOMPARE(f.start_angle, 4.5);
    QCOMPARE(f.end_angle, 0.16);
    // Only two bytes on the wire here, unlike the four-byte timestamp in the header.
    QCOMPARE(f.frame_timestamp, 0x1234u);
    QCOMPARE(f.checksum, uint16_t(0xBEEF));
    QCOMPARE(f.frame_count, 0u);
    // An empty protocol is how a legacy frame is told from a unified one; vendor fields have no
    // source in this format.
    QCOMPARE(f.protocol, QString());
    QCOMPARE(f.vendor_name, QString());
    QCOMPARE(f.points.size(), 12);
    QCOMPARE(f.points[0].distance, uint16_t(1234));
    QCOMPARE(f.points[0].intensity, uint8_t(200));
    // A distance of 0 is kept as a point, with its intensity, so the frame still has 12 points and
    // each keeps its place in the angle sequence.
    QCOMPARE(f.points[1].distance, uint16_t(0));
    QCOMPARE(f.points[1].intensity, uint8_t(255));
    // 8000 and 8001 both come through unchanged, which shows that the decoder does not cut
    // distances off at 8000.
    QCOMPARE(f.points[2].distance, uint16_t(8000));
    QCOMPARE(f.points[3].distance, uint16_t(8001));
    QCOMPARE(f.points[4].distance, uint16_t(1));
    QCOMPARE(f.points[4].intensity, uint8_t(2));
    // Legacy points have no quality byte, and the flag keeps that distinct from a measured quality
    // of 0.
    QVERIFY(!f.points[0].has_quality);
}

void ScanCodecTest::unified_literal_frames()
{
    // The 16-byte header puts vendor and record type in single bytes ahead of sequence, length and
    // timestamp. Each 6-byte point holds angle, distance, intensity and quality, so 6400 d204 c8
    // 63 is 1.00 degrees, 1234 mm, 200 and 99.
    const QByteArray data = QByteArray::fromHex("4152494c"
                                                "02"
                                                "03"
                                                "01"
                                                "00"
                                                "0500"
                                                "1c00"
                                                "e8030000"  // YDLidar, data, seq 5, ts 1000
                                                "2c01"
                                                "6400"
                                                "c800"
                                                "02"
                                                "00"  // speed 300, 1.00..2.00, 2 points
                                                "6400"
                                                "d204"
                                                "c8"
                                                "63"  // 1.00 deg, 1234 mm, 200, q 99
                                                "6801"
                                                "0000"
                                                "00"
                                                "00");  // 3.60 deg, 0 mm
    uint32_t counter = 0;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(data, counter, out), DatagramKind::Scan);
    const ScanFrame& f = out.frame;
    QCOMPARE(f.timestamp, 1000u);
    // The unified record has one timestamp, in its header, and it fills both fields of the frame.
    QCOMPARE(f.frame_timestamp, 1000u);
    QCOMPARE(f.sequence, uint16_t(5));
    QCOMPARE(f.speed, uint16_t(300));
    QCOMPARE(f.start_angle, 1.0);
    QCOMPARE(f.end_angle, 2.0);
    // No checksum is read from a unified scan, so the field stays 0.
    QCOMPARE(f.checksum, uint16_t(0));
    QCOMPARE(f.vendor_id, uint8_t(3));
    QCOMPARE(f.vendor_name, QStringLiteral("YDLidar"));
    QCOMPARE(f.protocol, QStringLiteral("unified"));
    QCOMPARE(f.points.size(), 2);
    QCOMPARE(f.points[0].angle, 1.0);
    QCOMPARE(f.points[0].distance, uint16_t(1234));
    QCOMPARE(f.points[0].intensity, uint8_t(200));
    QCOMPARE(f.points[0].quality, uint8_t(99));
    QVERIFY(f.points[0].has_quality);
    // Unified points carry their own angles. 3.6 lies beyond the end angle of 2.0, so a value
    // interpolated between start and end could not give it.
    QCOMPARE(f.points[1].angle, 3.6);

    // The body is two single bytes, three 16-bit values and three 32-bit ones, 20 bytes in all,
    // which is also the length 1400 in the header.
    const QByteArray status = QByteArray::fromHex("4152494c"
                                                  "02"
                                                  "ff"
                                                  "02"
                                                  "00"
                                                  "0600"
                                                  "1400"
                                                  "d0070000"  // Custom, status, seq 6, ts 2000
                                                  "01"
                                                  "03"
                                                  "100e"
                                                  "fd00"
                                                  "e02e"
                                                  "80510100"
                                                  "40420f00"
                                                  "00366e01");
    // The output and the counter are reused from the scan above: a status must decode into a
    // record that has already held a scan, and must leave the counter at 1.
    QCOMPARE(decode_datagram(status, counter, out), DatagramKind::Status);
    QCOMPARE(counter, 1u);
    const StatusReport& s = out.status;
    QCOMPARE(s.timestamp, 2000u);
    QCOMPARE(s.sequence, uint16_t(6));
    QCOMPARE(s.device_status, uint8_t(1));
    QCOMPARE(s.error_code, uint8_t(3));
    QCOMPARE(s.motor_speed, uint16_t(3600));
    // Temperature is sent in tenths of a degree: fd00 is 253, hence 25.3.
    QCOMPARE(s.temperature, 25.3);
    QCOMPARE(s.voltage, uint16_t(12000));
    QCOMPARE(s.uptime, 86400u);
    QCOMPARE(s.total_scans, 1000000u);
    QCOMPARE(s.total_points, 24000000u);
    QCOMPARE(s.vendor_name, QStringLiteral("Custom"));
    QCOMPARE(s.protocol, QStringLiteral("unified"));
    // Raw hex data is filled for legacy statuses only; here the body has been decoded into fields.
    QCOMPARE(s.raw_data, QString());
}

void ScanCodecTest::legacy_point_angles_data()
{
    QTest::addColumn<int>("start_raw");
    QTest::addColumn<int>("end_raw");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    QTest::newRow("450") << 450 << 3200 << 4.5 << 32.0;
    // Same start as the row above with a different end angle and the same result, so the spacing
    // cannot be derived from the end angle.
    QTest::newRow("450, end angle ignored") << 450 << 0 << 4.5 << 32.0;
    // 359 + 27.5 gives 386.5, not 26.5: angles run on past 360 within a frame, and code that needs
    // a position on the circle has to wrap them itself.
    QTest::newRow("359.00, not wrapped") << 35900 << 100 << 359.0 << 386.5;
    QTest::newRow("0") << 0 << 0 << 0.0 << 27.5;
}

void ScanCodecTest::legacy_point_angles()
{
    QFETCH(int, start_raw);
    QFETCH(int, end_raw);
    QFETCH(double, first);
    QFETCH(double, last);
    uint32_t counter = 0;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(legacy_scan(uint16_t(start_raw), {}, uint16_t(end_raw)), counter, out),
             DatagramKind::Scan);
    // QCOMPARE on doubles allows a tiny relative difference, so this does not depend on the exact
    // rounding of the interpolation.
    for (int i = 0; i < 12; ++i)
        QCOMPARE(out.frame.points[i].angle, first + 2.5 * i);
    QCOMPARE(out.frame.points[11].angle, last);
    // interpolate_angle takes the raw start in hundredths, the point index and the number of
    // points, and returns degrees: 450, 11 and 12 give 32.0.
    QCOMPARE(interpolate_angle(start_raw, 11, 12), last);
}

void ScanCodecTest::legacy_status_raw_data_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("raw");
    QTest::newRow("empty") << QByteArray() << QString();
    // Each byte becomes two lower-case hex digits without separators, and leading zeros are kept.
    QTest::newRow("01 02 0a ff") << QByteArray::fromHex("01020aff") << "01020aff";
}

void ScanCodecTest::legacy_status_raw_data()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, raw);
    uint32_t counter = 0;
    DecodedDatagram out;
    // 77 and 8 go into the header as timestamp and sequence, so they must not turn up in the raw
    // data, which starts after the header.
    QCOMPARE(decode_datagram(legacy(2, body, 77, 8), counter, out), DatagramKind::Status);
    QCOMPARE(out.status.raw_data, raw);
    QCOMPARE(out.status.timestamp, 77u);
    QCOMPARE(out.status.sequence, uint16_t(8));
    QCOMPARE(out.status.protocol, QString());
}

void ScanCodecTest::vendor_names_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "Unknown";
    QTest::newRow("1") << 1 << "LDRobot";
    QTest::newRow("2") << 2 << "RPLidar";
    QTest::newRow("3") << 3 << "YDLidar";
    QTest::newRow("4") << 4 << "Hokuyo";
    QTest::newRow("5") << 5 << "SICK";
    // 6 is the first id past the named ones; the leading zero shows that the hex number is padded
    // to two digits.
    QTest::newRow("6") << 6 << "Vendor_0x06";
    QTest::newRow("7") << 7 << "Vendor_0x07";
    QTest::newRow("171") << 171 << "Vendor_0xAB";
    QTest::newRow("255") << 255 << "Custom";
}

void ScanCodecTest::vendor_names()
{
    QFETCH(int, id);
    QFETCH(QString, name);
    QCOMPARE(LidarVendor::get_name(id), name);
}

void ScanCodecTest::details_text_golden()
{
    // Filled by hand rather than decoded, so a failure here points to the formatter alone. The
    // large values test the column widths.
    ScanFrame f;
    f.frame_count = 17;
    f.timestamp = 123456;
    f.sequence = 65535;
    // The frequency is the speed divided by a full circle: 3650 / 360 is about 10.14, printed as
    // 10.1 Hz.
    f.speed = 3650;
    f.start_angle = 4.5;
    f.end_angle = 386.5;
    f.frame_timestamp = 4660;
    f.checksum = 0xBEEF;
    ScanPoint a;
    a.angle = 4.5;
    a.distance = 1234;
    a.intensity = 200;
    ScanPoint b;
    b.angle = 386.5;
    b.distance = 65535;
    b.intensity = 5;
    f.points = {a, b};
    // Columns are padded to fixed widths: 2 for the index, 6 for the angle, 5 for the distance and
    // 3 for the intensity. The angle of 386.50 is printed as stored, not wrapped. fromUtf8 relies
    // on the compiler encoding the degree sign in these literals as UTF-8.
    const QString expected = QString::fromUtf8("=== Frame #17 ===\n"
                                               "Timestamp: 123456 ms\n"
                                               "Sequence: 65535\n"
                                               "Speed: 3650 deg/s (10.1 Hz)\n"
                                               "Start Angle: 4.50\u00b0\n"
                                               "End Angle: 386.50\u00b0\n"
                                               "Frame Timestamp: 4660 ms\n"
                                               "Checksum: 0xBEEF\n"
                                               "\n"
                                               "Points (2):\n"
                                               "  [ 0] Angle:   4.50\u00b0 Distance:  1234 mm Intensity: 200\n"
                                               "  [ 1] Angle: 386.50\u00b0 Distance: 65535 mm Intensity:   5\n"
                                               "\n"
                                               "========================================\n"
                                               "\n");
    QCOMPARE(format_scan_details(f), expected);
}

void ScanCodecTest::details_text_unified_without_points()
{
    uint32_t counter = 3;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(unified(1, unified_data_body(0, 0, 0)), counter, out), DatagramKind::Scan);
    const QString text = format_scan_details(out.frame);
    // Frame number 3 is the counter's value before decoding, and a speed of 0 gives 0.0 Hz.
    // Timestamp and sequence are the defaults of the unified() helper, so changing those breaks
    // this text.
    QVERIFY(text.startsWith(QStringLiteral("=== Frame #3 ===\nTimestamp: 5000 ms\nSequence: 9\n"
                                           "Speed: 0 deg/s (0.0 Hz)\n")));
    // With no points the heading and the closing line of 40 signs are still written, so every
    // frame in the log ends the same way.
    QVERIFY(text.endsWith(QStringLiteral("Frame Timestamp: 5000 ms\nChecksum: 0x0000\n\nPoints (0):\n\n") +
                          QString(40, QLatin1Char('=')) + QStringLiteral("\n\n")));
    // The decoder does set a vendor name for this frame; the details text leaves it out.
    QVERIFY(!text.contains(QStringLiteral("Vendor")));
}

void ScanCodecTest::status_texts_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("text");
    // The legacy form prints the body as one hex line, and no unit follows the timestamp.
    QTest::newRow("legacy") << legacy(2, QByteArray::fromHex("01020aff"), 77, 8)
                            << "=== Status Update ===\nTimestamp: 77\nSequence: 8\nData: 01020aff\n";
    // The unified form names the protocol in its heading and lists the fields one by one. 253
    // appears as 25.3, and vendor 7 shows the fallback name.
    QTest::newRow("unified") << unified(2, unified_status_body(253), 7, 9, 5000)
                             << QString::fromUtf8("=== Status Update (unified) ===\nTimestamp: 5000\nSequence: 9\n"
                                                  "Status: 1\nError: 3\nMotor Speed: 3600 deg/s\n"
                                                  "Temperature: 25.3 \u00b0C\nVoltage: 12000\nUptime: 86400\n"
                                                  "Total Scans: 1000000\nTotal Points: 24000000\n"
                                                  "Vendor: Vendor_0x07\n");
}

void ScanCodecTest::status_texts()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, text);
    uint32_t counter = 0;
    DecodedDatagram out;
    QCOMPARE(decode_datagram(datagram, counter, out), DatagramKind::Status);
    QCOMPARE(format_status_update(out.status), text);
}

// Frames lost, counted from the sequence numbers of consecutive frames.
void ScanCodecTest::sequence_losses_data()
{
    QTest::addColumn<QVector<int>>("sequences");
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("restarts");
    QTest::newRow("none") << QVector<int>{7, 8, 9, 10} << 0 << 0;
    // From 8 to 12 the numbers 9, 10 and 11 are missing: the loss is the step minus one.
    QTest::newRow("one gap of 3") << QVector<int>{7, 8, 12, 13} << 3 << 0;
    QTest::newRow("16-bit wrap") << QVector<int>{65534, 65535, 0, 1} << 0 << 0;
    // Steps are taken modulo 65536: from 65534 to 2 is a step of 4, with 65535, 0 and 1 missing.
    QTest::newRow("gap across the wrap") << QVector<int>{65534, 2} << 3 << 0;
    QTest::newRow("device restart to 0") << QVector<int>{40000, 40001, 0, 1, 2} << 0 << 1;
    // Going from 6 back to 0 is a step of 65530 in 16-bit arithmetic. Counted as a gap it would
    // report tens of thousands of lost frames, so it is a restart with no loss.
    QTest::newRow("restart to 0 soon after a start") << QVector<int>{5, 6, 0, 1} << 0 << 1;
    // A step of 0 is neither a loss nor a restart; without this case, step minus one would go
    // below zero.
    QTest::newRow("repeated number") << QVector<int>{3, 3, 4} << 0 << 0;
    // The limit lies between these two rows: a step of 1001 means 1000 lost frames, a step of 1002
    // counts as one restart and adds nothing to the losses.
    QTest::newRow("largest gap still a loss") << QVector<int>{100, 100 + 1001} << 1000 << 0;
    QTest::newRow("longer jump is a restart") << QVector<int>{100, 100 + 1002} << 0 << 1;
    QTest::newRow("single frame") << QVector<int>{9} << 0 << 0;
}

void ScanCodecTest::sequence_losses()
{
    QFETCH(QVector<int>, sequences);
    QFETCH(int, lost);
    QFETCH(int, restarts);
    SequenceTracker t;
    for (int seq : sequences)
        t.add(uint16_t(seq));
    QCOMPARE(t.lost, uint64_t(lost));
    QCOMPARE(t.restarts, uint64_t(restarts));
    t.reset();
    // The number is 5 past the last one, which would count as 4 lost frames if reset() kept the
    // previous sequence number.
    t.add(uint16_t(sequences.last() + 5));  // a new start begins without a previous number
    QCOMPARE(t.lost, uint64_t(0));
}

// This main creates no application object, so tests added here cannot rely on an event loop. The
// moc include has to stay because the class with Q_OBJECT is defined in this source file.
QTEST_APPLESS_MAIN(ScanCodecTest)
#include "scan_codec_test.moc"
