// Discovery request and response layout, and the texts built from a device.

#include "discovery/discovery_codec.h"
#include "discovery_fixtures.h"

#include <QtTest>

// Checks the discovery codec without a socket: byte arrays go into parse_discovery_response and
// the returned device is compared field by field. The layout is pinned once with literal bytes;
// the other parsing tests get their input from make_response and change just the parts a row is
// about. A test with a matching _data slot runs once per row of that table. The picker test hands
// the parsed device on to the text builders, so it covers decoding and formatting together.
class DiscoveryCodecTest : public QObject {
    Q_OBJECT
private slots:
    void request_bytes();
    void full_response_literal();
    void length_and_header_rules_data();
    void length_and_header_rules();
    void text_fields_data();
    void text_fields();
    void trace_formats();
    void picker_texts_data();
    void picker_texts();
};

void DiscoveryCodecTest::request_bytes()
{
    // Four marker bytes, then 01, the type byte 01 for a request, 01 and 00: eight bytes, as long
    // as the header of a response.
    QCOMPARE(build_discovery_request(), QByteArray::fromHex("5241444c01010100"));
    QCOMPARE(discovery_hex(build_discovery_request()), QStringLiteral("52 41 44 4c 01 01 01 00"));
}

// Literal bytes, so a layout or byte-order slip shared with the fixture
// builder cannot hide.
void DiscoveryCodecTest::full_response_literal()
{
    // The marker fills offsets 0 to 3 and the type is at offset 5, with 2 for a response. Offset 6
    // is 07 here while make_response writes 1, so the decoder has to accept both.
    QByteArray data = QByteArray::fromHex("5241444c"
                                          "01020700");
    data += QByteArray("LIDAR").leftJustified(16, '\0');
    data += QByteArray("K-1").leftJustified(16, '\0');
    data += QByteArray(16, '\0');               // serial number: empty
    // Address bytes stand in reading order, but the ports are little-endian: 70 17 is 0x1770, or
    // 6000, and 58 1b is 0x1b58, or 7000. Each firmware byte becomes one decimal number, so 0f
    // reads as 15.
    data += QByteArray::fromHex("c0a80105"      // 192.168.1.5
                                "0a1bfc905102"  // MAC
                                "7017"
                                "581b"      // TCP 6000, UDP 7000
                                "0102000f"  // firmware 1.2.0.15
                                "01"
                                "ffffff");  // status, unused
    data += QByteArray("PN-1").leftJustified(32, '\0');
    data += QByteArray::fromHex("aabb");  // bytes after the 110th are ignored
    // 8 header bytes, 48 for three texts, 4 + 6 for the addresses, 4 for the ports, 4 for the
    // firmware, 1 for the status, 3 unused and 32 for the part number make 110; the two extra
    // bytes make 112.
    QCOMPARE(data.size(), 112);
    const auto d = parse_discovery_response(data, QStringLiteral("127.0.0.9"));
    QVERIFY(d.has_value());
    QCOMPARE(d->product_name, QStringLiteral("LIDAR"));
    QCOMPARE(d->product_model, QStringLiteral("K-1"));
    QCOMPARE(d->serial_number, QString());
    QCOMPARE(d->ip, QStringLiteral("192.168.1.5"));
    QCOMPARE(d->mac, QStringLiteral("0A:1B:FC:90:51:02"));
    QCOMPARE(d->tcp_port, uint16_t(6000));
    QCOMPARE(d->udp_port, uint16_t(7000));
    QCOMPARE(d->firmware, QStringLiteral("1.2.0.15"));
    QCOMPARE(d->status, QStringLiteral("Normal"));
    QCOMPARE(d->part_number, QStringLiteral("PN-1"));
    // The sender's address is kept apart from the address inside the packet, as the two may
    // differ.
    QCOMPARE(d->source_ip, QStringLiteral("127.0.0.9"));
}

void DiscoveryCodecTest::length_and_header_rules_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("part_number");

    // Cuts or pads an otherwise valid response, so only the size and the status decide what a row
    // expects.
    auto sized = [](int size, uint8_t status = 1) {
        ResponseSpec s;
        s.size = size;
        s.status = status;
        return make_response(s);
    };
    ResponseSpec request_type;
    request_type.type = 1;
    ResponseSpec other_marker;
    // The four usual marker bytes, 52 41 44 4c, in reverse.
    other_marker.marker = QByteArray::fromHex("4c444152");

    QTest::newRow("empty") << QByteArray() << false << QString() << QString();
    // One byte short of the 8-byte header.
    QTest::newRow("7 bytes") << sized(7) << false << QString() << QString();
    QTest::newRow("40 bytes") << sized(40) << false << QString() << QString();
    QTest::newRow("60 bytes") << sized(60) << false << QString() << QString();
    QTest::newRow("73 bytes") << sized(73) << false << QString() << QString();
    // The firmware ends at offset 73, so 74 bytes are the least that make a device. The status
    // byte at offset 74 is then absent, which must read as an error and not as normal.
    QTest::newRow("74 bytes: no status byte") << sized(74) << true << "Error" << QString();
    QTest::newRow("75 bytes, status 1") << sized(75) << true << "Normal" << QString();
    QTest::newRow("75 bytes, status 0") << sized(75, 0) << true << "Error" << QString();
    QTest::newRow("75 bytes, status 2") << sized(75, 2) << true << "Error" << QString();
    // The part number fills offsets 78 to 109. At 109 bytes the text PN-4711 has arrived in full,
    // yet the field lacks its last byte and must stay empty instead of being read in part.
    QTest::newRow("109 bytes") << sized(109) << true << "Normal" << QString();
    QTest::newRow("110 bytes") << sized(110) << true << "Normal"
                               << "PN-4711";
    QTest::newRow("4096 bytes") << sized(4096) << true << "Normal"
                                << "PN-4711";
    QTest::newRow("type 1 (a request)") << make_response(request_type) << false << QString() << QString();
    QTest::newRow("marker in wrong byte order") << make_response(other_marker) << false << QString() << QString();
}

void DiscoveryCodecTest::length_and_header_rules()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, device);
    const auto d = parse_discovery_response(data, QStringLiteral("127.0.0.1"));
    QCOMPARE(d.has_value(), device);
    // A rejected row has no device, and reading through an empty optional would be undefined
    // behaviour.
    if (!device)
        return;
    QFETCH(QString, status);
    QFETCH(QString, part_number);
    QCOMPARE(d->status, status);
    QCOMPARE(d->part_number, part_number);
    QCOMPARE(d->ip, QStringLiteral("10.10.10.100"));
    QCOMPARE(d->mac, QStringLiteral("00:60:6E:90:51:02"));
}

void DiscoveryCodecTest::text_fields_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("NUL padded") << QByteArray("LIDAR") << "LIDAR";
    // The explicit length is needed because a plain C string would end at the first NUL. A decoder
    // that stopped at the first NUL would give an empty text here.
    QTest::newRow("leading NULs") << QByteArray("\0\0LIDAR", 7) << "LIDAR";
    // The literal is split because the hex escape would otherwise take in the D and A that follow.
    // The ff and the c3, which lacks its continuation byte, must vanish, while the R after c3
    // stays.
    QTest::newRow("invalid UTF-8 dropped") << QByteArray("LI\xff"
                                                         "DA\xc3R")
                                           << "LIDAR";
    QTest::newRow("multi-byte UTF-8 kept") << QByteArray("\xe6\xbf\x80\xe5\x85\x89") << QString::fromUtf8("激光");
    QTest::newRow("all NUL") << QByteArray() << QString();
}

void DiscoveryCodecTest::text_fields()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    ResponseSpec s;
    // One value goes into all four text fields, so the 16-byte and the 32-byte ones must follow
    // the same decoding rules.
    s.name = s.model = s.serial = s.part_number = field;
    const auto d = parse_discovery_response(make_response(s), QString());
    QVERIFY(d.has_value());
    QCOMPARE(d->product_name, text);
    QCOMPARE(d->product_model, text);
    QCOMPARE(d->serial_number, text);
    QCOMPARE(d->part_number, text);
}

void DiscoveryCodecTest::trace_formats()
{
    QCOMPARE(format_sender(QStringLiteral("10.10.10.100"), 5000), QStringLiteral("('10.10.10.100', 5000)"));
    QCOMPARE(format_seconds(3.0), QStringLiteral("3.0"));
    QCOMPARE(format_seconds(0.25), QStringLiteral("0.25"));
    // Whole seconds keep one decimal, while 0.25 above keeps both of its own.
    QCOMPARE(format_seconds(10), QStringLiteral("10.0"));
    QCOMPARE(discovery_hex(QByteArray::fromHex("00ff0a")), QStringLiteral("00 ff 0a"));
}

void DiscoveryCodecTest::picker_texts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("part_number");
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QStringList>("log");

    // The model, addresses and firmware in the expected texts are the defaults of ResponseSpec.
    // The serial number appears as the internal code.
    QTest::newRow("with part number") << "LIDAR"
                                      << "PN-4711"
                                      << "10.10.10.100:6000  MAC=00:60:6E:90:51:02  LIDAR/K1  FW=1.2.0.15"
                                      << QStringList{"[OK] Found device: LIDAR @ 10.10.10.100:6000",
                                                     "  Model: K1",
                                                     "  PN: PN-4711",
                                                     "  Internal Code: SN0001",
                                                     "  Firmware: v1.2.0.15",
                                                     "  MAC: 00:60:6E:90:51:02"};
    QTest::newRow("empty part number: no PN line")
        << "LIDAR"
        << ""
        << "10.10.10.100:6000  MAC=00:60:6E:90:51:02  LIDAR/K1  FW=1.2.0.15"
        << QStringList{"[OK] Found device: LIDAR @ 10.10.10.100:6000", "  Model: K1", "  Internal Code: SN0001",
                       "  Firmware: v1.2.0.15", "  MAC: 00:60:6E:90:51:02"};
    // Placeholders and markup in a device's name are shown as they are.
    QTest::newRow("name with %2 and markup")
        << "%2<b>%1"
        << ""
        << "10.10.10.100:6000  MAC=00:60:6E:90:51:02  %2<b>%1/K1  FW=1.2.0.15"
        << QStringList{"[OK] Found device: %2<b>%1 @ 10.10.10.100:6000", "  Model: K1", "  Internal Code: SN0001",
                       "  Firmware: v1.2.0.15", "  MAC: 00:60:6E:90:51:02"};
}

void DiscoveryCodecTest::picker_texts()
{
    QFETCH(QString, name);
    QFETCH(QString, part_number);
    ResponseSpec s;
    // The name passes through a 16-byte field, so a row's name must not be longer than that in
    // UTF-8.
    s.name = name.toUtf8();
    s.part_number = part_number.toUtf8();
    const auto d = parse_discovery_response(make_response(s), QString());
    QVERIFY(d.has_value());
    QTEST(device_combo_text(*d), "combo");
    QTEST(device_found_log_lines(*d), "log");
}

// Generates a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(DiscoveryCodecTest)
#include "discovery_codec_test.moc"
