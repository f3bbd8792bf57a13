// Hand-typed command codes and payloads, and the device status texts.

#include "core/bytes.h"
#include "device/device_ops_codec.h"

#include <QTest>
#include <climits>

class DeviceOpsCodecTest : public QObject {
    Q_OBJECT
private slots:
    void custom_command_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("data");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("defaults") << "0x01"
                                  << "" << true << 1 << QByteArray();
        QTest::newRow("0x1F with three bytes") << "0x1F"
                                               << "01 02 0a" << true << 31 << QByteArray::fromHex("01020A");
        QTest::newRow("hex digits either case") << "0xaB"
                                                << "" << true << 0xAB << QByteArray();
        QTest::newRow("hex, blank after the number") << "0x10 "
                                                     << "" << true << 16 << QByteArray();
        QTest::newRow("decimal 16") << "16"
                                    << "" << true << 16 << QByteArray();
        QTest::newRow("decimal with blanks") << " 16 "
                                             << "" << true << 16 << QByteArray();
        QTest::newRow("decimal 300 goes to the link") << "300"
                                                      << "" << true << 300 << QByteArray();
        QTest::newRow("decimal -1 goes to the link") << "-1"
                                                     << "" << true << -1 << QByteArray();
        QTest::newRow("plus sign") << "+7"
                                   << "" << true << 7 << QByteArray();
        QTest::newRow("huge decimal clamps") << "99999999999999999999"
                                             << "" << true << INT_MAX << QByteArray();
        QTest::newRow("capital X is decimal") << "0X10"
                                              << "" << false << 0 << QByteArray();
        QTest::newRow("blank before 0x is decimal") << " 0x10"
                                                    << "" << false << 0 << QByteArray();
        QTest::newRow("letters") << "abc"
                                 << "" << false << 0 << QByteArray();
        QTest::newRow("bare 0x") << "0x"
                                 << "" << false << 0 << QByteArray();
        QTest::newRow("blank after 0x") << "0x 10"
                                        << "" << false << 0 << QByteArray();
        QTest::newRow("sign after 0x") << "0x-1"
                                       << "" << false << 0 << QByteArray();
        QTest::newRow("empty code") << ""
                                    << "" << false << 0 << QByteArray();
        QTest::newRow("blanks split a byte") << "1"
                                             << "A B" << true << 1 << QByteArray::fromHex("AB");
        QTest::newRow("odd digit count") << "1"
                                         << "123" << false << 0 << QByteArray();
        QTest::newRow("blanks only") << "1"
                                     << "   " << true << 1 << QByteArray();
        QTest::newRow("tab between pairs") << "1"
                                           << "0a\t0b" << true << 1 << QByteArray::fromHex("0A0B");
        QTest::newRow("tab inside a pair") << "1"
                                           << "0\ta" << false << 0 << QByteArray();
        QTest::newRow("not a hex digit") << "1"
                                         << "0g" << false << 0 << QByteArray();
        QTest::newRow("0x prefix in data") << "1"
                                           << "0x01" << false << 0 << QByteArray();
        QTest::newRow("surrounding white space") << "1"
                                                 << "\t 0102 \n"
                                                 << true << 1 << QByteArray::fromHex("0102");
    }
    void custom_command()
    {
        QFETCH(QString, code);
        QFETCH(QString, data);
        QFETCH(bool, ok);
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        if (!ok) {
            QVERIFY_EXCEPTION_THROWN(parse_custom_command(code, data), DecodeError);
            return;
        }
        const CustomCommand c = parse_custom_command(code, data);
        QCOMPARE(c.cmd, cmd);
        QCOMPARE(c.payload, payload);
    }

    void device_status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("text");  // empty: ignored
        QTest::newRow("online") << QByteArray::fromHex("0001FF")
                                << "=== Device Status ===\n\nStatus: Online\nData: 01 ff\n";
        QTest::newRow("error 5") << QByteArray::fromHex("0500") << "=== Device Status ===\n\nStatus: Error (code: 5)\n";
        QTest::newRow("error 255, data not shown")
            << QByteArray::fromHex("FFABCD") << "=== Device Status ===\n\nStatus: Error (code: 255)\n";
        QTest::newRow("one byte") << QByteArray(1, 0) << "";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void device_status()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, text);
        const std::optional<QString> t = device_status_text(payload);
        QCOMPARE(t.has_value(), !text.isEmpty());
        if (t)
            QCOMPARE(*t, text);
    }
};

QTEST_APPLESS_MAIN(DeviceOpsCodecTest)
#include "device_ops_codec_test.moc"
