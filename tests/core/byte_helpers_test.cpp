// The shared helpers of every wire format: the UTF-8 decoder of fixed-width
// text fields, hex text, the bounds-checked reader and the two checksums.

#include "core/bytes.h"
#include "core/crc.h"

#include <QtTest>

// Pins down the exact results of the byte helpers, since the wire formats built on them depend on
// each detail. The text and hex tests compare whole strings, the reader test compares error texts
// and positions, and the checksum test compares known values. Slots ending in _data fill the table
// for the slot of the same name, which runs once per row.
class ByteHelpersTest : public QObject {
    Q_OBJECT
private slots:
    void utf8_drops_invalid_data();
    void utf8_drops_invalid();
    void fixed_text_strips_nul_at_the_ends();
    void hex_text_data();
    void hex_text();
    void reader_stops_at_the_end_data();
    void reader_stops_at_the_end();
    void checksums_of_the_check_string();
};

// Each broken sequence goes (its longest valid-looking prefix), decoding goes
// on at the byte that broke it; valid text of every length stays as it is.
void ByteHelpersTest::utf8_drops_invalid_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QString>("out");
    // U+00E4, the character that the bytes C3 A4 encode in the rows below.
    const QString umlaut = QString(QChar(0xE4));
    const QString cjk = QString::fromUtf8("\xE6\x9C\xAA");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("ascii") << QByteArray("LiDAR-01") << QStringLiteral("LiDAR-01");
    QTest::newRow("two, three and four bytes")
        << QByteArray("\xC3\xA4\xE6\x9C\xAA\xF0\x9F\x98\x80") << umlaut + cjk + emoji;
    // The literal is split because a hex escape takes every hex digit that follows: "\x80b" would
    // be read as one escape, not as 0x80 and 'b'.
    QTest::newRow("lone continuation byte") << QByteArray("a\x80"
                                                          "b")
                                            << QStringLiteral("ab");
    // C0 can never lead a sequence, and AF is then a continuation byte without a lead, so both go.
    QTest::newRow("overlong two-byte lead") << QByteArray("a\xC0\xAF"
                                                          "b")
                                            << QStringLiteral("ab");
    // After E0 the second byte must be A0 to BF; 80 breaks the sequence, and 80 and AF then go as
    // lone continuation bytes.
    QTest::newRow("overlong three-byte form") << QByteArray("a\xE0\x80\xAF"
                                                            "b")
                                              << QStringLiteral("ab");
    // These bytes would decode to U+D800, half of a UTF-16 pair; after ED only 80 to 9F may
    // follow.
    QTest::newRow("surrogate") << QByteArray("a\xED\xA0\x80"
                                             "b")
                               << QStringLiteral("ab");
    // F4 90 80 80 would be U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("a\xF4\x90\x80\x80"
                                                   "b")
                                     << QStringLiteral("ab");
    QTest::newRow("lead bytes F5 and FF") << QByteArray("a\xF5\xFF"
                                                        "b")
                                          << QStringLiteral("ab");
    // E6 announces three bytes, but 'A' comes where the third should be. E6 9C is dropped, 'A' is
    // kept and decoding goes on with C3 A4.
    QTest::newRow("cut sequence resumes at the breaking byte") << QByteArray("\xE6\x9C"
                                                                             "A\xC3\xA4")
                                                               << QStringLiteral("A") + umlaut;
    QTest::newRow("cut at the very end") << QByteArray("ok\xF0\x9F\x98") << QStringLiteral("ok");
    // C3 needs a continuation byte and meets the lead E6 instead; only C3 goes, and E6 starts a
    // new character.
    QTest::newRow("broken lead before a valid one") << QByteArray("\xC3\xE6\x9C\xAA") << cjk;
    // The length is given because a QByteArray made from the bare literal would end at the NUL.
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromLatin1("a\0b", 3);
}

void ByteHelpersTest::utf8_drops_invalid()
{
    QFETCH(QByteArray, in);
    QFETCH(QString, out);
    QCOMPARE(utf8_drop_invalid(in), out);
}

void ByteHelpersTest::fixed_text_strips_nul_at_the_ends()
{
    // Ten bytes: two NULs go at each end, while the one between "V1.2" and "x" stays, leaving six
    // characters.
    QCOMPARE(decode_fixed_text(QByteArray("\0\0V1.2\0x\0\0", 10)), QString::fromLatin1("V1.2\0x", 6));
    QCOMPARE(decode_fixed_text(QByteArray(8, '\0')), QString());
    // An invalid byte between NULs goes first, so the NULs around it strip too.
    QCOMPARE(decode_fixed_text(QByteArray("\0\xFF\0AB\0", 6)), QStringLiteral("AB"));
}

void ByteHelpersTest::hex_text_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("upper");
    // 00 shows that leading zeros are kept, 6e and ab that the letter case differs between the two
    // functions. The length keeps the leading NUL in the array.
    const QByteArray b("\x00\x60\x6e\x90\xab", 5);
    QTest::newRow("spaces") << b << QStringLiteral(" ") << QStringLiteral("00 60 6e 90 ab")
                            << QStringLiteral("00 60 6E 90 AB");
    QTest::newRow("none") << b << QString() << QStringLiteral("00606e90ab") << QStringLiteral("00606E90AB");
    QTest::newRow("colons") << b << QStringLiteral(":") << QStringLiteral("00:60:6e:90:ab")
                            << QStringLiteral("00:60:6E:90:AB");
    // The separator stands between bytes only, with none after the last.
    QTest::newRow("two characters") << b.left(2) << QStringLiteral(", ") << QStringLiteral("00, 60")
                                    << QStringLiteral("00, 60");
    QTest::newRow("empty") << QByteArray() << QStringLiteral(" ") << QString() << QString();
}

void ByteHelpersTest::hex_text()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, separator);
    QFETCH(QString, lower);
    QFETCH(QString, upper);
    QCOMPARE(hex_lower(bytes, separator), lower);
    QCOMPARE(hex_upper(bytes, separator), upper);
}

// Reads of every width past the end throw with a description of where; a
// read that fails moves nothing.
void ByteHelpersTest::reader_stops_at_the_end_data()
{
    // Every row reads from the same five bytes, so offset 5 is the end.
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("error");
    QTest::newRow("u8 at the end") << 5 << "u8"
                                   << "cannot read u8 at offset 5: only 5 bytes";
    QTest::newRow("u16 one short") << 4 << "u16"
                                   << "cannot read u16 at offset 4: only 5 bytes";
    QTest::newRow("u32 one short") << 2 << "u32"
                                   << "cannot read u32 at offset 2: only 5 bytes";
    QTest::newRow("bytes one short") << 1 << "bytes5"
                                     << "cannot read 5 bytes at offset 1: only 5 bytes";
    QTest::newRow("skip one short") << 3 << "skip3"
                                    << "cannot read 3 bytes at offset 3: only 5 bytes";
    // A check of position plus count against the size alone would let this through, as 0 - 1 is
    // below 5.
    QTest::newRow("negative count") << 0 << "bytes-1"
                                    << "cannot read -1 bytes at offset 0: only 5 bytes";
    // Bytes 1 to 4 are read, which ends exactly at the end of the data.
    QTest::newRow("u32 that fits") << 1 << "u32"
                                   << "";
}

void ByteHelpersTest::reader_stops_at_the_end()
{
    QFETCH(int, start);
    QFETCH(QString, read);
    QFETCH(QString, error);
    const QByteArray data("\x01\x02\x03\x04\x05", 5);
    ByteReader r(data, start);
    QString thrown;
    try {
        // The count follows the word: "bytes5" reads 5, "bytes-1" reads -1 and "skip3" skips 3.
        // The u32 row that fits also checks the byte order: 02 03 04 05 gives 0x05040302, lowest
        // byte first.
        if (read == QLatin1String("u8"))
            r.u8();
        else if (read == QLatin1String("u16"))
            r.u16();
        else if (read == QLatin1String("u32"))
            QCOMPARE(r.u32(), 0x05040302u);
        else if (read.startsWith(QLatin1String("bytes")))
            r.bytes(read.mid(5).toInt());
        else
            r.skip(read.mid(4).toInt());
    } catch (const DecodeError& e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, error);
    // The 4 is the width of the one row that succeeds, a u32; a fitting row of another width would
    // need its own end position.
    QCOMPARE(r.pos(), error.isEmpty() ? start + 4 : start);

    // The same reader over a raw buffer, as the scan receiver uses it.
    ByteReader raw(data.constData() + 1, 2);
    // This reader sees only 02 03, so one u16 uses it up and the next byte must throw although the
    // array goes on.
    QCOMPARE(raw.u16(), uint16_t(0x0302));
    QVERIFY(!raw.has(1));
    QVERIFY_EXCEPTION_THROWN(raw.u8(), DecodeError);
}

// The check values of both catalogued algorithms over "123456789".
void ByteHelpersTest::checksums_of_the_check_string()
{
    const QByteArray check("123456789");
    QCOMPARE(crc16_modbus(check), uint16_t(0x4B37));
    QCOMPARE(crc32_ieee(check), 0xCBF43926u);
    // Without input the initial value and the final inversion cancel out, which gives 0.
    QCOMPARE(crc32_ieee(QByteArray()), 0u);
}

QTEST_APPLESS_MAIN(ByteHelpersTest)
#include "byte_helpers_test.moc"
