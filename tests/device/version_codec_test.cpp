// Decoding of the version and product replies and the texts shown for them.

#include "core/bytes.h"
#include "device/version_codec.h"
#include "device/version_fixtures.h"

#include <QTest>

// Checks the functions that turn raw reply bytes into pane updates, comparing the update kind, the
// exact text and the log lines with literal expectations. The replies start with a result byte,
// followed by 16-byte version records or fixed-width text fields, so the rows concentrate on
// lengths just below, at and above each field boundary. The data slots build payloads and the
// slots of the same name without the suffix decode them, with no window or device involved.
// Declaring the kind as a metatype lets it be stored in a test data column.
Q_DECLARE_METATYPE(PaneUpdate::Kind)

namespace {
// Fourteen spaces line up with the value column: a name padded to 12 characters plus the two
// characters of ": ".
const QString IND(14, QLatin1Char(' '));

// The all-versions lines of a record that has no date and no hash.
QString plain_record(const char* name, const char* version, int type = 0)
{
    return QString::fromLatin1(name).leftJustified(12) + ": " + version + "\n" + IND +
           QStringLiteral("Type: %1\n\n").arg(type);
}

// The length is that of the whole reply, not of the missing record. The offset is where the first
// missing record would start, and later missing records repeat it instead of moving on by 16.
QString no_data(const char* name, int offset, int length)
{
    return QString::fromLatin1(name).leftJustified(12) +
           QStringLiteral(": [!] No data (offset=%1, len=%2)\n\n").arg(offset).arg(length);
}

const QString ALL_TITLE = QStringLiteral("=== All Version Information ===\n\n");
}  // namespace

class VersionCodecTest : public QObject {
    Q_OBJECT
private slots:
    void all_versions_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<PaneUpdate::Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        using K = PaneUpdate::Kind;

        QTest::newRow("97 bytes, dates and hashes 0")
            << QByteArray(97, 0) << K::Show
            << ALL_TITLE + plain_record("Firmware", "v0.0.0.0") + plain_record("Hardware", "v0.0.0.0") +
                   plain_record("Bootloader", "v0.0.0.0") + plain_record("Protocol", "v0.0.0.0") +
                   plain_record("Config", "v0.0.0.0") + plain_record("Calibration", "v0.0.0.0")
            << "";

        // Only byte 12 is the type here; bytes 13-15 are not read.
        QByteArray full(1, 0);
        // The date is expected in decimal and as eight hex digits, so 255 gives 0x000000FF. The
        // type word 0xFFFFFF03 is stored low byte first, so byte 12 holds 03 and the text says
        // Type: 3.
        full += version_record(1, 2, 0, 7, 255, 0xDEADBEEF, 0xFFFFFF03);
        // A zero date drops the Build Date line while the hash line stays, which shows that the
        // two are left out independently. The hash 0x10 is padded to eight digits.
        full += version_record(3, 4, 5, 6, 0, 0x10, 2);
        // Four zeroed records complete the reply: 1 + 2 * 16 + 4 * 16 = 97 bytes.
        full += QByteArray(4 * 16, 0);
        QTest::newRow("date, hash, byte-wide type")
            << full << K::Show
            << ALL_TITLE + "Firmware    : v1.2.0.7\n" + IND + "Build Date: 255 (0x000000FF)\n" + IND +
                   "Build Hash: 0xDEADBEEF\n" + IND + "Type: 3\n\n" + "Hardware    : v3.4.5.6\n" + IND +
                   "Build Hash: 0x00000010\n" + IND + "Type: 2\n\n" + plain_record("Bootloader", "v0.0.0.0") +
                   plain_record("Protocol", "v0.0.0.0") + plain_record("Config", "v0.0.0.0") +
                   plain_record("Calibration", "v0.0.0.0")
            << "";

        // One result byte and two whole records make 33 bytes, so the third record would start at
        // offset 33, exactly at the end of the data.
        QByteArray two(1, 0);
        two += version_record(9, 8, 7, 6) + version_record(1, 1, 1, 1);
        QTest::newRow("33 bytes") << two << K::Show
                                  << ALL_TITLE + plain_record("Firmware", "v9.8.7.6") +
                                         plain_record("Hardware", "v1.1.1.1") + no_data("Bootloader", 33, 33) +
                                         no_data("Protocol", 33, 33) + no_data("Config", 33, 33) +
                                         no_data("Calibration", 33, 33)
                                  << "Version data incomplete: got 33 bytes, expected 97";

        // Two bytes is the shortest reply that gets past the "too short" check, and 16 is one
        // short of a result byte plus one record. Both still replace the pane, listing all six
        // names as missing, and log an error.
        for (int size : {2, 16}) {
            QString text = ALL_TITLE;
            for (const char* n : {"Firmware", "Hardware", "Bootloader", "Protocol", "Config", "Calibration"})
                text += no_data(n, 1, size);
            QTest::addRow("%d bytes", size)
                << QByteArray(size, 0) << K::Show << text
                << QStringLiteral("Version data incomplete: got %1 bytes, expected 97").arg(size);
        }
        // A lone result byte counts as too short even when it reports success. The message is
        // appended, so what the pane already shows stays, and no error line is expected in the
        // log.
        QTest::newRow("1 byte") << QByteArray(1, 0) << K::Append << "[X] Data too short: 1 bytes\n"
                                << "";
        QTest::newRow("empty") << QByteArray() << K::Append << "[X] Data too short: 0 bytes\n"
                               << "";
        // The length is a full 97 bytes, so only the nonzero result byte can cause the failure;
        // the zeroed records behind it must not be shown.
        QTest::newRow("result 5") << QByteArray(1, 5) + QByteArray(96, 0) << K::Append
                                  << "[X] Failed to get versions (error code: 5)\n"
                                  << "";
    }
    void all_versions()
    {
        QFETCH(QByteArray, payload);
        QFETCH(PaneUpdate::Kind, kind);
        QFETCH(QString, text);
        QFETCH(QString, error);
        const PaneUpdate u = all_versions_update(payload);
        QCOMPARE(u.kind, kind);
        QCOMPARE(u.text, text);
        // The length line is expected for every payload, even an empty or failed one. The whole
        // list is compared, so an extra line or an error logged ahead of it fails the row.
        QVector<LogLine> log{
            {Level::Info, QStringLiteral("Parsing all versions, data length: %1 bytes").arg(payload.size())}};
        if (!error.isEmpty())
            log << LogLine{Level::Error, error};
        QCOMPARE(u.log, log);
    }

    // The record both the tab and `lidarctl info` read: the records that fit
    // whole, in order, and what the reply says of itself.
    void all_versions_record_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<QString>("verdict");  // too short, failed, incomplete or complete
        QByteArray two(1, 0);
        two += version_record(9, 8, 7, 6) + version_record(1, 1, 1, 1);
        QStringList zeros;
        for (int i = 0; i < 6; ++i)
            zeros << QStringLiteral("v0.0.0.0");
        QTest::newRow("empty") << QByteArray() << QStringList() << "too short";
        QTest::newRow("1 byte, result 0") << QByteArray(1, 0) << QStringList() << "too short";
        QTest::newRow("result 5") << QByteArray(1, 5) + QByteArray(96, 0) << QStringList() << "failed";
        QTest::newRow("33 bytes") << two << QStringList{"v9.8.7.6", "v1.1.1.1"} << "incomplete";
        // Five records end at byte 81, which leaves 15 bytes for the sixth. A partial record is
        // dropped, not padded.
        QTest::newRow("one byte short") << QByteArray(96, 0) << QStringList(zeros.mid(0, 5)) << "incomplete";
        QTest::newRow("97 bytes") << QByteArray(97, 0) << zeros << "complete";
        // The 33 bytes past 97 could hold two more records, but the list must stop at six and the
        // reply still counts as complete.
        QTest::newRow("longer") << QByteArray(130, 0) << zeros << "complete";
    }
    void all_versions_record()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, versions);
        QFETCH(QString, verdict);
        const AllVersions v = parse_all_versions(payload);
        QStringList got;
        for (const VersionRecord& r : v.records)
            got << version_number(r);
        QCOMPARE(got, versions);
        QCOMPARE(v.length, payload.size());
        // The checks run in this order because an empty or one-byte reply has to be named too
        // short before its result or completeness is considered.
        const QString seen = v.too_short()  ? "too short"
                             : v.failed()   ? "failed"
                             : v.complete() ? "complete"
                                            : "incomplete";
        QCOMPARE(seen, verdict);
        // The offset follows from the records actually decoded: 1 with none, 33 with two, 97 with
        // all six. A failed reply also gives 1, although its bytes are long enough for records.
        QCOMPARE(v.missing_offset(), 1 + 16 * versions.size());
    }

    void single_version_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<PaneUpdate::Kind>("kind");
        QTest::addColumn<QString>("text");
        using K = PaneUpdate::Kind;
        // A single-version reply needs 17 bytes, the result byte and one record. Anything shorter
        // here produces no text at all, unlike the all-versions reply, which reports it.
        QTest::newRow("16 bytes ignored") << 65 << QByteArray(16, 0) << K::None << "";
        // The command number selects the title, 65 to 68 in these rows. The date is one number
        // printed twice, as 20240115 equals 0x0134D6F3, and the two bytes after the record change
        // nothing.
        QTest::newRow("firmware, word type not shown, tail ignored")
            << 65 << QByteArray(1, 0) + version_record(2, 10, 3, 255, 20240115, 0xABCDEF01, 0x01020304) + "xx"
            << K::Show
            << "=== Firmware Version ===\n\nVersion: v2.10.3.255\nBuild Date: 20240115 (0x0134D6F3)\n"
               "Build Hash: 0xABCDEF01\n";
        // Unlike the all-versions view, this one prints the date and hash lines even when they are
        // zero.
        QTest::newRow("zero date and hash shown")
            << 66 << QByteArray(1, 0) + version_record(1, 0, 0, 0) << K::Show
            << "=== Hardware Version ===\n\nVersion: v1.0.0.0\nBuild Date: 0 (0x00000000)\nBuild Hash: 0x00000000\n";
        QTest::newRow("bootloader") << 67 << QByteArray(17, 0) << K::Show
                                    << "=== Bootloader Version ===\n\nVersion: v0.0.0.0\nBuild Date: 0 (0x00000000)\n"
                                       "Build Hash: 0x00000000\n";
        QTest::newRow("protocol") << 68 << QByteArray(17, 0) << K::Show
                                  << "=== Protocol Version ===\n\nVersion: v0.0.0.0\nBuild Date: 0 (0x00000000)\n"
                                     "Build Hash: 0x00000000\n";
        QTest::newRow("result 3") << 65 << QByteArray(1, 3) + QByteArray(16, 0) << K::Append
                                  << "[X] Failed to get version (error code: 3)\n";
    }
    void single_version()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(PaneUpdate::Kind, kind);
        QFETCH(QString, text);
        const PaneUpdate u = single_version_update(cmd, payload);
        QCOMPARE(u.kind, kind);
        QCOMPARE(u.text, text);
        QVERIFY(u.log.isEmpty());
    }

    void product_info_data()
    {
        // The result byte and three 16-byte fields end at byte 48, so this is 49 bytes long and
        // whatever is added next starts at byte 49.
        const QByteArray head =
            QByteArray(1, 0) + text_field("LD-Board", 16) + text_field("KR-2D", 16) + text_field("IC-0042", 16);
        const QByteArray part = text_field("PN-7788-A", 32);
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("mac");
        QTest::addColumn<PaneUpdate::Kind>("kind");
        QTest::addColumn<QString>("text");
        using K = PaneUpdate::Kind;
        // Builds the expected text; the serial number shown is the MAC passed in by the caller,
        // not a field of the payload. The revision is an int, so it needs its own arg call after
        // the strings.
        auto view = [](const QString& name, const QString& part_no, const QString& mac, const QString& code, int rev) {
            return QStringLiteral("=== Product Information ===\n\nProduct Name: %1\nProduct Model: KR-2D\n"
                                  "Part Number: %2\nSerial Number: %3\nInternal Code: %4\nHardware Revision: %5\n")
                .arg(name, part_no, mac, code)
                .arg(rev);
        };
        const QString mac = QStringLiteral("00:60:6E:90:51:02");

        QTest::newRow("49 bytes ignored") << head << mac << K::None << "";
        QTest::newRow("50 bytes: revision from byte 49")
            << head + char(3) << mac << K::Show << view("LD-Board", "", mac, "IC-0042", 3);
        // At 80 bytes the 32-byte part number is one byte short, so the old layout still applies:
        // byte 49 is the revision and the filler after it is not shown.
        QTest::newRow("80 bytes: still byte 49")
            << head + char(4) + QByteArray(30, 'z') << mac << K::Show << view("LD-Board", "", mac, "IC-0042", 4);
        // From 81 bytes on, bytes 49 to 80 are the part number. No byte is left for the revision,
        // which falls back to 0 instead of being read from the text.
        QTest::newRow("81 bytes: part number, revision 0")
            << head + part << mac << K::Show << view("LD-Board", "PN-7788-A", mac, "IC-0042", 0);
        QTest::newRow("82 bytes: revision from byte 81")
            << head + part + char(9) << mac << K::Show << view("LD-Board", "PN-7788-A", mac, "IC-0042", 9);
        QTest::newRow("no MAC yet") << head + char(1) << QString() << K::Show << view("LD-Board", "", "", "IC-0042", 1);

        QByteArray odd = head + char(1);
        // Replacing 16 bytes with 16 keeps the later fields at their offsets. The explicit length
        // 9 is needed because the leading NULs would end a C string, and the literal is split
        // after \xFF because "Da" would otherwise be read as more hex digits. Only FF and the
        // stray lead byte C3 vanish, leaving "LiDaR".
        odd.replace(1, 16,
                    text_field(QByteArray("\0\0Li\xFF"
                                          "Da\xC3R",
                                          9),
                               16));  // NULs lead, bad bytes inside
        QTest::newRow("NUL-padded, invalid UTF-8 dropped")
            << odd << mac << K::Show << view("LiDaR", "", mac, "IC-0042", 1);
        QByteArray cjk = head + char(1);
        cjk.replace(1, 16, text_field("\xE6\xBF\x80\xE5\x85\x89", 16));
        QTest::newRow("UTF-8 text") << cjk << mac << K::Show << view(QString::fromUtf8("激光"), "", mac, "IC-0042", 1);
        // The payload has the valid 50-byte length, so the result byte alone turns the view into
        // an appended error.
        QTest::newRow("result 2") << QByteArray(1, 2) + head.mid(1) + char(1) << mac << K::Append
                                  << "[X] Failed to get product info (error code: 2)\n";
    }
    void product_info()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, mac);
        QFETCH(PaneUpdate::Kind, kind);
        QFETCH(QString, text);
        const PaneUpdate u = product_info_update(payload, mac);
        QCOMPARE(u.kind, kind);
        QCOMPARE(u.text, text);
        QVERIFY(u.log.isEmpty());
    }

    void record_bounds()
    {
        // The data is 17 bytes, so a record at offset 1 ends exactly at the last byte.
        const QByteArray data = QByteArray(1, 0) + version_record(1, 2, 3, 4, 5, 6, 0x0A0B0C0D);
        // The same four bytes are read both ways: as a word they give 0x0A0B0C0D, as a single byte
        // only the lowest part, 0x0D.
        QCOMPARE(parse_version_record(data, 1, VersionTypeWidth::Word).version_type, 0x0A0B0C0Du);
        QCOMPARE(parse_version_record(data, 1, VersionTypeWidth::Byte).version_type, 0x0Du);
        // Offset 2 would need 18 bytes and offset 40 lies wholly past the end. Both must throw, so
        // callers have to check the length first or catch DecodeError.
        QVERIFY_EXCEPTION_THROWN(parse_version_record(data, 2, VersionTypeWidth::Byte), DecodeError);
        QVERIFY_EXCEPTION_THROWN(parse_version_record(data, 40, VersionTypeWidth::Byte), DecodeError);
    }
};

// No application object is created, so code tested here must not depend on an event loop or
// widgets.
QTEST_APPLESS_MAIN(VersionCodecTest)
#include "version_codec_test.moc"
