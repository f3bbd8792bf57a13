// Firmware images, the CRC-32, the payloads and frames of both upgrade paths,
// their replies, and reading an image file.

#include "support/bytes.h"
#include "upgrade/firmware_codec.h"
#include "upgrade/firmware_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// Checks the pure codec functions and the image reader without a device or a socket; only the
// file-reading tests touch the disk. Most tests come in pairs: a slot ending in _data fills a
// table, and Qt Test then runs the slot of the same name once per row, fetching each column by its
// name and declared type. Inputs are built by ramp and hex, and expected bytes are spelled out in
// the tables or by le32_bytes, so the code under test does not supply its own byte layout. The two
// metatype declarations let the enums stand as table columns.
Q_DECLARE_METATYPE(OtaReply::Kind)
Q_DECLARE_METATYPE(FirmwareFile::Status)

namespace {
// An image whose bytes are not all alike, so a chunk cut at the wrong place shows.
QByteArray ramp(int size)
{
    QByteArray out(size, '\0');
    // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 bytes in a row are all
    // different, so a chunk shifted by even one byte no longer compares equal.
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + 3) & 0xFF);
    return out;
}

QByteArray le32_bytes(uint32_t v)
{
    QByteArray out;
    // Lowest byte first whatever the host's byte order: 0x11223344 gives 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
    return out;
}
}  // namespace

class FirmwareCodecTest : public QObject {
    Q_OBJECT
private slots:
    void crc32_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<uint>("crc");
        // The digits 1 to 9 are the customary check input for a CRC, and 0xCBF43926 is the result
        // that identifies the common CRC-32, the one zlib uses.
        QTest::newRow("check value") << QByteArray("123456789") << 0xCBF43926u;
        QTest::newRow("empty") << QByteArray() << 0x00000000u;
        // A lone zero byte must change the result. With a register that started at zero it would
        // leave no trace, and this row would give 0 like the empty one.
        QTest::newRow("one zero byte") << QByteArray(1, '\0') << 0xD202EF8Du;
        // Bytes of 0xFF are negative where char is signed, so this row fails if a byte is
        // sign-extended on its way into the calculation.
        QTest::newRow("256 x FF") << QByteArray(256, char(0xFF)) << 0xFEA8A821u;
    }
    void crc32()
    {
        QFETCH(QByteArray, data);
        QFETCH(uint, crc);
        // QCOMPARE wants the same type on both sides; the column is declared uint, hence the
        // conversion.
        QCOMPARE(ota_calc_crc32(data), uint32_t(crc));
    }

    void packet_count_and_size_text_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("packets");
        QTest::addColumn<QString>("text");
        // An empty image has no packets at all, while a single byte already needs one. The plural
        // "bytes" is fixed, and 1/1024 KB rounds down to 0.00.
        QTest::newRow("empty") << 0 << 0 << "0 bytes (0.00 KB)";
        QTest::newRow("1") << 1 << 1 << "1 bytes (0.00 KB)";
        QTest::newRow("256") << 256 << 1 << "256 bytes (0.25 KB)";
        // One byte over a full chunk costs a whole packet more: 257 = 256 + 1 gives 2. The KB
        // figure hardly moves, 257/1024 being 0.251.
        QTest::newRow("257") << 257 << 2 << "257 bytes (0.25 KB)";
        QTest::newRow("1000") << 1000 << 4 << "1000 bytes (0.98 KB)";
        // 6900/256 is 26.95, rounded up to 27 packets, while 6900/1024 is 6.738, rounded to
        // nearest as 6.74.
        QTest::newRow("6900") << 6900 << 27 << "6900 bytes (6.74 KB)";
        // Exact multiples must not gain an extra packet: 192 x 256 = 49152 and 208 x 256 = 53248.
        // These two sizes are also the limits used for the two paths in read_file_data.
        QTest::newRow("49152") << 49152 << 192 << "49152 bytes (48.00 KB)";
        QTest::newRow("53248") << 53248 << 208 << "53248 bytes (52.00 KB)";
    }
    void packet_count_and_size_text()
    {
        QFETCH(int, size);
        QFETCH(int, packets);
        QFETCH(QString, text);
        QCOMPARE(ota_packet_count(size), packets);
        QCOMPARE(firmware_size_text(size), text);
    }

    void start_payload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("head");
        // Every number is little-endian. 6900 is 0x1AF4, so F4 1A 00 00; then 00 01, which is 256,
        // the image bytes a data payload holds; then the 27 packets as 1B 00.
        QTest::newRow("6900") << 6900 << hex("F4 1A 00 00 00 01 1B 00");
        QTest::newRow("1000") << 1000 << hex("E8 03 00 00 00 01 04 00");
        QTest::newRow("empty") << 0 << hex("00 00 00 00 00 01 00 00");
    }
    void start_payload()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, head);
        const QByteArray image = ramp(size);
        const uint32_t crc = ota_calc_crc32(image);
        const QByteArray p = build_ota_start_payload(uint32_t(size), uint16_t(ota_packet_count(size)), crc);
        // The CRC follows the 8 head bytes and depends on the image, so it is computed here
        // instead of standing in the table. Together they make the 12 bytes that bootloader_frames
        // expects as a length of 0C 00.
        QCOMPARE(p, head + le32_bytes(crc));
    }

    void data_payload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("index");
        QTest::addColumn<char>("fill");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("image_bytes");
        // Packet 26 begins at 26 x 256 = 6656, which leaves 6900 - 6656 = 244 image bytes and 12
        // of filler. The head carries the index, 1A 00, and then 256 as 00 01, even though fewer
        // image bytes follow.
        QTest::newRow("app, last of 6900") << 6900 << 26 << APP_CHUNK_FILL << hex("1A 00 00 01") << 244;
        QTest::newRow("app, first of 6900") << 6900 << 0 << APP_CHUNK_FILL << hex("00 00 00 01") << 256;
        QTest::newRow("boot, last of 257") << 257 << 1 << BOOT_CHUNK_FILL << hex("01 00 00 01") << 1;
        // When the image ends exactly on a chunk boundary, the last chunk is all image and the
        // expected filler is empty.
        QTest::newRow("boot, full last of 512") << 512 << 1 << BOOT_CHUNK_FILL << hex("01 00 00 01") << 256;
        // An index past the image (the image changed under a running upgrade)
        // gives a chunk of filler, never a read past the end.
        QTest::newRow("past the end") << 300 << 5 << APP_CHUNK_FILL << hex("05 00 00 01") << 0;
    }
    void data_payload()
    {
        QFETCH(int, size);
        QFETCH(int, index);
        QFETCH(char, fill);
        QFETCH(QByteArray, head);
        QFETCH(int, image_bytes);
        const QByteArray image = ramp(size);
        const QByteArray p = build_ota_data_payload(image, index, fill);
        // A chunk is never shortened: 4 head bytes and 256 more, whatever is left of the image.
        QCOMPARE(p.size(), 260);
        QCOMPARE(p.left(4), head);
        QCOMPARE(p.mid(4, image_bytes), image.mid(index * 256, image_bytes));
        // Filler must run from the last image byte to the end. For the row past the end, index 5
        // would start at 1280 in an image of 300 bytes, so all 256 bytes are filler.
        QCOMPARE(p.mid(4 + image_bytes), QByteArray(256 - image_bytes, fill));
    }

    void bootloader_frames()
    {
        const QByteArray start = build_ota_start_payload(1000, 4, 0x11223344);
        // The two bytes after the command are the payload's length, low byte first: 12 is 0C 00
        // here, and the 260 bytes of a data payload are 04 01 below. Swapped bytes would make the
        // receiver wait for a payload of the wrong size.
        QCOMPARE(build_packet(OTA_CMD_START, start), hex("52 49 4B 4C 01 50 0C 00") + start);
        const QByteArray data = build_ota_data_payload(ramp(10), 0, BOOT_CHUNK_FILL);
        QCOMPARE(build_packet(OTA_CMD_DATA, data), hex("52 49 4B 4C 01 51 04 01") + data);
        // A command without a payload still carries its length field, as zero, so the header stays
        // 8 bytes long.
        QCOMPARE(build_packet(OTA_CMD_VERIFY), hex("52 49 4B 4C 01 52 00 00"));
    }

    void start_error_and_status_names_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error_name");
        QTest::addColumn<QString>("status_name");
        // One number is looked up in two unrelated tables. 0 is a status but no start error, while
        // 8 and 9 are start errors but no status; a code missing from a table becomes UNKNOWN_ and
        // the number in decimal.
        QTest::newRow("0") << 0 << "UNKNOWN_0"
                           << "IDLE";
        QTest::newRow("1") << 1 << "INVALID_SIZE"
                           << "STARTED";
        QTest::newRow("3") << 3 << "FLASH_ERASE"
                           << "VERIFYING";
        QTest::newRow("7") << 7 << "ALREADY_RUNNING"
                           << "ABORTED";
        QTest::newRow("8") << 8 << "NOT_STARTED"
                           << "UNKNOWN_8";
        QTest::newRow("9") << 9 << "VERIFICATION"
                           << "UNKNOWN_9";
        QTest::newRow("12") << 12 << "UNKNOWN_12"
                            << "UNKNOWN_12";
        QTest::newRow("255") << 255 << "UNKNOWN_255"
                             << "UNKNOWN_255";
    }
    void start_error_and_status_names()
    {
        QFETCH(int, code);
        QFETCH(QString, error_name);
        QFETCH(QString, status_name);
        QCOMPARE(ota_start_error_name(code), error_name);
        QCOMPARE(ota_status_name(code), status_name);
    }

    void app_replies_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<OtaReply::Kind>("kind");
        QTest::addColumn<int>("error_code");
        QTest::addColumn<QString>("status_line");
        using K = OtaReply::Kind;
        QTest::newRow("START 00") << 0x50 << hex("00") << K::Accepted << 0 << "";
        // The first byte decides between accepted and refused, and the next two are the error
        // code, low byte first: 03 00 is 3.
        QTest::newRow("START 01 03 00") << 0x50 << hex("01 03 00") << K::Refused << 3 << "";
        // A refusal may come without its code; it still counts as refused, with the code read as
        // 0.
        QTest::newRow("START lone 01") << 0x50 << hex("01") << K::Refused << 0 << "";
        QTest::newRow("START 01 0C 00") << 0x50 << hex("01 0C 00") << K::Refused << 12 << "";
        // Refusal is not tied to the value 01: a first byte of 02 refuses as well.
        QTest::newRow("DATA 02 04 00") << 0x51 << hex("02 04 00") << K::Refused << 4 << "";
        // A code behind a 00 is kept in the reply but does not turn acceptance into refusal.
        QTest::newRow("DATA 00 with code") << 0x51 << hex("00 07 00") << K::Accepted << 7 << "";
        QTest::newRow("VERIFY 01 09 00") << 0x52 << hex("01 09 00") << K::Refused << 9 << "";
        // The code is unsigned, so FF FF is 65535 and not -1.
        QTest::newRow("VERIFY 01 FF FF") << 0x52 << hex("01 FF FF") << K::Refused << 65535 << "";
        // A STATUS reply has a layout of its own, one byte each for state, error and progress: 02
        // is RECEIVING and 0x37 is 55 percent. Its first byte must not be taken for a refusal.
        QTest::newRow("STATUS 02 00 37") << 0x54 << hex("02 00 37") << K::Status << 0
                                         << "OTA Status: RECEIVING, Error: 0, Progress: 55%";
        QTest::newRow("STATUS 0A 01 00") << 0x54 << hex("0A 01 00") << K::Status << 1
                                         << "OTA Status: UNKNOWN_10, Error: 1, Progress: 0%";
        // A STATUS reply needs all three bytes. A shorter one is ignored, which is different from
        // an empty one.
        QTest::newRow("STATUS 2 bytes") << 0x54 << hex("02 00") << K::Ignored << 0 << "";
        for (int cmd : {0x50, 0x51, 0x52, 0x54})
            QTest::addRow("empty 0x%02X", cmd) << cmd << QByteArray() << K::Empty << 0 << "";
    }
    void app_replies()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(OtaReply::Kind, kind);
        QFETCH(int, error_code);
        QFETCH(QString, status_line);
        const OtaReply r = parse_ota_reply(cmd, payload);
        QCOMPARE(r.kind, kind);
        // Only accepted and refused replies are held to an error code. For the other kinds the
        // number in the table is a placeholder and is not checked.
        if (kind == OtaReply::Kind::Refused || kind == OtaReply::Kind::Accepted)
            QCOMPARE(r.error_code, error_code);
        QCOMPARE(r.status_line, status_line);
    }

    // The upgrade log's line for a reply, which `lidarctl send` prints too.
    void app_reply_lines_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("level");  // -1: no line
        QTest::addColumn<QString>("text");
        // Levels are stored as plain ints so that -1 can stand for a reply that gets no line.
        const int ok = int(Level::Success), err = int(Level::Error), info = int(Level::Info);
        QTest::newRow("START 00") << 0x50 << hex("00") << ok << "OTA started successfully";
        QTest::newRow("START 01 03 00") << 0x50 << hex("01 03 00") << err << "OTA start failed: FLASH_ERASE";
        QTest::newRow("VERIFY 00") << 0x52 << hex("00") << ok << "Firmware verified successfully!";
        // A failed VERIFY is reported by its number, whereas a failed START above is reported by
        // its name.
        QTest::newRow("VERIFY 01 09 00") << 0x52 << hex("01 09 00") << err << "Verification failed: error 9";
        QTest::newRow("STATUS 02 00 37") << 0x54 << hex("02 00 37") << info
                                         << "OTA Status: RECEIVING, Error: 0, Progress: 55%";
        QTest::newRow("STATUS 2 bytes") << 0x54 << hex("02 00") << -1 << "";
        // DATA replies leave the log alone whether accepted or refused; only an empty one gets a
        // line, through the loop below.
        QTest::newRow("DATA 02 04 00") << 0x51 << hex("02 04 00") << -1 << "";
        QTest::newRow("DATA 00") << 0x51 << hex("00") << -1 << "";
        for (int cmd : {0x50, 0x51, 0x52, 0x54})
            QTest::addRow("empty 0x%02X", cmd) << cmd << QByteArray() << err << "Empty OTA response";
    }
    void app_reply_lines()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(int, level);
        QFETCH(QString, text);
        const std::optional<LogLine> line = ota_reply_line(cmd, parse_ota_reply(cmd, payload));
        QCOMPARE(line.has_value(), level >= 0);
        // The inner parentheses are needed: without them the preprocessor would split the macro's
        // arguments at the comma inside the braces.
        if (line)
            QCOMPARE(*line, (LogLine{Level(level), text}));
    }

    // The reader is fed the bytes as they arrive, in pieces of `piece` bytes.
    void boot_reply_reader_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("taken");
        const QByteArray head = hex("52 49 4B 4C 01 52");
        QTest::newRow("whole") << head + hex("03 00 01 05 00") << 100 << true << hex("01 05 00") << 11;
        // Pieces of 3 split the header and put its end and the first payload byte into the same
        // feed, so the reader must carry its state over and switch in the middle of a piece.
        QTest::newRow("3-byte pieces") << head + hex("03 00 01 05 00") << 3 << true << hex("01 05 00") << 11;
        QTest::newRow("1-byte pieces") << head + hex("01 00 00") << 1 << true << hex("00") << 9;
        // With a length of zero the reply is complete at the eighth byte, without waiting for
        // more.
        QTest::newRow("empty payload") << head + hex("00 00") << 100 << true << QByteArray() << 8;
        // The next reply's bytes stay where they are.
        QTest::newRow("bytes after the reply") << head + hex("01 00 00") + head << 100 << true << hex("00") << 9;
        QTest::newRow("header cut short") << hex("52 49 4B 4C 01") << 2 << false << QByteArray() << 5;
        // What has arrived of the payload can be read before the reply is complete: 8 header bytes
        // and 1 of the 3 announced make 9 taken.
        QTest::newRow("payload cut short") << head + hex("03 00 01") << 4 << false << hex("01") << 9;
        // Over the limit: only the first 1024 bytes are kept, but every
        // announced byte is taken, so none of it passes for the next reply.
        const QByteArray big = head + hex("FF FF") + QByteArray(2000, 'x');
        // The 1024 kept bytes include the header, which leaves 1024 - 8 = 1016 of payload. All 8 +
        // 2000 bytes are taken, yet the reply stays incomplete because 65535 were announced.
        QTest::newRow("announced too much, cut short") << big << 700 << false << QByteArray(1016, 'x') << 2008;
        // Taken are 8 + 65535 = 65543 bytes; the 6 bytes of the next header at the end must be
        // left over.
        const QByteArray whole_big = head + hex("FF FF") + QByteArray(65535, 'x') + head;
        QTest::newRow("announced too much") << whole_big << 4096 << true << QByteArray(1016, 'x') << 65543;
    }
    void boot_reply_reader()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, piece);
        QFETCH(bool, complete);
        QFETCH(QByteArray, payload);
        QFETCH(int, taken);
        BootReplyReader r;
        int total = 0;
        // Stepping by the whole piece is right only because an unfinished reader takes all it is
        // given. It can leave bytes behind only in the feed that completes the reply, and the loop
        // ends there.
        for (int at = 0; at < stream.size() && !r.complete(); at += piece)
            total += r.feed(stream.constData() + at, std::min(piece, int(stream.size()) - at));
        QCOMPARE(r.complete(), complete);
        QCOMPARE(total, taken);
        QCOMPARE(r.payload(), payload);
    }

    void boot_replies_data()
    {
        QTest::addColumn<bool>("received");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("response");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no reply") << false << QByteArray() << false << false << "Verify response: None"
                                  << "Verification failed: result=N/A, error=0x0000";
        // An empty reply is enough to accept a step but not to verify an image, which takes an
        // explicit 00. The two texts cannot tell it from no reply at all.
        QTest::newRow("empty payload") << true << QByteArray() << true << false << "Verify response: None"
                                       << "Verification failed: result=N/A, error=0x0000";
        QTest::newRow("00") << true << hex("00") << true << true << "Verify response: 00"
                            << "Verification failed: result=0, error=0x0000";
        QTest::newRow("01 05 00") << true << hex("01 05 00") << false << false << "Verify response: 010500"
                                  << "Verification failed: result=1, error=0x0005";
        QTest::newRow("lone 01") << true << hex("01") << false << false << "Verify response: 01"
                                 << "Verification failed: result=1, error=0x0000";
        // Bytes are read unsigned, FE as 254, and the code is low byte first, so 34 12 is 0x1234.
        // The response text keeps the bytes in the order they came, in lower case.
        QTest::newRow("FE 34 12") << true << hex("FE 34 12") << false << false << "Verify response: fe3412"
                                  << "Verification failed: result=254, error=0x1234";
    }
    void boot_replies()
    {
        QFETCH(bool, received);
        QFETCH(QByteArray, payload);
        QFETCH(bool, accepted);
        QFETCH(bool, verified);
        QFETCH(QString, response);
        QFETCH(QString, failure);
        // A default-constructed BootReply means that nothing came, which is distinct from one
        // holding an empty payload.
        const BootReply reply = received ? BootReply(payload) : BootReply();
        QCOMPARE(boot_reply_accepted(reply), accepted);
        QCOMPARE(boot_reply_verified(reply), verified);
        QCOMPARE(boot_verify_response_text(reply), response);
        QCOMPARE(boot_verify_failure_text(reply), failure);
    }

    void read_file_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("max");
        QTest::addColumn<FirmwareFile::Status>("status");
        QTest::addColumn<qint64>("reported");
        using S = FirmwareFile::Status;
        // The limit is inclusive: a file of exactly max bytes is read, and one byte more is
        // refused.
        QTest::newRow("app at the limit") << 49152 << 49152 << S::Ok << qint64(49152);
        QTest::newRow("app one over") << 49153 << 49152 << S::TooLarge << qint64(49153);
        QTest::newRow("boot at the limit") << 53248 << 53248 << S::Ok << qint64(53248);
        QTest::newRow("boot one over") << 53249 << 53248 << S::TooLarge << qint64(53249);
        // The reader accepts an empty file; refusing it is left to the tab, whose tests expect
        // "Firmware file is empty".
        QTest::newRow("empty") << 0 << 49152 << S::Ok << qint64(0);
        // Sized from the disk, not from what was read.
        QTest::newRow("far over") << 10 * 1024 * 1024 << 49152 << S::TooLarge << qint64(10 * 1024 * 1024);
    }
    void read_file()
    {
        QFETCH(int, size);
        QFETCH(int, max);
        QFETCH(FirmwareFile::Status, status);
        QFETCH(qint64, reported);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        const QByteArray image = ramp(size);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(image);
        // Closing flushes QFile's buffer; before that the reader could find a shorter file on the
        // disk.
        f.close();
        const FirmwareFile r = read_firmware_file(path, max);
        QCOMPARE(r.status, status);
        QCOMPARE(r.size, reported);
        // A refused file reports its real size but hands over no data, not even the part that
        // would have fitted.
        QCOMPARE(r.data, status == FirmwareFile::Status::Ok ? image : QByteArray());
    }

    void read_file_failures()
    {
        QTemporaryDir dir;
        QCOMPARE(read_firmware_file(dir.filePath(QStringLiteral("missing.bin")), 49152).status,
                 FirmwareFile::Status::NotFound);
        // An empty path counts as not found, not as a failed read.
        QCOMPARE(read_firmware_file(QString(), 49152).status, FirmwareFile::Status::NotFound);
        // A directory exists, so it is not "not found"; it fails as a read and must bring a text
        // that can be shown.
        const FirmwareFile d = read_firmware_file(dir.path(), 49152);
        QCOMPARE(d.status, FirmwareFile::Status::ReadFailed);
        QVERIFY(!d.error.isEmpty());
    }

    // Only a regular file is read: a device that never ends, or a FIFO that
    // no one writes to, is refused at once instead of being read or waited on.
    void read_refuses_other_files_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("/dev/zero") << "/dev/zero";
        QTest::newRow("FIFO without a writer") << "fifo";
    }
    void read_refuses_other_files()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = kind;
        if (kind == QLatin1String("fifo")) {
            path = dir.filePath(QStringLiteral("pipe.bin"));
            // mkfifo takes the name as bytes in the file system's encoding. Its result is checked,
            // since a missing FIFO would be reported as not found and test nothing.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        const FirmwareFile r = read_firmware_file(path, 53248);
        QCOMPARE(r.status, FirmwareFile::Status::ReadFailed);
        // The wording matters beyond this test: the tab appends it to "Failed to load firmware: ".
        QCOMPARE(r.error, QStringLiteral("Not a regular file"));
        QVERIFY(r.data.isEmpty());
    }
};

// No application object is created, as nothing here needs widgets or an event loop. The .moc is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(FirmwareCodecTest)
#include "firmware_codec_test.moc"
