// The simulated device without sockets: command and bootloader handlers on a
// fresh model with a clock the test moves, and the fault writer with a sink
// that records every piece. Requests and replies are literal bytes.

#include "sim/bootloader_session.h"
#include "sim/device_model.h"
#include "sim/discovery_server.h"
#include "sim/fault_writer.h"
#include "sim/handlers.h"
#include "support/bytes.h"

#include <QtTest>

using namespace sim;

Q_DECLARE_METATYPE(sim::After)

namespace {

const QByteArray FACTORY_BLOCK =
    hex("0A0A0A640A0A0A01FFFFFF000A0A0AFF0A0A0A0600606E90510270178813581B921F881300000000");

// A model as after power-up, on a clock that moves only when the test says.
struct Bench {
    SimOptions opt;
    DeviceModel model;
    Clock::time_point t = Clock::time_point() + std::chrono::hours(1);

    explicit Bench(SimOptions o = SimOptions()) : opt(std::move(o)), model(opt)
    {
        model.clock = [this] { return t; };
        model.power_on = t;
        std::lock_guard<std::mutex> lk(model.m);
        model.boot_application();
    }
    void advance_ms(int ms) { t += std::chrono::milliseconds(ms); }
    HandlerResult send(int code, const QByteArray& payload = {}) { return dispatch_command(model, code, payload); }
    QByteArray payload(int code, const QByteArray& p = {}) { return send(code, p).payload.toHex(' '); }
    QByteArray boot(int code, const QByteArray& p = {})
    {
        return dispatch_bootloader(model, code, p).payload.toHex(' ');
    }
};

QByteArray spaced(const char* text)
{
    return hex(text).toHex(' ');
}

}  // namespace

class SimModelTest : public QObject {
    Q_OBJECT

private slots:
    // The bootloader reply as the header and short-reply switches shape it:
    // an accepted START, "52 49 4B 4C 01 50 01 00 00" as the board sends it.
    void boot_reply_shapes_data()
    {
        QTest::addColumn<int>("header");
        QTest::addColumn<int>("short_reply");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("normal") << int(BootHeader::Normal) << 0 << QByteArray::fromHex("52494B4C0150010000");
        QTest::newRow("zero") << int(BootHeader::Zero) << 0 << QByteArray::fromHex("000000000000000000");
        QTest::newRow("another magic") << int(BootHeader::OtherMagic) << 0 << QByteArray::fromHex("A55AA55A0150010000");
        QTest::newRow("ACK code") << int(BootHeader::AckCode) << 0 << QByteArray::fromHex("52494B4C0180010000");
        QTest::newRow("3 bytes") << int(BootHeader::Normal) << 3 << QByteArray::fromHex("52494B");
        QTest::newRow("zero header, 7 bytes") << int(BootHeader::Zero) << 7 << QByteArray::fromHex("00000000000000");
    }
    void boot_reply_shapes()
    {
        QFETCH(int, header);
        QFETCH(int, short_reply);
        QFETCH(QByteArray, bytes);
        SimFaults f;
        f.boot_header = BootHeader(header);
        f.boot_short_reply = short_reply;
        QCOMPARE(shape_boot_reply(f, boot_frame(0x50, QByteArray(1, '\0'))).toHex(' '), bytes.toHex(' '));
    }

    void every_named_code_has_a_handler();
    void replies_data();
    void replies();
    void fault_replies_data();
    void fault_replies();
    void restarts_data();
    void restarts();
    void configuration_over_reboots();
    void listen_address_after_boot_data();
    void listen_address_after_boot();
    void board_identity_data();
    void board_identity();
    void identity_texts_data();
    void identity_texts();
    void motor_approaches_target();
    void motor_auto_test_data();
    void motor_auto_test();
    void app_upgrade_sequence();
    void bootloader_sequence();
    void fault_writer_data();
    void fault_writer();
    void discovery_answer_limit_data();
    void discovery_answer_limit();
    void discovery_shared_fairly_data();
    void discovery_shared_fairly();
    void bootloader_reply_in_pieces();
};

// The table covers the 52 named codes and nothing else.
void SimModelTest::every_named_code_has_a_handler()
{
    int routed = 0;
    for (int code = 0; code < 256; ++code) {
        if (command_handler(code))
            ++routed;
    }
    QCOMPARE(routed, 52);
    QVERIFY(!command_handler(-1));
    QVERIFY(!command_handler(256));
    QVERIFY(command_handler(0x30) == &handle_network_config);
    QVERIFY(command_handler(0x70) == &handle_lidar);
    QVERIFY(command_handler(0x55) == &handle_app_upgrade);
}

// One request on a fresh model (uptime 5.7 s): reply code, reply payload and
// what the link does afterwards.
void SimModelTest::replies_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("reply_code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<After>("after");
    QTest::newRow("firmware version") << 0x41 << QByteArray() << 0x41
                                      << hex("00"
                                             "0102000F"
                                             "5F293501"
                                             "219E3C5A"
                                             "00000000")
                                      << After::None;
    QTest::newRow("bootloader version") << 0x43 << QByteArray() << 0x43
                                        << hex("00"
                                               "01000300"
                                               "3A263501"
                                               "DEC0441B"
                                               "02000000")
                                        << After::None;
    QTest::newRow("product information") << 0x46 << QByteArray() << 0x46
                                         << hex("00"
                                                "4b6972656c6f204c6944415200000000"
                                                "4b4c2d32443336302d45000000000000"
                                                "4b524c32363132313530303031000000"
                                                "4b524c2d4c494441522d32443336302d4554482d303030312d5245562d420000"
                                                "02")
                                         << After::None;
    QTest::newRow("status: running, not streaming, idle, 5 s up") << 0x04 << QByteArray() << 0x04
                                                                  << hex("00010000"
                                                                         "05000000")
                                                                  << After::None;
    QTest::newRow("configuration read") << 0x30 << QByteArray() << 0x30 << hex("01000000") + FACTORY_BLOCK
                                        << After::None;
    QTest::newRow("configuration write of 39 bytes")
        << 0x31 << FACTORY_BLOCK.left(39) << 0x31 << hex("010100") << After::None;
    QTest::newRow("configuration write with TCP port 0")
        << 0x31 << FACTORY_BLOCK.left(26) + hex("0000") + FACTORY_BLOCK.mid(28) << 0x31 << hex("010200") << After::None;
    QTest::newRow("reload without a flash copy") << 0x33 << QByteArray() << 0x33 << hex("010100") << After::None;
    QTest::newRow("motor at its internal 10 Hz") << 0x70 << QByteArray() << 0x70
                                                 << hex("0001A816"
                                                        "6400"
                                                        "6400")
                                                 << After::None;
    QTest::newRow("motor speed of one byte") << 0x26 << hex("50") << 0x26 << hex("010100") << After::None;
    QTest::newRow("sample rate") << 0x27 << QByteArray() << 0x27 << hex("00A00F") << After::None;
    QTest::newRow("device information") << 0x25 << QByteArray() << 0x25
                                        << hex("0018010203"
                                               "4b524c3236313231353030303100a5c3")
                                        << After::None;
    QTest::newRow("filter off, acknowledged") << 0x2F << QByteArray() << 0x2F << hex("000000") << After::None;
    QTest::newRow("OTA status, idle") << 0x54 << QByteArray() << 0x54 << hex("000000") << After::None;
    QTest::newRow("OTA data before start") << 0x51 << hex("0000") << 0x51 << hex("010800") << After::None;
    QTest::newRow("OTA start of size 0") << 0x50
                                         << hex("000000000001"
                                                "0000"
                                                "00000000")
                                         << 0x50 << hex("010100") << After::None;
    QTest::newRow("OTA start, 5 bytes") << 0x50 << hex("0500000000010100f4990b47") << 0x50 << hex("000000")
                                        << After::None;
    QTest::newRow("reset") << 0x07 << QByteArray() << 0x07 << hex("000000") << After::Reboot;
    QTest::newRow("reboot to bootloader") << 0x55 << QByteArray() << 0x55 << hex("000000") << After::ToBootloader;
    QTest::newRow("unknown code") << 0x09 << QByteArray() << 0x81 << hex("010400") << After::None;
}

void SimModelTest::replies()
{
    QFETCH(int, code);
    QFETCH(QByteArray, request);
    QFETCH(int, reply_code);
    QFETCH(QByteArray, reply);
    QFETCH(After, after);
    Bench b;
    b.advance_ms(5700);
    const HandlerResult r = b.send(code, request);
    QCOMPARE(r.reply_code, reply_code);
    QCOMPARE(r.payload.toHex(' '), reply.toHex(' '));
    QCOMPARE(int(r.after), int(after));
}

void SimModelTest::fault_replies_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("reply_code");  // -1: no reply
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("NACK") << "nack" << 0x81 << hex("010300");
    QTest::newRow("ERROR") << "error" << 0x82 << hex("010300");
    QTest::newRow("silent") << "silent" << -1 << QByteArray();
}

// Switches on 0x41 change its answer and no other code's.
void SimModelTest::fault_replies()
{
    QFETCH(QString, fault);
    QFETCH(int, reply_code);
    QFETCH(QByteArray, reply);
    SimOptions o;
    o.faults.fault_error_code = 3;
    if (fault == "nack")
        o.faults.nack_codes = {0x41};
    if (fault == "error")
        o.faults.error_codes = {0x41};
    if (fault == "silent")
        o.faults.silent_codes = {0x41};
    Bench b(o);
    const HandlerResult r = b.send(0x41);
    QCOMPARE(r.reply_code, reply_code);
    QCOMPARE(r.payload.toHex(' '), reply.toHex(' '));
    QCOMPARE(b.send(0x42).reply_code, 0x42);
}

// What a reset (a software restart, as after RESET_DEVICE or an upgrade) and
// a power cycle make of a write of 192.168.1.77:6001, saved to flash or not:
// the port in force afterwards and the port a read returns.
void SimModelTest::restarts_data()
{
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("power_cycle");
    QTest::addColumn<int>("in_force");
    QTest::addColumn<int>("read_back");
    QTest::addColumn<int>("source");  // config_source of the read
    // The network chip keeps what it was given at power-up; RAM keeps the write.
    QTest::newRow("reset after an unsaved write") << false << false << 6000 << 6001 << 0;
    QTest::newRow("reset after a saved write") << true << false << 6000 << 6001 << 0;
    // RAM is lost: the flash copy, or the defaults.
    QTest::newRow("power cycle after an unsaved write") << false << true << 6000 << 6000 << 0;
    QTest::newRow("power cycle after a saved write") << true << true << 6001 << 6001 << 1;
}

void SimModelTest::restarts()
{
    QFETCH(bool, saved);
    QFETCH(bool, power_cycle);
    QFETCH(int, in_force);
    QFETCH(int, read_back);
    QFETCH(int, source);
    Bench b;
    QByteArray c = FACTORY_BLOCK;
    c.replace(0, 4, hex("C0A8014D"));
    c[26] = char(6001 & 0xFF);
    c[27] = char(6001 >> 8);
    c[37] = 1;  // use flash config
    c[38] = saved ? 1 : 0;
    QCOMPARE(b.payload(0x31, c), spaced("000000"));
    {
        std::lock_guard<std::mutex> lk(b.model.m);
        if (power_cycle)
            b.model.power_up();
        else
            b.model.boot_application();
    }
    QCOMPARE(int(b.model.active.tcp_port), in_force);
    const QByteArray read = b.send(0x30).payload.mid(4);
    QCOMPARE(int(uint8_t(read[26]) | uint8_t(read[27]) << 8), read_back);
    QCOMPARE(int(read[36]), source);
}

// RAM holds what was written and survives a reset without coming into force;
// flash survives a power cycle; clearing flash or a factory reset brings the
// defaults back.
void SimModelTest::configuration_over_reboots()
{
    Bench b;
    auto block = [](const char* ip_hex, uint16_t port, bool save) {
        QByteArray c = FACTORY_BLOCK;
        c.replace(0, 4, hex(ip_hex));
        c[26] = char(port & 0xFF);
        c[27] = char(port >> 8);
        c[38] = save ? 1 : 0;
        return c;
    };
    auto read = [&] { return b.send(0x30).payload.mid(4).toHex(' '); };
    auto reboot = [&] {
        std::lock_guard<std::mutex> lk(b.model.m);
        b.model.boot_application();
    };
    auto power_cycle = [&] {
        std::lock_guard<std::mutex> lk(b.model.m);
        b.model.power_up();
    };
    // As read back: save_to_flash is not kept, config_source says where it came from.
    auto as_read = [](QByteArray c, int source) {
        c[36] = char(source);
        c[38] = 0;
        return c.toHex(' ');
    };
    const QByteArray a = block("C0A8014D", 6001, false);  // 192.168.1.77:6001
    QCOMPARE(b.payload(0x31, a), spaced("000000"));
    QCOMPARE(read(), as_read(a, 0));
    QCOMPARE(b.model.active.tcp_port, uint16_t(6000));  // not yet in force
    reboot();
    QCOMPARE(b.model.active.tcp_port, uint16_t(6000));  // a reset does not bring it into force
    QCOMPARE(read(), as_read(a, 0));
    power_cycle();  // never saved: gone
    QCOMPARE(read(), FACTORY_BLOCK.toHex(' '));

    // Saved with the write; a later unsaved write is neither in force after a
    // reset nor kept at the power cycle.
    QCOMPARE(b.payload(0x31, block("C0A8014D", 6001, true)), spaced("000000"));
    QCOMPARE(b.payload(0x31, block("C0A8014E", 6002, false)), spaced("000000"));
    reboot();
    QCOMPARE(b.model.active.tcp_port, uint16_t(6000));
    power_cycle();
    QCOMPARE(read(), as_read(a, 1));
    QCOMPARE(b.model.active.tcp_port, uint16_t(6001));

    // Saved by the flash command, then cleared: defaults after the power cycle.
    QCOMPARE(b.payload(0x31, block("C0A8014E", 6002, false)), spaced("000000"));
    QCOMPARE(b.payload(0x34), spaced("000000"));
    power_cycle();
    QCOMPARE(read(), as_read(block("C0A8014E", 6002, false), 1));
    QCOMPARE(b.payload(0x32), spaced("000000"));
    QCOMPARE(read(), as_read(block("C0A8014E", 6002, false), 1));  // RAM untouched until then
    power_cycle();
    QCOMPARE(read(), FACTORY_BLOCK.toHex(' '));

    // Factory reset: defaults at once, and after a power cycle.
    QCOMPARE(b.payload(0x31, block("C0A8014D", 6001, true)), spaced("000000"));
    QCOMPARE(b.payload(0x35), spaced("000000"));
    QCOMPARE(read(), FACTORY_BLOCK.toHex(' '));
    power_cycle();
    QCOMPARE(read(), FACTORY_BLOCK.toHex(' '));
    QCOMPARE(b.model.active.tcp_port, uint16_t(6000));
}

void SimModelTest::listen_address_after_boot_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("expected");  // configured local IP: 192.168.1.77
    QTest::newRow("loopback stays") << "127.0.0.1"
                                    << "127.0.0.1";
    QTest::newRow("other loopback address stays") << "127.0.0.5"
                                                  << "127.0.0.5";
    QTest::newRow("wildcard stays") << "0.0.0.0"
                                    << "0.0.0.0";
    QTest::newRow("own address follows the configuration") << "10.10.10.100"
                                                           << "192.168.1.77";
}

void SimModelTest::listen_address_after_boot()
{
    QFETCH(QString, bind);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(boot_listen_address(bind.toStdString(), {{192, 168, 1, 77}})), expected);
}

// A board's MAC, address and internal code show in the configuration read and
// the product data, and come back after a factory reset and a power cycle
// with empty flash: they are the board's own factory values.
void SimModelTest::board_identity_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QByteArray>("ip_mac");  // block bytes 0-3 and 20-25
    QTest::addColumn<QByteArray>("serial_field");
    const QByteArray factory_serial = hex("4b524c32363132313530303031000000");  // KRL2612150001
    QTest::newRow("factory board") << "127.0.0.1"
                                   << ""
                                   << ""
                                   << "" << hex("0A0A0A64 00606E905102") << factory_serial;
    QTest::newRow("every address: factory IP") << "0.0.0.0"
                                               << ""
                                               << ""
                                               << "" << hex("0A0A0A64 00606E905102") << factory_serial;
    QTest::newRow("own loopback address") << "127.0.0.3"
                                          << ""
                                          << ""
                                          << "" << hex("7F000003 00606E905102") << factory_serial;
    QTest::newRow("own address") << "10.10.10.101"
                                 << ""
                                 << ""
                                 << "" << hex("0A0A0A65 00606E905102") << factory_serial;
    QTest::newRow("named address, MAC and serial")
        << "0.0.0.0"
        << "10.10.10.107"
        << "02:4c:49:44:00:07"
        << "KRL2612150007" << hex("0A0A0A6B 024C49440007") << hex("4b524c32363132313530303037000000");
    QTest::newRow("serial of 16 bytes") << "127.0.0.1"
                                        << ""
                                        << ""
                                        << "ABCDEFGHIJKLMNOP" << hex("0A0A0A64 00606E905102")
                                        << QByteArray("ABCDEFGHIJKLMNOP");
}

void SimModelTest::board_identity()
{
    QFETCH(QString, bind);
    QFETCH(QString, ip);
    QFETCH(QString, mac);
    QFETCH(QString, serial);
    QFETCH(QByteArray, ip_mac);
    QFETCH(QByteArray, serial_field);
    SimOptions o;
    o.bind_address = bind.toStdString();
    o.ip = ip.toStdString();
    o.serial = serial.toStdString();
    if (!mac.isEmpty()) {
        std::array<uint8_t, 6> m{};
        QVERIFY(parse_mac(mac.toStdString(), &m));
        o.mac = m;
    }
    QCOMPARE(QString::fromStdString(identity_error(o)), QString());
    Bench b(o);
    auto identity = [&] {
        const QByteArray block = b.send(0x30).payload.mid(4);
        return (block.left(4) + block.mid(20, 6)).toHex(' ');
    };
    QCOMPARE(identity(), ip_mac.toHex(' '));
    QCOMPARE(b.send(0x46).payload.mid(33, 16).toHex(' '), serial_field.toHex(' '));

    QByteArray other = FACTORY_BLOCK;
    other.replace(20, 6, hex("AABBCCDDEEFF"));
    other[38] = 1;  // and into flash
    QCOMPARE(b.payload(0x31, other), spaced("000000"));
    QCOMPARE(b.payload(0x35), spaced("000000"));  // factory reset
    QCOMPARE(identity(), ip_mac.toHex(' '));
    {
        std::lock_guard<std::mutex> lk(b.model.m);
        b.model.power_up();
    }
    QCOMPARE(identity(), ip_mac.toHex(' '));
    QCOMPARE((QByteArray::fromRawData(reinterpret_cast<const char*>(b.model.active.mac.data()), 6)).toHex(' '),
             ip_mac.mid(4).toHex(' '));
}

// The identity options are read strictly: a wrong text is refused, not half taken.
void SimModelTest::identity_texts_data()
{
    QTest::addColumn<QString>("mac");
    QTest::addColumn<bool>("mac_ok");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("ip_ok");
    QTest::newRow("upper and lower case; dotted") << "02:4c:49:44:00:FF" << true << "10.10.10.150" << true;
    QTest::newRow("five pairs; three numbers") << "02:4C:49:44:00" << false << "10.10.10" << false;
    QTest::newRow("dashes; five numbers") << "02-4C-49-44-00-01" << false << "10.10.10.1.1" << false;
    QTest::newRow("not hex; over 255") << "02:4C:49:44:00:0G" << false << "10.10.10.256" << false;
    QTest::newRow("trailing text") << "02:4C:49:44:00:01 " << false << "10.10.10.1x" << false;
}

void SimModelTest::identity_texts()
{
    QFETCH(QString, mac);
    QFETCH(bool, mac_ok);
    QFETCH(QString, ip);
    QFETCH(bool, ip_ok);
    std::array<uint8_t, 6> m{};
    QCOMPARE(parse_mac(mac.toStdString(), &m), mac_ok);
    if (mac_ok)
        QCOMPARE(QString::fromStdString(mac_text(m)), mac.toUpper());
    SimOptions o;
    o.ip = ip.toStdString();
    QCOMPARE(identity_error(o).empty(), ip_ok);
    o.ip.clear();
    o.serial = "KRL26121500010001";  // 17 bytes: longer than the field
    QVERIFY(!identity_error(o).empty());
}

// A first-order approach with the time constant of the options.
void SimModelTest::motor_approaches_target()
{
    SimOptions o;
    o.motor_time_constant_s = 0.5;
    Bench b(o);
    QCOMPARE(b.payload(0x26, hex("5000")), spaced("000000"));
    QCOMPARE(b.payload(0x70), spaced("00 01 A816 5000 6400"));  // target 8.0, still 10.0
    b.advance_ms(500);                                          // one time constant: 10 - 2 * 0.632
    QCOMPARE(b.payload(0x70), spaced("00 01 CB13 5000 5700"));  // 8.7 Hz, duty 50.67 %
    b.advance_ms(60000);
    QCOMPARE(b.payload(0x70), spaced("00 01 2012 5000 5000"));  // settled at 8.0 Hz, duty 46.40 %
    // Speed 0: the commanded speed ends and the motor heads back to its
    // internal 10 Hz, running all the while.
    QCOMPARE(b.payload(0x26, hex("0000")), spaced("000000"));
    QCOMPARE(b.payload(0x70), spaced("00 01 2012 6400 5000"));
    b.advance_ms(60000);
    QCOMPARE(b.payload(0x70), spaced("00 01 A816 6400 6400"));
    QCOMPARE(b.payload(0x26, hex("8200")), spaced("000000"));
    b.advance_ms(60000);
    QCOMPARE(b.payload(0x70), spaced("00 01 741D 8200 8200"));  // 13.0 Hz, duty 75.40 %
    {
        std::lock_guard<std::mutex> lk(b.model.m);
        b.model.boot_application();  // a reset forgets the commanded speed
    }
    QCOMPARE(b.payload(0x70), spaced("00 01 A816 6400 6400"));
}

// The replies a motor auto test sees with its default pauses and the default
// motor: status, speed 8.0 Hz, 3.0 s, status, speed 0, 0.5 s, status.
void SimModelTest::motor_auto_test_data()
{
    QTest::addColumn<double>("hold_hz");
    QTest::addColumn<QByteArray>("step3");
    QTest::addColumn<QByteArray>("step5");
    // Running at 8.0 Hz (error 0.0 Hz); after the stop still running, on the
    // way back to its internal 10 Hz (the test warns that it still runs).
    QTest::newRow("default motor") << 0.0 << hex("00 01 2112 5000 5000") << hex("00 01 5C15 6400 5E00");
    // Held at one speed: running with an error (the test warns), and after the
    // stop still at that speed.
    QTest::newRow("motor held at 10 Hz") << 10.0 << hex("00 01 A816 5000 6400") << hex("00 01 A816 6400 6400");
    QTest::newRow("motor held at 7.5 Hz") << 7.5 << hex("00 01 FE10 5000 4B00") << hex("00 01 FE10 6400 4B00");
}

void SimModelTest::motor_auto_test()
{
    QFETCH(double, hold_hz);
    QFETCH(QByteArray, step3);
    QFETCH(QByteArray, step5);
    SimOptions o;  // the default time constant
    o.faults.motor_hold_hz = hold_hz;
    Bench b(o);
    QCOMPARE(b.payload(0x70).left(5), spaced("00 01"));
    QCOMPARE(b.payload(0x26, hex("5000")), spaced("000000"));
    b.advance_ms(3000);
    QCOMPARE(b.payload(0x70), step3.toHex(' '));
    QCOMPARE(b.payload(0x26, hex("0000")), spaced("000000"));
    b.advance_ms(500);
    QCOMPARE(b.payload(0x70), step5.toHex(' '));
}

// Command-link upgrade of a 5-byte image: START, DATA with 0xFF padding,
// STATUS, VERIFY; the firmware version moves on.
void SimModelTest::app_upgrade_sequence()
{
    Bench b;
    const QByteArray image = hex("0102030405");
    QByteArray packet = hex("00000001") + image + QByteArray(251, char(0xFF));
    QCOMPARE(b.payload(0x50, hex("0500000000010100f4990b47")), spaced("000000"));
    QCOMPARE(b.payload(0x54), spaced("010000"));
    QCOMPARE(b.payload(0x51, packet), spaced("000000"));
    QCOMPARE(b.payload(0x54), spaced("020064"));
    const HandlerResult v = b.send(0x52);
    QCOMPARE(v.payload.toHex(' '), spaced("000000"));
    QCOMPARE(int(v.after), int(After::AppRestart));
    QCOMPARE(b.model.installed, image);
    // 1.2.0.16, build hash = the image's CRC-32, in both version reads.
    const QByteArray record = spaced("01020010 5F293501 F4990B47 00000000");
    QCOMPARE(b.send(0x41).payload.mid(1).toHex(' '), record);
    QCOMPARE(b.send(0x40).payload.mid(1, 16).toHex(' '), record);

    // The next upgrade moves the version on again.
    QCOMPARE(b.payload(0x50, hex("0500000000010100f4990b47")), spaced("000000"));
    QCOMPARE(b.payload(0x51, packet), spaced("000000"));
    QCOMPARE(b.payload(0x52), spaced("000000"));
    QCOMPARE(b.payload(0x41).left(14), spaced("00 01020011"));
}

void SimModelTest::bootloader_sequence()
{
    SimOptions o;
    o.faults.bootloader_close_at_packet = 1;
    Bench b(o);
    const QByteArray packet = hex("00000001") + hex("0102030405") + QByteArray(251, '\0');
    QCOMPARE(b.boot(0x50, hex("0500000000010100f4990b47")), spaced("00"));
    QCOMPARE(b.boot(0x51, hex("01000001") + QByteArray(256, '\0')), QByteArray());  // closes at packet 1
    QCOMPARE(int(dispatch_bootloader(b.model, 0x51, hex("01000001") + QByteArray(256, '\0')).after), int(After::Drop));
    QCOMPARE(b.boot(0x51, hex("00000001") + QByteArray(256, char(0xFF))), spaced("01"));  // wrong padding
    QCOMPARE(b.boot(0x51, packet), spaced("00"));
    QCOMPARE(b.boot(0x53), spaced("01"));  // not a bootloader command
    const HandlerResult v = dispatch_bootloader(b.model, 0x52, {});
    QCOMPARE(v.payload.toHex(' '), spaced("00"));
    QCOMPARE(int(v.after), int(After::AppRestart));
    QCOMPARE(b.payload(0x41).left(14), spaced("00 01020010"));
    QCOMPARE(b.boot(0x52), spaced("010800"));  // nothing started since
    // A wrong CRC is refused at VERIFY with INVALID_CRC.
    QCOMPARE(b.boot(0x50, hex("0500000000010100f4990b48")), spaced("00"));
    QCOMPARE(b.boot(0x51, packet), spaced("00"));
    QCOMPARE(b.boot(0x52), spaced("010200"));
}

void SimModelTest::fault_writer_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("pieces");  // hex of each write
    QTest::addColumn<QList<int>>("sleeps");
    QTest::addColumn<int>("second");  // how the second frame went
    const int sent = int(FaultWriter::Written::Sent);
    QTest::newRow("clean") << "" << QStringList{"0102030405"} << QList<int>{} << sent;
    // Junk C3, C3^1D, C3^3A in front; the last CRC byte 05 ^ 5A.
    QTest::newRow("junk and wrong CRC") << "spoil" << QStringList{"c3def9010203045f"} << QList<int>{} << sent;
    QTest::newRow("pieces of 2 with pauses")
        << "pieces" << QStringList{"0102", "0304", "05"} << QList<int>{7, 7} << sent;
    QTest::newRow("delay first") << "delay" << QStringList{"0102030405"} << QList<int>{150} << sent;
    QTest::newRow("close after 2 frames")
        << "close" << QStringList{"0102030405"} << QList<int>{} << int(FaultWriter::Written::SentThenClose);
}

// What reaches the wire for the frame 01 02 03 04 05.
void SimModelTest::fault_writer()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, pieces);
    QFETCH(QList<int>, sleeps);
    QFETCH(int, second);
    SimFaults f;
    if (fault == "spoil") {
        f.garbage_bytes = 3;
        f.bad_crc = true;
    }
    if (fault == "pieces") {
        f.chunk_size = 2;
        f.chunk_pause_ms = 7;
    }
    if (fault == "delay")
        f.reply_delay_ms = 150;
    if (fault == "close")
        f.close_after_frames = 2;
    QStringList got;
    QList<int> slept;
    FaultWriter w(
        f,
        [&](const char* d, size_t n) {
            got << QString::fromLatin1(QByteArray(d, int(n)).toHex());
            return true;
        },
        [&](int ms) {
            slept << ms;
            return true;
        });
    QCOMPARE(int(w.write_reply(hex("0102030405"))), int(FaultWriter::Written::Sent));
    QCOMPARE(got, pieces);
    QCOMPARE(slept, sleeps);
    QCOMPARE(int(w.write_reply(hex("0102030405"))), second);
}

// The bootloader's own pieces; the command link's switches leave its replies alone.
void SimModelTest::bootloader_reply_in_pieces()
{
    SimFaults f;
    f.chunk_size = 2;
    f.reply_delay_ms = 100;
    f.garbage_bytes = 4;
    QStringList got;
    QList<int> slept;
    FaultWriter w(
        f,
        [&](const char* d, size_t n) {
            got << QString::fromLatin1(QByteArray(d, int(n)).toHex());
            return true;
        },
        [&](int ms) {
            slept << ms;
            return true;
        });
    const QByteArray accepted = boot_frame(0x50, hex("00"));
    QCOMPARE(int(w.write_boot_reply(accepted)), int(FaultWriter::Written::Sent));
    QCOMPARE(got, QStringList{"52494b4c0150010000"});
    QVERIFY(slept.isEmpty());

    f.bootloader_chunk_size = 3;
    f.bootloader_chunk_pause_ms = 20;
    got.clear();
    QCOMPARE(int(w.write_boot_reply(accepted)), int(FaultWriter::Written::Sent));
    QCOMPARE(got, (QStringList{"52494b", "4c0150", "010000"}));
    QCOMPARE(slept, (QList<int>{20, 20}));
}

// Requests as "source@ms"; the answers as one digit per request (1 answered).
void SimModelTest::discovery_answer_limit_data()
{
    QTest::addColumn<int>("per_source");
    QTest::addColumn<int>("total");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("answered");
    auto burst = [](const char* at, int n) {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << QString::fromLatin1(at);
        return out;
    };
    QTest::newRow("a scan's three requests, each answered twice") << 10 << 50 << burst("a@0", 6) << "111111";
    QTest::newRow("the eleventh in a second is ignored; a tenth of a second buys one more")
        << 10 << 50 << burst("a@0", 11) + burst("a@100", 2) << "1111111111010";
    QTest::newRow("another source has its own budget")
        << 10 << 50 << burst("a@0", 11) + burst("b@0", 1) << "111111111101";
    QTest::newRow("all sources together") << 10 << 15 << burst("a@0", 10) + burst("b@0", 10) << "11111111111111100000";
    QTest::newRow("a second later the full budget again")
        << 10 << 50 << burst("a@0", 10) + burst("a@1000", 11) << "111111111111111111110";
    QTest::newRow("no limit") << 0 << 0 << burst("a@0", 100) << QString(100, QLatin1Char('1'));
}

void SimModelTest::discovery_answer_limit()
{
    QFETCH(int, per_source);
    QFETCH(int, total);
    QFETCH(QStringList, requests);
    QFETCH(QString, answered);
    AnswerLimit limit(per_source, total);
    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    QString got;
    for (const QString& r : requests) {
        const QString source = r.section(QLatin1Char('@'), 0, 0);
        const int ms = r.section(QLatin1Char('@'), 1).toInt();
        got +=
            limit.allow(source.toStdString(), t0 + std::chrono::milliseconds(ms)) ? QLatin1Char('1') : QLatin1Char('0');
    }
    QCOMPARE(got, answered);
}

void SimModelTest::discovery_shared_fairly_data()
{
    QTest::addColumn<int>("flooders");
    QTest::addColumn<int>("rate");  // requests a second from each
    QTest::newRow("6 addresses, 500/s each") << 6 << 500;
    QTest::newRow("20 addresses, 200/s each") << 20 << 200;
}

// A flood from many addresses takes its share of the answers and no more: a
// scanner that sends its three requests once a second is answered every
// second (before, the flood took every answer the total allowed). Against
// more addresses than the total has answers a second no share can hold one
// for it.
void SimModelTest::discovery_shared_fairly()
{
    QFETCH(int, flooders);
    QFETCH(int, rate);
    struct Request {
        int64_t us;
        std::string source;
    };
    std::vector<Request> requests;
    constexpr int SECONDS = 14;
    for (int sec = 0; sec < SECONDS; ++sec) {
        for (int f = 0; f < flooders; ++f)
            for (int i = 0; i < rate; ++i)
                requests.push_back({sec * 1000000LL + i * 1000000LL / rate + f, "flood" + std::to_string(f)});
        for (int i = 0; i < 3; ++i)
            requests.push_back({sec * 1000000LL + 500700 + i * 50000, "scanner"});
    }
    std::stable_sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) { return a.us < b.us; });
    AnswerLimit limit(10, 50);
    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    std::vector<int> answered(SECONDS, 0);
    int flood_answers = 0;
    for (const Request& r : requests) {
        const bool yes = limit.allow(r.source, t0 + std::chrono::microseconds(r.us));
        if (r.source == "scanner")
            answered[size_t(r.us / 1000000)] += yes;
        else
            flood_answers += yes;
    }
    for (int sec = 0; sec < SECONDS; ++sec)
        QVERIFY2(answered[size_t(sec)] >= 1, qPrintable(QStringLiteral("scan %1 not answered").arg(sec)));
    QVERIFY(flood_answers <= 50 * (SECONDS + 1));  // the total holds
}

QTEST_GUILESS_MAIN(SimModelTest)
#include "sim_model_test.moc"
