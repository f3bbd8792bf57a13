// Texts of the received-packet log: NACK/ERROR lines, hex dump, packet line,
// the warning of a frame whose CRC does not match.

#include "session/dispatch_codec.h"

#include <QTest>

// Pins the exact text of four log-line builders by calling them directly and comparing whole
// strings. Qt Test runs nack() and rx_dump() once per row of the matching _data slot, while
// packet() and crc_mismatch() fill a PacketInfo by hand. The slots share no state, so their order
// does not matter.
class DispatchCodecTest : public QObject {
    Q_OBJECT
private slots:
    void nack_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        // With no result byte the line shows 255, the same number as a real 0xFF in the last row.
        QTest::newRow("empty") << QByteArray() << QString::fromUtf8("[NACK] result=255, error=0x0000: 未知错误 0x0000");
        // The error code needs bytes 1 and 2, so a lone 04 is not taken as half a code: it stays
        // 0x0000.
        QTest::newRow("two bytes: code not read")
            << QByteArray::fromHex("0104") << QString::fromUtf8("[NACK] result=1, error=0x0000: 未知错误 0x0000");
        QTest::newRow("known code") << QByteArray::fromHex("010400")
                                    << QString::fromUtf8("[NACK] result=1, error=0x0004: UNKNOWN_COMMAND — 未知命令");
        QTest::newRow("little-endian code, rest ignored")
            << QByteArray::fromHex("02341299") << QString::fromUtf8("[NACK] result=2, error=0x1234: 未知错误 0x1234");
        QTest::newRow("largest values") << QByteArray::fromHex("ffffff")
                                        << QString::fromUtf8("[NACK] result=255, error=0xFFFF: 未知错误 0xFFFF");
    }
    void nack()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        QCOMPARE(nack_line(payload), line);
    }

    void rx_dump_data()
    {
        QString pairs128;
        // The separator goes before each pair except the first, so the text has no trailing space.
        for (int i = 0; i < 128; ++i)
            pairs128 += (i ? " " : "") + QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
        QByteArray bytes200;
        for (int i = 0; i < 200; ++i)
            bytes200.append(char(i));

        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << QByteArray() << "RX Data (0 bytes): ";
        // FF also covers a byte above 0x7F, which the 128-byte rows, ending at 7F, do not reach.
        QTest::newRow("upper case") << QByteArray::fromHex("000aff") << "RX Data (3 bytes): 00 0A FF";
        QTest::newRow("exactly 128") << bytes200.left(128) << "RX Data (128 bytes): " + pairs128;
        // The count stays at the real 200 although the pairs stop after 128; no mark shows the
        // cut.
        QTest::newRow("200 cut to 128") << bytes200 << "RX Data (200 bytes): " + pairs128;
    }
    void rx_dump()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        QCOMPARE(rx_dump_line(payload), line);
    }

    void packet()
    {
        PacketInfo info;
        info.sequence = 65535;
        info.length = 300;
        // No payload is passed, so len can only come from info.length.
        QCOMPARE(packet_line("UNKNOWN_0xC8", info), QString::fromUtf8("← UNKNOWN_0xC8 (seq=65535, len=300)"));
    }

    // The whole frame as received, rebuilt from its fields: the empty
    // VERSION_GET_ALL frame whose CRC is 0x7FE8, received with 0x1234.
    void crc_mismatch()
    {
        PacketInfo info;
        info.header = 0xAA55AA55;
        info.version = 1;
        info.cmd = 0x40;
        info.sequence = 1;
        info.checksum = 0x1234;
        info.crc_ok = false;
        // The message prints values as numbers, the dump in wire order: 0x1234 ends the frame as
        // 34 12, and header 0xAA55AA55 starts it as 55 AA 55 AA.
        QCOMPARE(crc_mismatch_line("VERSION_GET_ALL", QByteArray(), info),
                 QStringLiteral("CRC mismatch in VERSION_GET_ALL: received 0x1234, computed 0x7FE8; frame (16 bytes): "
                                "55 AA 55 AA 01 40 00 00 00 00 00 00 01 00 34 12"));
    }
};

QTEST_APPLESS_MAIN(DispatchCodecTest)
#include "dispatch_codec_test.moc"
