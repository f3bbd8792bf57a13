// Command frame layout, CRC-16, command names and the stream reassembly.

#include "link/command_frame.h"
#include "link/command_frame_assembler.h"
#include "link/tcp_command.h"
#include "support/bytes.h"

#include <QTest>

namespace {
struct Frame {
    int cmd;
    QByteArray payload;
    uint16_t checksum;
};
}  // namespace
Q_DECLARE_METATYPE(QList<QByteArray>)

class LinkCodecTest : public QObject {
    Q_OBJECT
private slots:
    void crc16_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("crc");
        QTest::newRow("check value") << QByteArray("123456789") << 0x4B37;
        // With no bytes to process, the CRC register keeps its initial value, so an empty input
        // yields 0xFFFF and not 0.
        QTest::newRow("empty") << QByteArray() << 0xFFFF;
        // These are the 14 header bytes of the no-payload frame in build_frame_data; that frame
        // ends in e8 7f, the same 0x7FE8 sent low byte first.
        QTest::newRow("golden header") << hex("55aa55aa014000000000000001 00") << 0x7FE8;
    }
    void crc16()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, crc);
        QCOMPARE(int(crc16_modbus(data)), crc);
    }

    void build_frame_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<uint>("timestamp");
        QTest::addColumn<int>("sequence");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("VERSION_GET_ALL, no payload")
            << 0x40 << QByteArray() << 0u << 1 << hex("55 aa 55 aa 01 40 00 00 00 00 00 00 01 00 e8 7f");
        // After the four sync bytes and the version come command 30, length 02 00, timestamp 78 56
        // 34 12, sequence 03 02, payload 01 02 and CRC a8 32, that is 0x32A8. Distinct digits in
        // the timestamp and sequence would expose a swapped byte order.
        QTest::newRow("payload covered by CRC, little-endian fields")
            << 0x30 << hex("0102") << 0x12345678u << 0x0203
            << hex("55 aa 55 aa 01 30 02 00 78 56 34 12 03 02 01 02 a8 32");
    }
    void build_frame()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(uint, timestamp);
        QFETCH(int, sequence);
        QFETCH(QByteArray, frame);
        // The exact bytes are compared before parsing back, because a builder and parser sharing
        // the same layout mistake would still agree with each other. Hex text makes a mismatch
        // readable.
        QCOMPARE(build_command_frame(cmd, payload, timestamp, uint16_t(sequence)).toHex(' '), frame.toHex(' '));
        const PacketInfo h = parse_command_header(frame.constData());
        QCOMPARE(h.header, TCP_PROTOCOL_HEADER);
        QCOMPARE(int(h.version), 1);
        QCOMPARE(int(h.cmd), cmd);
        QCOMPARE(int(h.length), payload.size());
        QCOMPARE(uint(h.timestamp), timestamp);
        QCOMPARE(int(h.sequence), sequence);
    }

    // The length field has 16 bits, so 65535 payload bytes plus 14 of header and 2 of CRC is the
    // largest frame. Values that don't fit must throw instead of being cut: -1 squeezed into the
    // command byte would become 255, the HEARTBEAT code.
    void build_frame_limits()
    {
        QCOMPARE(build_command_frame(1, QByteArray(65535, 'x'), 0, 0).size(), 65535 + 16);
        QVERIFY_EXCEPTION_THROWN(build_command_frame(256, {}, 0, 0), std::invalid_argument);
        QVERIFY_EXCEPTION_THROWN(build_command_frame(-1, {}, 0, 0), std::invalid_argument);
        QVERIFY_EXCEPTION_THROWN(build_command_frame(1, QByteArray(65536, 'x'), 0, 0), std::invalid_argument);
    }

    // The timestamp keeps the low 32 bits: 2^32 + 5 becomes 5, while 2^32 - 1 still fits
    // unchanged.
    void timestamp_wraps()
    {
        QCOMPARE(frame_timestamp((int64_t(1) << 32) + 5), 5u);
        QCOMPARE(frame_timestamp((int64_t(1) << 32) - 1), 0xFFFFFFFFu);
    }

    void names_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("64") << 64 << "VERSION_GET_ALL";
        QTest::newRow("112") << 112 << "LIDAR_GET_MOTOR_STATUS";
        QTest::newRow("1") << 1 << "START_SCAN";
        QTest::newRow("130") << 130 << "ERROR";
        QTest::newRow("255") << 255 << "HEARTBEAT";
        // A code without a name is shown as two uppercase hex digits, zero-padded: 9 gives 0x09
        // and 200 gives 0xC8.
        QTest::newRow("9") << 9 << "UNKNOWN_0x09";
        QTest::newRow("200") << 200 << "UNKNOWN_0xC8";
        QTest::newRow("0") << 0 << "UNKNOWN_0x00";
    }
    void names()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(TcpCommand::get_name(code), name);
    }

    // Counts over the whole one-byte range, so adding or removing a named command means changing
    // the total here too.
    void fifty_two_named_codes()
    {
        int named = 0;
        for (int c = 0; c < 256; ++c)
            named += TcpCommand::is_known(c) ? 1 : 0;
        QCOMPARE(named, 52);
    }

    // The stream is cut into the given pieces and fed piece by piece.
    void assembler_data()
    {
        const QByteArray a = build_command_frame(0x40, hex("000102"), 7, 9);
        const QByteArray empty = build_command_frame(0x80, {}, 0, 2);
        QByteArray bad_crc = a;
        // Inverts the CRC's high byte and leaves header and payload intact, so the frame can still
        // be delimited and just its check fails.
        bad_crc[bad_crc.size() - 1] = char(bad_crc.at(bad_crc.size() - 1) ^ 0xFF);
        auto bytewise = [](const QByteArray& s) {
            QList<QByteArray> out;
            for (char c : s)
                out << QByteArray(1, c);
            return out;
        };

        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("frames");        // complete frames expected
        QTest::addColumn<QByteArray>("first");  // payload of the first
        QTest::addColumn<int>("started");       // payload+CRC bytes held of a started frame, -1 none
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("crc_ok");  // of the first frame
        QTest::addColumn<int>("skipped");  // bytes skipped before the first frame

        QTest::newRow("whole") << QList<QByteArray>{a} << 1 << hex("000102") << -1 << 0 << true << 0;
        QTest::newRow("one byte at a time") << bytewise(a) << 1 << hex("000102") << -1 << 0 << true << 0;
        QTest::newRow("two in one read") << QList<QByteArray>{a + empty} << 2 << hex("000102") << -1 << 0 << true << 0;
        // The garbage holds 55 aa followed by 01, a false start of the sync word; it has to be
        // given up and counted among the 5 skipped bytes.
        QTest::newRow("garbage before") << QList<QByteArray>{hex("00 55 aa 01 ff") + a} << 1 << hex("000102") << -1 << 0
                                        << true << 5;
        // The first piece ends with half of the sync word. Those two bytes must be kept for the
        // next feed, so 12 34 alone count as skipped.
        QTest::newRow("sync split after garbage")
            << QList<QByteArray>{hex("12 34 55 aa"), a.mid(2)} << 1 << hex("000102") << -1 << 0 << true << 2;
        QTest::newRow("length 0") << QList<QByteArray>{empty} << 1 << QByteArray() << -1 << 0 << true << 0;
        QTest::newRow("wrong CRC delivered")
            << QList<QByteArray>{bad_crc} << 1 << hex("000102") << -1 << 0 << false << 0;
        // 16 bytes are the 14-byte header plus 2 of the payload; 3 payload bytes and 2 of CRC are
        // due, hence 2 held of 5 expected.
        QTest::newRow("payload stalls") << QList<QByteArray>{a.left(16)} << 0 << QByteArray() << 2 << 5 << true << 0;
        // A frame counts as started once its header is complete; 9 of 14 bytes are not enough, so
        // started stays -1.
        QTest::newRow("header stalls") << QList<QByteArray>{a.left(9)} << 0 << QByteArray() << -1 << 0 << true << 0;
        QTest::newRow("garbage only") << QList<QByteArray>{hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f")} << 0
                                      << QByteArray() << -1 << 0 << true << 0;
    }
    void assembler()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, frames);
        QFETCH(QByteArray, first);
        QFETCH(int, started);
        QFETCH(int, expected);
        QFETCH(bool, crc_ok);
        QFETCH(int, skipped);

        CommandFrameAssembler asm_;
        QList<QByteArray> payloads;
        QList<PacketInfo> infos;
        for (const QByteArray& p : pieces) {
            asm_.feed(p);
            QByteArray payload;
            PacketInfo info;
            // Drained until next() returns false, since one feed can complete several frames, as
            // in the row with two in one read.
            while (asm_.next(&payload, &info)) {
                payloads << payload;
                infos << info;
            }
        }
        QCOMPARE(payloads.size(), frames);
        if (frames > 0) {
            QCOMPARE(payloads.first(), first);
            QCOMPARE(int(infos.first().length), first.size());
            QCOMPARE(infos.first().crc_ok, crc_ok);
            QCOMPARE(int(infos.first().skipped_bytes), skipped);
            if (frames > 1)
                QCOMPARE(int(infos.at(1).skipped_bytes), 0);  // counted once
        }
        QCOMPARE(asm_.frame_started(), started >= 0);
        if (started >= 0) {
            QCOMPARE(asm_.frame_received(), started);
            QCOMPARE(asm_.frame_expected(), expected);
        }
        // The ceiling is one frame of the largest size: header, 65535 payload bytes and CRC.
        QVERIFY(asm_.buffered() <= 14 + 65535 + 2);
    }

    void assembler_keeps_header_fields()
    {
        QByteArray f = build_command_frame(0x41, hex("aabb"), 0xDEADBEEF, 0x1234);
        // The CRC was computed before this change and no longer matches. The frame is still
        // delivered, so the test checks its fields and leaves crc_ok alone.
        f[4] = char(7);  // another version is accepted as it is
        CommandFrameAssembler asm_;
        asm_.feed(f);
        QByteArray payload;
        PacketInfo info;
        QVERIFY(asm_.next(&payload, &info));
        QCOMPARE(int(info.version), 7);
        QCOMPARE(int(info.cmd), 0x41);
        QCOMPARE(info.timestamp, 0xDEADBEEFu);
        QCOMPARE(int(info.sequence), 0x1234);
        // The reported checksum is the one carried in the frame, at offsets 16 and 17 after 14
        // header and 2 payload bytes. The uint8_t casts stop a byte of 0x80 or more from being
        // sign-extended where char is signed.
        QCOMPARE(int(info.checksum), int(uint8_t(f.at(16))) | (int(uint8_t(f.at(17))) << 8));
        QCOMPARE(asm_.buffered(), 0);
    }
};

// No application object is created, which suffices while these tests use no event loop; a test
// that needs one would require another main macro.
QTEST_APPLESS_MAIN(LinkCodecTest)
#include "link_codec_test.moc"
