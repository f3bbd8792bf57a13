// The network configuration block as the tool writes and reads it, the checks
// of the hand-typed fields, and the texts for the device's replies.

#include "core/bytes.h"
#include "device/network_config_codec.h"
#include "link/tcp_command.h"

#include <QTest>

namespace {
// The tab's initial fields.
NetworkConfigForm defaults()
{
    NetworkConfigForm f;
    f.local_ip = QStringLiteral("10.10.10.100");
    f.gateway = QStringLiteral("10.10.10.1");
    f.subnet = QStringLiteral("255.255.255.0");
    f.remote_ip = QStringLiteral("10.10.10.6");
    f.mac = QStringLiteral("00:60:6E:90:51:02");
    f.tcp_port = 6000;
    f.udp_port = 5000;
    f.remote_udp_port = 7000;
    return f;
}

const QByteArray DEFAULT_BLOCK = QByteArray::fromHex(
    "0A0A0A64 0A0A0A01 FFFFFF00 0A0A0AFF 0A0A0A06 00606E905102 7017 8813 581B 921F 8813 00 00 00 00");

QStringList ten_lines(const QString& ip, const QString& gateway, const QString& subnet, const QString& remote,
                      const QString& mac, const char* save = "NO")
{
    return {"Setting network configuration...",
            "  Local IP: " + ip,
            "  Gateway: " + gateway,
            "  Subnet: " + subnet,
            "  Remote IP: " + remote + " (UDP target)",
            "  MAC: " + mac,
            "  TCP Port: 6000",
            "  UDP Local Port: 5000",
            "  Remote UDP Port (TX): 7000",
            QStringLiteral("  Save to Flash: ") + save};
}

// A read reply: success, error code, one unused byte, then `block`.
QByteArray read_reply(uint8_t success, uint16_t error_code, const QByteArray& block)
{
    QByteArray out;
    put_u8(out, success);
    put_u16(out, error_code);
    put_u8(out, 0xEE);
    return out + block;
}

LogLine I(const QString& t)
{
    return {Level::Info, t};
}
LogLine E(const QString& t)
{
    return {Level::Error, t};
}

enum class FailsAt {
    Before,
    After
};
}  // namespace

Q_DECLARE_METATYPE(FailsAt)
Q_DECLARE_METATYPE(QVector<LogLine>)

class NetworkConfigCodecTest : public QObject {
    Q_OBJECT
private slots:
    void default_fields_make_the_reference_block()
    {
        const NetworkConfigWrite w = plan_network_config_write(defaults());
        QVERIFY2(w.ok(), qPrintable(w.error));
        QCOMPARE(w.block.size(), NET_CONFIG_BLOCK_SIZE);
        QCOMPARE(w.block.toHex(' ').toUpper(),
                 QByteArray("0A 0A 0A 64 0A 0A 0A 01 FF FF FF 00 0A 0A 0A FF 0A 0A 0A 06 00 60 6E 90 51 02 70 17 "
                            "88 13 58 1B 92 1F 88 13 00 00 00 00"));
        QCOMPARE(w.log_lines,
                 ten_lines("10.10.10.100", "10.10.10.1", "255.255.255.0", "10.10.10.6", "00:60:6E:90:51:02"));
    }

    void check_boxes_data()
    {
        QTest::addColumn<bool>("use_flash");
        QTest::addColumn<bool>("save");
        QTest::newRow("use flash") << true << false;
        QTest::newRow("save to flash") << false << true;
        QTest::newRow("both") << true << true;
    }
    void check_boxes()
    {
        QFETCH(bool, use_flash);
        QFETCH(bool, save);
        NetworkConfigForm f = defaults();
        f.use_flash = use_flash;
        f.save_to_flash = save;
        const NetworkConfigWrite w = plan_network_config_write(f);
        QVERIFY(w.ok());
        QCOMPARE(int(w.block[37]), use_flash ? 1 : 0);
        QCOMPARE(int(w.block[38]), save ? 1 : 0);
        QByteArray rest = w.block;
        rest[37] = 0;
        rest[38] = 0;
        QCOMPARE(rest, DEFAULT_BLOCK);
        QCOMPARE(w.log_lines.last(),
                 save ? QStringLiteral("  Save to Flash: YES") : QStringLiteral("  Save to Flash: NO"));
    }

    // Texts that are numbers, written differently: the log shows the numbers.
    void typed_numbers_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("ip_logged");
        QTest::addColumn<QString>("mac_logged");
        QTest::addColumn<QByteArray>("ip_bytes");
        QTest::addColumn<QByteArray>("mac_bytes");
        QTest::newRow("leading zeros, single hex digit")
            << "010.10.010.100"
            << "0:60:6e:90:51:a"
            << "10.10.10.100"
            << "00:60:6E:90:51:0A" << QByteArray::fromHex("0A0A0A64") << QByteArray::fromHex("00606E90510A");
        QTest::newRow("0x and 0X parts, blanks around parts")
            << " 10 . 10.10 .100 "
            << "0x00: 0X60 :6E:0x90:51:02"
            << "10.10.10.100"
            << "00:60:6E:90:51:02" << QByteArray::fromHex("0A0A0A64") << QByteArray::fromHex("00606E905102");
        QTest::newRow("plus sign") << "+10.10.10.100"
                                   << "00:60:6E:90:51:+2"
                                   << "10.10.10.100"
                                   << "00:60:6E:90:51:02" << QByteArray::fromHex("0A0A0A64")
                                   << QByteArray::fromHex("00606E905102");
    }
    void typed_numbers()
    {
        QFETCH(QString, ip);
        QFETCH(QString, mac);
        QFETCH(QString, ip_logged);
        QFETCH(QString, mac_logged);
        QFETCH(QByteArray, ip_bytes);
        QFETCH(QByteArray, mac_bytes);
        NetworkConfigForm f = defaults();
        f.local_ip = ip;
        f.mac = mac;
        const NetworkConfigWrite w = plan_network_config_write(f);
        QVERIFY2(w.ok(), qPrintable(w.error));
        QCOMPARE(w.log_lines.at(1), "  Local IP: " + ip_logged);
        QCOMPARE(w.log_lines.at(5), "  MAC: " + mac_logged);
        QCOMPARE(w.block.mid(0, 4), ip_bytes);
        QCOMPARE(w.block.mid(20, 6), mac_bytes);
    }

    // Every failure sends nothing; some come before the ten lines, some after.
    void failures_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<FailsAt>("at");
        QTest::addColumn<QString>("logged");  // the field's log line when it is written
        QTest::newRow("local IP of three parts") << "ip"
                                                 << "10.10.10" << FailsAt::Before << "";
        QTest::newRow("subnet of three parts") << "subnet"
                                               << "255.255.255" << FailsAt::Before << "";
        QTest::newRow("gateway of three parts") << "gateway"
                                                << "10.10.10" << FailsAt::After << "  Gateway: 10.10.10";
        QTest::newRow("gateway of five parts") << "gateway"
                                               << "10.10.10.1.1" << FailsAt::After << "  Gateway: 10.10.10.1.1";
        QTest::newRow("local IP of five parts") << "ip"
                                                << "10.10.10.100.1" << FailsAt::After << "  Local IP: 10.10.10.100.1";
        QTest::newRow("MAC of five parts") << "mac"
                                           << "00:60:6E:90:51" << FailsAt::After << "  MAC: 00:60:6E:90:51";
        QTest::newRow("MAC of seven parts")
            << "mac"
            << "00:60:6E:90:51:02:03" << FailsAt::After << "  MAC: 00:60:6E:90:51:02:03";
        QTest::newRow("address part 256")
            << "remote"
            << "10.10.10.256" << FailsAt::After << "  Remote IP: 10.10.10.256 (UDP target)";
        QTest::newRow("address part -1") << "gateway"
                                         << "10.10.-1.1" << FailsAt::After << "  Gateway: 10.10.-1.1";
        QTest::newRow("MAC part 0x100") << "mac"
                                        << "00:60:6E:90:51:0x100" << FailsAt::After << "  MAC: 00:60:6E:90:51:100";
        QTest::newRow("MAC part -1") << "mac"
                                     << "00:60:6E:90:51:-1" << FailsAt::After << "  MAC: 00:60:6E:90:51:-1";
        QTest::newRow("huge address part")
            << "ip"
            << "10.10.10.99999999999999999999" << FailsAt::After << "  Local IP: 10.10.10.99999999999999999999";
        QTest::newRow("letters in an address") << "gateway"
                                               << "10.10.ab.1" << FailsAt::Before << "";
        QTest::newRow("hex in an address") << "gateway"
                                           << "10.10.0x0A.1" << FailsAt::Before << "";
        QTest::newRow("MAC part g1") << "mac"
                                     << "00:60:6E:90:51:g1" << FailsAt::Before << "";
        QTest::newRow("empty address part") << "remote"
                                            << "10.10..6" << FailsAt::Before << "";
        QTest::newRow("empty field") << "subnet"
                                     << "" << FailsAt::Before << "";
        QTest::newRow("trailing separator") << "mac"
                                            << "00:60:6E:90:51:02:" << FailsAt::Before << "";
        QTest::newRow("bare 0x") << "mac"
                                 << "00:60:6E:90:51:0x" << FailsAt::Before << "";
        QTest::newRow("blank inside a part") << "ip"
                                             << "10.10.10.1 0" << FailsAt::Before << "";
    }
    void failures()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(FailsAt, at);
        QFETCH(QString, logged);
        NetworkConfigForm f = defaults();
        QString* target = field == "ip"        ? &f.local_ip
                          : field == "gateway" ? &f.gateway
                          : field == "subnet"  ? &f.subnet
                          : field == "remote"  ? &f.remote_ip
                                               : &f.mac;
        *target = text;
        const NetworkConfigWrite w = plan_network_config_write(f);
        QVERIFY(!w.ok());
        QVERIFY(w.block.isEmpty());
        if (at == FailsAt::Before) {
            QVERIFY(w.log_lines.isEmpty());
        } else {
            QCOMPARE(w.log_lines.size(), 10);
            QVERIFY2(w.log_lines.contains(logged), qPrintable(w.log_lines.join('|')));
        }
    }

    void broadcast_of_a_wider_mask()
    {
        NetworkConfigForm f = defaults();
        f.local_ip = QStringLiteral("192.168.1.77");
        f.subnet = QStringLiteral("255.255.252.0");
        const NetworkConfigWrite w = plan_network_config_write(f);
        QVERIFY(w.ok());
        QCOMPARE(w.block.mid(12, 4), QByteArray::fromHex("C0A803FF"));  // 192.168.3.255
        QCOMPARE(broadcast_address({{10, 10, 10, 100}}, {{255, 255, 255, 0}}), (Ipv4{{10, 10, 10, 255}}));
    }

    void read_replies_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<LogLine>>("log");
        QTest::addColumn<QString>("append");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("decode_error");

        const QByteArray full = read_reply(1, 0, DEFAULT_BLOCK);
        QTest::newRow("29 bytes") << full.left(29)
                                  << QVector<LogLine>{I("Parsing network config response (29 bytes)"),
                                                      E("[X] Response too short: 29 bytes")}
                                  << "" << false << false;
        QTest::newRow("35 bytes") << full.left(35)
                                  << QVector<LogLine>{I("Parsing network config response (35 bytes)"),
                                                      I("Response: success=1, error_code=0")}
                                  << "" << false << true;
        QTest::newRow("41 bytes") << full.left(41)
                                  << QVector<LogLine>{I("Parsing network config response (41 bytes)"),
                                                      I("Response: success=1, error_code=0")}
                                  << "" << false << true;
        QTest::newRow("success 0 is a failure, error 258 in decimal")
            << read_reply(0, 258, DEFAULT_BLOCK)
            << QVector<LogLine>{I("Parsing network config response (44 bytes)"),
                                I("Response: success=0, error_code=258"),
                                E("[X] Failed to get network config (error: 258)")}
            << "[X] Failed to get network config (error: 258)\n"
            << false << false;
        QTest::newRow("success 2, too short for the block")
            << read_reply(2, 1, DEFAULT_BLOCK).left(30)
            << QVector<LogLine>{I("Parsing network config response (30 bytes)"), I("Response: success=2, error_code=1"),
                                E("[X] Failed to get network config (error: 1)")}
            << "[X] Failed to get network config (error: 1)\n"
            << false << false;
        QVector<LogLine> ok{I("Parsing network config response (42 bytes)"),
                            I("Response: success=1, error_code=0"),
                            I("[OK] Successfully parsed network configuration"),
                            I("  IP: 10.10.10.100"),
                            I("  Remote IP: 10.10.10.6 (UDP TX target)"),
                            I("  MAC: 00:60:6E:90:51:02"),
                            I("  TCP Port: 6000"),
                            I("  UDP Local Port: 5000"),
                            I("  Remote UDP Port (TX): 7000"),
                            I("  Config Source: DEFAULT"),
                            I("  Use Flash: DISABLED")};
        QTest::newRow("42 bytes") << full.left(42) << ok << "" << true << false;
    }
    void read_replies()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVector<LogLine>, log);
        QFETCH(QString, append);
        QFETCH(bool, complete);
        QFETCH(bool, decode_error);
        const NetworkConfigRead r = network_config_read(payload);
        QCOMPARE(r.log, log);
        QCOMPARE(r.append_text, append);
        QCOMPARE(r.config.has_value(), complete);
        QCOMPARE(!r.decode_error.empty(), decode_error);
    }

    void read_reply_fields_and_pane()
    {
        QByteArray block = QByteArray::fromHex(
            "C0A80142 C0A80101 FFFFFC00 C0A803FF C0A80105 A1B2C3D4E5F6 0000 3412 E803 921F 8813 02 07 01 00");
        const NetworkConfigRead r = network_config_read(read_reply(1, 0, block));
        QVERIFY(r.config);
        const NetworkConfig& c = *r.config;
        QCOMPARE(c.tcp_port, uint16_t(0));
        QCOMPARE(c.udp_port, uint16_t(0x1234));
        QCOMPARE(c.remote_udp_port, uint16_t(1000));
        QCOMPARE(mac_text(c.mac), QStringLiteral("A1:B2:C3:D4:E5:F6"));
        QCOMPARE(network_config_pane_text(c), QStringLiteral("=== Network Configuration ===\n\n"
                                                             "Local IP: 192.168.1.66\n"
                                                             "Gateway: 192.168.1.1\n"
                                                             "Subnet Mask: 255.255.252.0\n"
                                                             "Broadcast: 192.168.3.255\n"
                                                             "Remote IP: 192.168.1.5\n"
                                                             "MAC Address: A1:B2:C3:D4:E5:F6\n"
                                                             "TCP Port: 0\n"
                                                             "UDP Local Port (RX): 4660\n"
                                                             "Remote UDP Port (TX): 1000\n"
                                                             "Discovery Port: 8082\n"
                                                             "Broadcast Port: 5000\n"
                                                             "\nConfig Source: Flash\n"
                                                             "Use Flash Config: Enabled\n"));
        QCOMPARE(r.log.at(9), I("  Config Source: FLASH"));
        QCOMPARE(r.log.at(10), I("  Use Flash: ENABLED"));
        QVERIFY_EXCEPTION_THROWN(decode_network_config_block(block, 3), DecodeError);
    }

    void status_replies_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<LogLine>>("log");
        QTest::addColumn<QString>("append");
        QTest::addColumn<bool>("read_again");
        using namespace TcpCommand;
        const QByteArray ok = QByteArray::fromHex("000000");
        const QByteArray e258 = QByteArray::fromHex("010201");
        QTest::newRow("set ok") << int(NET_CONFIG_SET) << ok
                                << QVector<LogLine>{I("Parsing network config SET response (3 bytes)"),
                                                    I("[OK] Network configuration SET successful!")}
                                << "\n[OK] Configuration set successfully!\n"
                                << true;
        QTest::newRow("set error 258 in hex")
            << int(NET_CONFIG_SET) << e258 + "tail"
            << QVector<LogLine>{I("Parsing network config SET response (7 bytes)"),
                                E("[X] Failed to set network configuration (error: 0x0102)")}
            << "\n[X] Failed to set configuration (error: 0x0102)\n"
            << false;
        QTest::newRow("set too short") << int(NET_CONFIG_SET) << QByteArray(2, 0)
                                       << QVector<LogLine>{I("Parsing network config SET response (2 bytes)"),
                                                           E("[X] Response too short: 2 bytes (expected 3)")}
                                       << "" << false;
        const struct {
            int cmd;
            const char* name;
            bool read_again;
        } flash[] = {{NET_CONFIG_SAVE_FLASH, "Save to Flash", true},
                     {NET_CONFIG_RELOAD_FLASH, "Reload from Flash", true},
                     {NET_CONFIG_CLEAR_FLASH, "Clear Flash", false},
                     {NET_CONFIG_FACTORY_RESET, "Factory Reset", true}};
        for (const auto& f : flash) {
            const QString name = QString::fromLatin1(f.name);
            QTest::addRow("%s ok", f.name)
                << f.cmd << ok
                << QVector<LogLine>{I("Parsing " + name + " response (3 bytes)"), I("[OK] " + name + " successful!")}
                << "\n[OK] " + name + " successful!\n"
                << f.read_again;
            QTest::addRow("%s error", f.name) << f.cmd << e258
                                              << QVector<LogLine>{I("Parsing " + name + " response (3 bytes)"),
                                                                  E("[X] " + name + " failed (error: 0x0102)")}
                                              << "\n[X] " + name + " failed (error: 0x0102)\n"
                                              << false;
        }
        QTest::newRow("flash reply empty") << int(NET_CONFIG_CLEAR_FLASH) << QByteArray()
                                           << QVector<LogLine>{I("Parsing Clear Flash response (0 bytes)"),
                                                               E("[X] Response too short: 0 bytes (expected 3)")}
                                           << "" << false;
    }
    void status_replies()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(QVector<LogLine>, log);
        QFETCH(QString, append);
        QFETCH(bool, read_again);
        const NetworkConfigStatus s = cmd == TcpCommand::NET_CONFIG_SET ? network_config_set_status(payload)
                                                                        : network_config_flash_status(cmd, payload);
        QCOMPARE(s.log, log);
        QCOMPARE(s.append_text, append);
        QCOMPARE(s.read_again, read_again);
    }
};

QTEST_APPLESS_MAIN(NetworkConfigCodecTest)
#include "network_config_codec_test.moc"
