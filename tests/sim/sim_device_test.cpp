// The simulated device, seen from the wire: its replies against literal byte
// layouts, both upgrade paths end to end, the scan stream and the fault
// switches. Everything runs on 127.0.0.1 with ephemeral ports.

#include "link/tcp_command.h"
#include "sim/device_encoders.h"
#include "sim/sim_device.h"
#include "sim_test_client.h"
#include "support/bytes.h"
#include "support/firmware_image.h"
#include "support/free_ports.h"

#include <QtTest>

#include <chrono>
#include <thread>

using namespace sim;
using simtest::Client;
using simtest::rd;

namespace {

const QByteArray FACTORY_BLOCK =
    QByteArray::fromHex("0A0A0A640A0A0A01FFFFFF000A0A0AFF0A0A0A0600606E90510270178813581B921F881300000000");

// A device with short delays, so reboots and restarts do not hold a test up.
SimOptions quick_options()
{
    SimOptions o;
    o.reboot_delay_ms = 50;
    o.bootloader_delay_ms = 50;
    o.app_restart_delay_ms = 50;
    o.motor_time_constant_s = 0.02;
    return o;
}

QByteArray start_payload(uint32_t size, uint32_t crc, int packets = -1)
{
    QByteArray p;
    simtest::le(p, size, 4);
    simtest::le(p, 256, 2);
    simtest::le(p, packets >= 0 ? uint32_t(packets) : (size + 255) / 256, 2);
    simtest::le(p, crc, 4);
    return p;
}

QByteArray data_payload(const QByteArray& image, int index, char fill)
{
    QByteArray p;
    simtest::le(p, uint32_t(index), 2);
    simtest::le(p, 256, 2);
    QByteArray chunk = image.mid(index * 256, 256);
    chunk.append(QByteArray(256 - chunk.size(), fill));
    p.append(chunk);
    return p;
}

// A UDP socket on 127.0.0.1 for the scan stream to arrive at.
struct ScanSink {
    net::Socket sock = net::Socket::udp();
    ScanSink()
    {
        sock.bind("127.0.0.1", 0);
        sock.set_recv_timeout(0.05);
    }
    uint16_t port() const { return sock.local_port(); }
    // Every datagram that arrives within `ms`.
    QList<QByteArray> collect(int ms, int stop_after = 1 << 30)
    {
        QList<QByteArray> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until && out.size() < stop_after) {
            const net::IoResult r = sock.recv(buf, sizeof buf);
            if (r.ok())
                out.append(QByteArray(buf, int(r.bytes)));
        }
        return out;
    }
};

}  // namespace

class SimDeviceTest : public QObject {
    Q_OBJECT

private slots:
    void checksums();
    void encoders_data();
    void encoders();
    void replies_data();
    void replies();
    void every_code_gets_one_well_formed_frame();
    void all_versions_layout();
    void discovery();
    void discovery_answers_limited();
    void get_data_answers_limited();
    void configuration_and_reboot();
    void flash_operations();
    void reboot_and_power_cycle_stay_on_loopback();
    void motor_follows_target();
    void faults_data();
    void faults();
    void close_after_frames();
    void one_client_at_a_time_data();
    void one_client_at_a_time();
    void record_stays_bounded_data();
    void record_stays_bounded();
    void app_upgrade_end_to_end();
    void app_upgrade_refusals_data();
    void app_upgrade_refusals();
    void bootloader_upgrade_data();
    void bootloader_upgrade();
    void bootloader_faults();
    void scan_stream_data();
    void scan_stream();
    void scan_stream_malformed();
    void scan_stream_fast_keeps_order_and_count();
};

void SimDeviceTest::checksums()
{
    QCOMPARE(crc32_iso_hdlc(QByteArray("123456789")), 0xCBF43926u);
    QCOMPARE(crc32_iso_hdlc(QByteArray()), 0u);
    QCOMPARE(simtest::crc16_bitwise("123456789"), uint16_t(0x4B37));
}

void SimDeviceTest::encoders_data()
{
    QTest::addColumn<QByteArray>("produced");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("bootloader START header") << boot_frame(0x50, QByteArray(12, 0)).left(8) << hex("52494B4C01500C00");
    QTest::newRow("bootloader DATA header") << boot_frame(0x51, QByteArray(260, 0)).left(8) << hex("52494B4C01510401");
    QTest::newRow("bootloader VERIFY") << boot_frame(0x52, {}) << hex("52494B4C01520000");
    QTest::newRow("factory configuration block") << net_config_block(NetConfig()) << FACTORY_BLOCK;
    QTest::newRow("status reply") << status_reply(1, 0x0102) << hex("010201");
    QTest::newRow("motor status") << motor_status_reply(1, 1, 4552, 80, 78) << hex("0101C81150004E00");
    QTest::newRow("version record, u32 type")
        << version_record({1, 2, 0, 7, 0x01020304, 0xA1B2C3D4, 0x11223344}) << hex("0102000704030201D4C3B2A144332211");
}

void SimDeviceTest::encoders()
{
    QFETCH(QByteArray, produced);
    QFETCH(QByteArray, expected);
    QCOMPARE(produced.toHex(' '), expected.toHex(' '));
}

// One command, one reply: the code, the payload and the frame's CRC.
void SimDeviceTest::replies_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QByteArray>("reply_payload");
    QTest::addColumn<int>("reply_cmd");
    QTest::newRow("unknown code -> NACK, error 4") << 0x09 << hex("010400") << 0x81;
    QTest::newRow("unknown code 200") << 200 << hex("010400") << 0x81;
    QTest::newRow("ACK, a named code, is answered") << 0x80 << hex("000000") << 0x80;
    QTest::newRow("heartbeat") << 0xFF << hex("000000") << 0xFF;
    QTest::newRow("calibrate") << 0x08 << hex("000000") << 0x08;
    QTest::newRow("filter on") << 0x2E << hex("000000") << 0x2E;
    QTest::newRow("firmware version") << 0x41
                                      << hex("00"
                                             "0102000F"
                                             "5F293501"
                                             "219E3C5A"
                                             "00000000")
                                      << 0x41;
    QTest::newRow("hardware version") << 0x42
                                      << hex("00"
                                             "02010000"
                                             "CD253501"
                                             "00000000"
                                             "01000000")
                                      << 0x42;
    QTest::newRow("protocol version") << 0x44
                                      << hex("00"
                                             "01000000"
                                             "00000000"
                                             "00000000"
                                             "03000000")
                                      << 0x44;
    QTest::newRow("configuration read") << 0x30 << (hex("01000000") + FACTORY_BLOCK) << 0x30;
    QTest::newRow("motor at its internal 10 Hz") << 0x70
                                                 << hex("0001A816"
                                                        "6400"
                                                        "6400")
                                                 << 0x70;
    QTest::newRow("sample rate") << 0x27 << hex("00A00F") << 0x27;
    QTest::newRow("ACC board flag") << 0x28 << hex("0001") << 0x28;
    QTest::newRow("OTA status, idle") << 0x54 << hex("000000") << 0x54;
    QTest::newRow("OTA data before start") << 0x51 << hex("010800") << 0x51;
    QTest::newRow("OTA verify before start") << 0x52 << hex("010800") << 0x52;
}

void SimDeviceTest::replies()
{
    QFETCH(int, cmd);
    QFETCH(QByteArray, reply_payload);
    QFETCH(int, reply_cmd);
    SimOptions o = quick_options();
    o.record_frames = 16;
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    const auto r = c.exchange(cmd);
    QVERIFY(r);
    QCOMPARE(r->cmd, reply_cmd);
    QCOMPARE(r->payload.toHex(' '), reply_payload.toHex(' '));
    QVERIFY(r->crc_ok);
    QVERIFY(r->skipped.isEmpty());
    // The device saw the frame as sent.
    const auto got = dev.received();
    QCOMPARE(int(got.size()), 1);
    QCOMPARE(got[0].cmd, cmd);
    QVERIFY(got[0].crc_ok);
}

// Any client can drive every code: each one is answered by exactly one frame
// with a correct CRC, carrying the same code (named codes) or a NACK with error
// 4 (codes without a name). The two codes that drop the link go last.
void SimDeviceTest::every_code_gets_one_well_formed_frame()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    QList<int> codes;
    for (int code = 0; code <= 255; ++code) {
        if (code != 0x07 && code != 0x55)
            codes << code;
    }
    codes << 0x07;
    for (int code : codes) {
        const auto r = c.exchange(code);
        QVERIFY2(r, qPrintable(QStringLiteral("no reply to code %1").arg(code)));
        QVERIFY2(r->crc_ok, qPrintable(QStringLiteral("bad CRC in the reply to code %1").arg(code)));
        if (TcpCommand::is_known(code)) {
            QCOMPARE(r->cmd, code);
        } else {
            QCOMPARE(r->cmd, int(TcpCommand::NACK));
            QCOMPARE(r->payload.toHex(' '), QByteArray("01 04 00"));
        }
    }
    QVERIFY(c.closed_by_peer());
}

void SimDeviceTest::all_versions_layout()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    const auto all = c.exchange(0x40);
    QVERIFY(all);
    QCOMPARE(all->payload.size(), 97);
    QCOMPARE(int(all->payload[0]), 0);
    // Each of the six records sits at 1 + 16 * i with its type byte at +12;
    // the records agree with the single-version replies.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(int(all->payload[1 + 16 * i + 12]), i);
    for (int code = 0x41; code <= 0x44; ++code) {
        const auto one = c.exchange(code);
        QVERIFY(one);
        QCOMPARE(one->payload.mid(1, 16), all->payload.mid(1 + 16 * (code - 0x41), 16));
    }
    const auto product = c.exchange(0x46);
    QVERIFY(product);
    QCOMPARE(product->payload.size(), 82);
    QCOMPARE(product->payload.mid(1, 16), QByteArray("Kirelo LiDAR\0\0\0\0", 16));
    QVERIFY(product->payload.mid(49, 32).startsWith("KRL-"));
    QCOMPARE(int(product->payload[81]), 2);  // hardware revision after the part number
}

void SimDeviceTest::discovery()
{
    SimOptions o = quick_options();
    o.faults.discovery_twice = false;
    SimDevice dev(o);
    QVERIFY(dev.start());
    net::Socket s = net::Socket::udp();
    s.bind("127.0.0.1", 0);
    s.set_recv_timeout(1.0);
    const net::Endpoint to{"127.0.0.1", dev.discovery_port()};
    char buf[512];

    // Not a request (type 2, wrong marker, too short): no answer.
    for (const char* bad : {"5241444c01020100", "5241444d01010100", "5241444c010101"}) {
        const QByteArray d = hex(bad);
        s.send_to(d.constData(), size_t(d.size()), to);
    }
    const QByteArray req = hex("5241444c01010100");
    QVERIFY(s.send_to(req.constData(), size_t(req.size()), to).ok());
    net::Endpoint from;
    const net::IoResult r = s.recv_from(buf, sizeof buf, &from);
    QVERIFY(r.ok());
    QCOMPARE(from.port, dev.discovery_port());
    const QByteArray d(buf, int(r.bytes));
    QCOMPARE(d.size(), 110);
    QCOMPARE(d.left(8).toHex(' '), hex("5241444c01020100").toHex(' '));
    QCOMPARE(d.mid(8, 16), QByteArray("Kirelo LiDAR\0\0\0\0", 16));
    QCOMPARE(d.mid(24, 16), QByteArray("KL-2D360-E\0\0\0\0\0\0", 16));
    QCOMPARE(d.mid(40, 16), QByteArray("KRL2612150001\0\0\0", 16));
    QCOMPARE(d.mid(56, 4).toHex(), QByteArray("0a0a0a64"));      // configured address
    QCOMPARE(d.mid(60, 6).toHex(), QByteArray("00606e905102"));  // MAC
    QCOMPARE(rd(d, 66, 2), uint32_t(dev.command_port()));        // where the link listens
    QCOMPARE(rd(d, 68, 2), 5000u);
    QCOMPARE(d.mid(70, 4).toHex(), QByteArray("0102000f"));  // firmware 1.2.0.15
    QCOMPARE(int(d[74]), 1);                                 // normal
    QCOMPARE(d.mid(75, 3), QByteArray(3, '\0'));
    QVERIFY(d.mid(78, 32).startsWith("KRL-LIDAR"));
    s.set_recv_timeout(0.2);
    QVERIFY(!s.recv_from(buf, sizeof buf, &from).ok());  // the bad ones got nothing
    s.set_recv_timeout(1.0);

    // The duplicate-answer fault.
    SimOptions o2 = quick_options();
    o2.faults.discovery_twice = true;
    SimDevice twice(o2);
    QVERIFY(twice.start());
    s.send_to(req.constData(), size_t(req.size()), {"127.0.0.1", twice.discovery_port()});
    QVERIFY(s.recv_from(buf, sizeof buf, &from).ok());
    QVERIFY(s.recv_from(buf, sizeof buf, &from).ok());
}

// A burst of requests from one source gets a limited number of answers; the
// rest are counted as ignored.
void SimDeviceTest::discovery_answers_limited()
{
    SimOptions o = quick_options();
    o.discovery_answers_per_source = 5;
    o.discovery_answers_total = 0;
    SimDevice dev(o);
    QVERIFY(dev.start());
    net::Socket s = net::Socket::udp();
    QVERIFY(s.bind("127.0.0.1", 0));
    const QByteArray req = hex("5241444c01010100");
    const int sent = 20;
    for (int i = 0; i < sent; ++i)
        QVERIFY(s.send_to(req.constData(), size_t(req.size()), {"127.0.0.1", dev.discovery_port()}).ok());
    QTRY_COMPARE_WITH_TIMEOUT(dev.discovery_replies_sent() + dev.discovery_requests_ignored(), uint64_t(sent), 5000);
    const uint64_t answered = dev.discovery_replies_sent();
    // Five at once, and one more for every fifth of a second the burst took.
    QVERIFY2(answered >= 5 && answered < uint64_t(sent), qPrintable(QString::number(answered)));
    s.set_recv_timeout(0.3);
    char buf[512];
    net::Endpoint from;
    uint64_t arrived = 0;
    while (s.recv_from(buf, sizeof buf, &from).ok())
        ++arrived;
    QCOMPARE(arrived, answered);
}

// Each GET_DATA sends a scan frame to the scan target, not to the asker: a
// burst of requests is answered up to the limit a second, the rest ignored.
void SimDeviceTest::get_data_answers_limited()
{
    ScanSink sink;
    SimOptions o = quick_options();
    o.scan_target_port = sink.port();
    o.get_data_answers_per_s = 20;
    SimDevice dev(o);
    QVERIFY(dev.start());
    simtest::Client c;
    QVERIFY(c.connect(dev.command_port()));
    const int sent = 200;
    for (int i = 0; i < sent; ++i)
        QVERIFY(c.send(0x10));
    QTRY_COMPARE_WITH_TIMEOUT(dev.scan_frames_sent() + dev.get_data_ignored(), uint64_t(sent), 5000);
    // Twenty at once, and one more for every twentieth of a second the burst took.
    QVERIFY2(dev.scan_frames_sent() >= 20 && dev.scan_frames_sent() < 100,
             qPrintable(QString::number(dev.scan_frames_sent())));
}

// A written configuration reads back at once, but a reset does not bring it
// into force: the device comes back on the same port. Saved to flash, it
// comes into force at the power cycle: the device comes back on the new port.
void SimDeviceTest::configuration_and_reboot()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    const uint16_t old_port = dev.command_port();
    Client c;
    QVERIFY(c.connect(old_port));

    const uint16_t new_port = free_tcp_port();
    QByteArray block = FACTORY_BLOCK;
    block[26] = char(new_port & 0xFF);
    block[27] = char(new_port >> 8);
    block[30] = char(0x59);  // remote UDP port 7001
    auto r = c.exchange(0x31, block);
    QVERIFY(r);
    QCOMPARE(r->payload.toHex(), QByteArray("000000"));
    r = c.exchange(0x30);
    QVERIFY(r);
    QCOMPARE(r->payload.mid(4).toHex(' '), block.toHex(' '));
    QCOMPARE(dev.active_config().tcp_port, uint16_t(6000));  // not yet in force
    QCOMPARE(dev.command_port(), old_port);

    r = c.exchange(0x07);
    QVERIFY(r);
    QCOMPARE(r->payload.toHex(), QByteArray("000000"));
    QVERIFY(c.closed_by_peer());
    QVERIFY(dev.wait_for_mode(SimMode::Restarting, 1000));
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QCOMPARE(dev.command_port(), old_port);
    QCOMPARE(dev.active_config().tcp_port, uint16_t(6000));
    QCOMPARE(dev.scan_target().port, uint16_t(7000));
    QVERIFY(c.connect(old_port));
    r = c.exchange(0x30);
    QVERIFY(r);
    QCOMPARE(r->payload.mid(4).toHex(' '), block.toHex(' '));           // still in RAM
    QCOMPARE(c.exchange(0x34)->payload.toHex(), QByteArray("000000"));  // saved to flash

    dev.power_cycle();
    QVERIFY(c.closed_by_peer());
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QCOMPARE(dev.command_port(), new_port);
    QCOMPARE(dev.active_config().remote_udp_port, uint16_t(7001));
    QCOMPARE(dev.scan_target().port, uint16_t(7001));
    QCOMPARE(dev.scan_target().ip, std::string("127.0.0.1"));  // loopback device, loopback target
    QVERIFY(c.connect(new_port));
    r = c.exchange(0x30);
    QVERIFY(r);
    QCOMPARE(rd(r->payload, 4 + 26, 2), uint32_t(new_port));

    // A short block is refused and changes nothing.
    r = c.exchange(0x31, block.left(39));
    QVERIFY(r);
    QCOMPARE(int(r->payload[0]), 1);
}

// Save, reload, clear and factory reset against the flash copy.
void SimDeviceTest::flash_operations()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    auto status = [&](int cmd, const QByteArray& payload = {}) {
        const auto r = c.exchange(cmd, payload);
        return r ? r->payload.toHex() : QByteArray("none");
    };
    auto read_block = [&] {
        const auto r = c.exchange(0x30);
        return r ? r->payload.mid(4) : QByteArray();
    };

    QCOMPARE(status(0x33), QByteArray("010100"));  // nothing in flash to reload
    QByteArray changed = FACTORY_BLOCK;
    changed[3] = char(101);
    QCOMPARE(status(0x31, changed), QByteArray("000000"));
    QCOMPARE(status(0x34), QByteArray("000000"));  // save
    QVERIFY(dev.has_flash_config());
    QCOMPARE(status(0x35), QByteArray("000000"));  // factory reset empties flash too
    QCOMPARE(read_block().toHex(' '), FACTORY_BLOCK.toHex(' '));
    QVERIFY(!dev.has_flash_config());

    // "Use flash" + "save to flash" in one write: flash holds it, and after a
    // reboot the configuration comes from flash.
    changed[37] = 1;
    changed[38] = 1;
    QCOMPARE(status(0x31, changed), QByteArray("000000"));
    QVERIFY(dev.has_flash_config());
    QCOMPARE(status(0x35), QByteArray("000000"));
    QCOMPARE(status(0x31, changed), QByteArray("000000"));
    QCOMPARE(status(0x33), QByteArray("000000"));  // reload
    QByteArray back = read_block();
    QCOMPARE(int(back[3]), 101);
    QCOMPARE(int(back[36]), 1);  // config source: flash
    QCOMPARE(int(back[37]), 1);

    QCOMPARE(status(0x32), QByteArray("000000"));  // clear
    QVERIFY(!dev.has_flash_config());
    QCOMPARE(status(0x33), QByteArray("010100"));
}

// A loopback device keeps its loopback address whatever IP its configuration
// names; only the port follows, at the power cycle (a reset changes nothing).
// A power cycle loses what was written to RAM and comes back with the flash
// copy.
void SimDeviceTest::reboot_and_power_cycle_stay_on_loopback()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    QCOMPARE(dev.listen_address(), std::string("127.0.0.1"));
    Client c;
    QVERIFY(c.connect(dev.command_port()));

    const uint16_t saved_port = free_tcp_port();
    QByteArray block = FACTORY_BLOCK;
    block.replace(0, 4, hex("C0A8014D"));  // 192.168.1.77
    block[26] = char(saved_port & 0xFF);
    block[27] = char(saved_port >> 8);
    block[38] = 1;  // save to flash as well
    const uint16_t first_port = dev.command_port();
    QCOMPARE(c.exchange(0x31, block)->payload.toHex(), QByteArray("000000"));
    QCOMPARE(c.exchange(0x07)->payload.toHex(), QByteArray("000000"));
    QVERIFY(c.closed_by_peer());
    QVERIFY(dev.wait_for_mode(SimMode::Restarting, 1000));
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QCOMPARE(dev.command_port(), first_port);
    QVERIFY(c.connect(first_port));
    dev.power_cycle();
    QVERIFY(c.closed_by_peer());
    // The device is back when it listens on the saved port (a slow machine
    // may still show the link before the cycle for a moment).
    QTRY_COMPARE_WITH_TIMEOUT(dev.command_port(), saved_port, 5000);
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QCOMPARE(dev.listen_address(), std::string("127.0.0.1"));
    QCOMPARE(dev.scan_target().ip, std::string("127.0.0.1"));
    QVERIFY(c.connect(saved_port));
    QCOMPARE(c.exchange(0x30)->payload.mid(4, 4).toHex(), QByteArray("c0a8014d"));

    // Written to RAM only, then the power goes: the flash copy comes back.
    QByteArray unsaved = block;
    unsaved[3] = char(78);
    unsaved[38] = 0;
    QCOMPARE(c.exchange(0x31, unsaved)->payload.toHex(), QByteArray("000000"));
    QCOMPARE(c.exchange(0x30)->payload.mid(4, 4).toHex(), QByteArray("c0a8014e"));
    dev.power_cycle();
    QVERIFY(c.closed_by_peer());
    // The device is back when it listens on the saved port (a slow machine
    // may still show the link before the cycle for a moment).
    QTRY_COMPARE_WITH_TIMEOUT(dev.command_port(), saved_port, 5000);
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QCOMPARE(dev.listen_address(), std::string("127.0.0.1"));
    QVERIFY(c.connect(saved_port));
    const auto r = c.exchange(0x30);
    QVERIFY(r);
    QCOMPARE(r->payload.mid(4, 4).toHex(), QByteArray("c0a8014d"));
    QCOMPARE(int(r->payload[4 + 36]), 1);  // from flash
}

void SimDeviceTest::motor_follows_target()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    auto motor = [&] {
        const auto r = c.exchange(0x70);
        return r ? r->payload : QByteArray();
    };
    // The motor status once the speed reads `target` (0.1 Hz) and the duty,
    // which follows the exact speed, `duty` (any when 0).
    QByteArray st;
    auto settled_at = [&](uint32_t target, uint32_t duty = 0) {
        st = motor();
        return st.size() == 8 && rd(st, 6, 2) == target && (duty == 0 || rd(st, 2, 2) == duty);
    };
    QCOMPARE(c.exchange(0x26, hex("5000"))->payload.toHex(), QByteArray("000000"));
    QTRY_VERIFY(settled_at(80, 4640));
    QCOMPARE(st.size(), 8);
    QCOMPARE(int(st[1]), 1);
    QCOMPARE(rd(st, 4, 2), 80u);    // target 8.0 Hz
    QCOMPARE(rd(st, 6, 2), 80u);    // settled
    QCOMPARE(rd(st, 2, 2), 4640u);  // duty follows the speed

    // Speed 0 hands the motor back to its internal 10 Hz; it keeps running.
    QCOMPARE(c.exchange(0x26, hex("0000"))->payload.toHex(), QByteArray("000000"));
    QTRY_VERIFY(settled_at(100));
    QCOMPARE(int(st[1]), 1);
    QCOMPARE(rd(st, 4, 2), 100u);
    QCOMPARE(rd(st, 6, 2), 100u);
    QCOMPARE(c.exchange(0x26, hex("50"))->payload.toHex(), QByteArray("010100"));  // payload too short
}

void SimDeviceTest::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("reply_cmd");
    QTest::addColumn<QByteArray>("reply_payload");
    QTest::newRow("NACK for a chosen code") << "nack" << 0x81 << hex("010200");
    QTest::newRow("ERROR for a chosen code") << "error" << 0x82 << hex("010200");
    QTest::newRow("no reply for a chosen code") << "silent" << -1 << QByteArray();
    QTest::newRow("junk before the frame") << "garbage" << 0x41 << QByteArray();
    QTest::newRow("wrong CRC") << "bad_crc" << 0x41 << QByteArray();
    QTest::newRow("reply in small pieces") << "chunks" << 0x41 << QByteArray();
    QTest::newRow("reply delay") << "delay" << 0x41 << QByteArray();
}

void SimDeviceTest::faults()
{
    QFETCH(QString, fault);
    QFETCH(int, reply_cmd);
    QFETCH(QByteArray, reply_payload);
    SimOptions o = quick_options();
    SimFaults& f = o.faults;
    if (fault == "nack")
        f.nack_codes = {0x41};
    if (fault == "error")
        f.error_codes = {0x41};
    if (fault == "silent")
        f.silent_codes = {0x41};
    if (fault == "garbage")
        f.garbage_bytes = 7;
    if (fault == "bad_crc")
        f.bad_crc = true;
    if (fault == "chunks") {
        f.chunk_size = 5;
        f.chunk_pause_ms = 2;
    }
    if (fault == "delay")
        f.reply_delay_ms = 150;
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    const auto t0 = std::chrono::steady_clock::now();
    QVERIFY(c.send(0x41));
    const auto r = c.read(reply_cmd < 0 ? 300 : 2000);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    if (reply_cmd < 0) {
        QVERIFY(!r);
        QCOMPARE(dev.received_count(0x41), size_t(1));  // heard, not answered
        QVERIFY(c.exchange(0x40));                      // other codes still answered
        return;
    }
    QVERIFY(r);
    QCOMPARE(r->cmd, reply_cmd);
    if (!reply_payload.isEmpty())
        QCOMPARE(r->payload.toHex(), reply_payload.toHex());
    else
        QCOMPARE(r->payload.size(), 17);
    QCOMPARE(r->crc_ok, fault != "bad_crc");
    QCOMPARE(r->skipped.size(), fault == "garbage" ? 7 : 0);
    if (fault == "delay")
        QVERIFY(elapsed >= std::chrono::milliseconds(150));
}

void SimDeviceTest::close_after_frames()
{
    SimOptions o = quick_options();
    o.faults.close_after_frames = 2;
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    QVERIFY(c.exchange(0xFF));
    QVERIFY(c.exchange(0xFF));
    QVERIFY(c.closed_by_peer());
    // The device takes the next connection.
    QVERIFY(c.connect(dev.command_port()));
    QVERIFY(c.exchange(0xFF));
}

void SimDeviceTest::one_client_at_a_time_data()
{
    QTest::addColumn<bool>("takeover");
    QTest::newRow("newcomer refused") << false;
    QTest::newRow("newcomer takes over") << true;
}

// The link in use belongs to a client that sends a flood of commands and
// never reads, so the device's replies to it are stuck. A newcomer is dealt
// with at once all the same: closed (the link is in use), or served (it takes
// over). The stall limit is far beyond the test's waits, so nothing here is
// settled by the stuck client being dropped.
void SimDeviceTest::one_client_at_a_time()
{
    QFETCH(bool, takeover);
    SimOptions o = quick_options();
    o.takeover = takeover;
    o.send_stall_ms = 60000;
    SimDevice dev(o);
    QVERIFY(dev.start());

    net::Socket stuck = net::Socket::tcp();
    QVERIFY(stuck.set_recv_buffer(4096));
    QCOMPARE(stuck.connect("127.0.0.1", dev.command_port(), 2.0).status, net::ConnectStatus::Ok);
    stuck.set_send_timeout(0.5);
    QByteArray flood;
    for (int i = 0; i < 20000; ++i)
        flood += simtest::command_frame(0x40, {}, uint16_t(i));
    // Until the device stops taking commands: its replies fill every buffer.
    int rounds = 0;
    while (stuck.send_all(flood.constData(), size_t(flood.size())).ok() && ++rounds < 200) {
    }
    QVERIFY2(rounds < 200, "the device kept reading a client that never reads");
    QVERIFY(dev.received_count(0x40) < size_t(rounds + 1) * 20000);

    Client newcomer;
    QVERIFY(newcomer.connect(dev.command_port()));
    QVERIFY(newcomer.send(0x41));
    if (takeover) {
        const auto r = newcomer.read(5000);
        QVERIFY(r);
        QCOMPARE(r->cmd, 0x41);
        QCOMPARE(dev.connections_accepted(), uint64_t(2));
    } else {
        QVERIFY(newcomer.closed_by_peer(5000));
        QCOMPARE(dev.connections_refused(), uint64_t(1));
        QCOMPARE(dev.connections_accepted(), uint64_t(1));  // the stuck client still holds the link
        // Once it lets go, the next client is served.
        stuck.close();
        QVERIFY(newcomer.connect(dev.command_port()));
        const auto r = newcomer.exchange(0x41);
        QVERIFY(r);
        QCOMPARE(r->cmd, 0x41);
    }
}

void SimDeviceTest::record_stays_bounded_data()
{
    QTest::addColumn<int>("record_frames");
    QTest::addColumn<int>("kept");
    QTest::newRow("no record unless asked") << 0 << 0;
    // 1 MiB holds 16 frames of 65535 payload bytes.
    QTest::newRow("the newest within 1 MiB") << 1000 << 16;
}

// A flood of frames with the largest payload (64 KiB, 10 MiB in all): every
// frame is counted, but the record keeps no more than its limits.
void SimDeviceTest::record_stays_bounded()
{
    QFETCH(int, record_frames);
    QFETCH(int, kept);
    SimOptions o = quick_options();
    o.record_frames = size_t(record_frames);
    o.record_bytes = size_t(1) << 20;
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    const int frames = 160;
    for (int i = 0; i < frames; ++i) {
        QVERIFY(c.send(0xFF, QByteArray(65535, char(i))));
        QVERIFY(c.read());
    }
    QVERIFY(dev.wait_for_received(0xFF, size_t(frames), 5000));
    QCOMPARE(dev.received_count(0xFF), size_t(frames));
    QVERIFY(dev.recorded_bytes() <= o.record_bytes);
    const auto got = dev.received();
    QCOMPARE(int(got.size()), kept);
    if (kept > 0)
        QCOMPARE(int(uint8_t(got.back().payload.at(0))), frames - 1);
}

// A good image is taken packet by packet (0xFF padding on the last one),
// verified, installed, and the device restarts with a new firmware version.
// A second image with a wrong CRC is refused at VERIFY.
void SimDeviceTest::app_upgrade_end_to_end()
{
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));

    const QByteArray bad = test_image(700, 3);
    QCOMPARE(c.exchange(0x50, start_payload(uint32_t(bad.size()), crc32_iso_hdlc(bad) ^ 1))->payload.toHex(),
             QByteArray("000000"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(c.exchange(0x51, data_payload(bad, i, char(0xFF)))->payload.toHex(), QByteArray("000000"));
    QCOMPARE(c.exchange(0x54)->payload.toHex(), QByteArray("020064"));  // receiving, 100 %
    QCOMPARE(c.exchange(0x52)->payload.toHex(), QByteArray("010200"));  // INVALID_CRC
    QCOMPARE(c.exchange(0x54)->payload.toHex(), QByteArray("060264"));  // error state
    QVERIFY(!c.closed_by_peer(100));                                    // still running

    const QByteArray img = test_image(1000, 9);  // 4 packets, the last one 232 bytes
    QCOMPARE(c.exchange(0x50, start_payload(uint32_t(img.size()), crc32_iso_hdlc(img)))->payload.toHex(),
             QByteArray("000000"));
    QCOMPARE(c.exchange(0x54)->payload.toHex(), QByteArray("010000"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(c.exchange(0x51, data_payload(img, i, char(0xFF)))->payload.toHex(), QByteArray("000000"));
    const auto t0 = std::chrono::steady_clock::now();
    QCOMPARE(c.exchange(0x52)->payload.toHex(), QByteArray("000000"));
    QVERIFY(c.closed_by_peer());
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    QVERIFY(c.connect(dev.command_port()));
    qInfo("application upgrade of %d bytes: restart took %lld ms", img.size(),
          (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count());
    QCOMPARE(dev.installed_image(), img);
    const auto fw = c.exchange(0x41);
    QVERIFY(fw);
    QCOMPARE(fw->payload.mid(1, 4).toHex(), QByteArray("01020010"));  // 1.2.0.16
    QCOMPARE(rd(fw->payload, 9, 4), crc32_iso_hdlc(img));             // build hash: the image's CRC-32
    QCOMPARE(c.exchange(0x40)->payload.mid(1, 16).toHex(), fw->payload.mid(1, 16).toHex());
}

void SimDeviceTest::app_upgrade_refusals_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("first_packet");
    QTest::addColumn<int>("refuse_at");
    QTest::addColumn<QByteArray>("expected");  // reply to the last frame
    QTest::addColumn<QByteArray>("data");      // DATA payload sent instead of packet first_packet of the image
    const QByteArray img = test_image(600, 1);
    const uint32_t crc = crc32_iso_hdlc(img);
    const QByteArray small = test_image(100, 1);  // one packet, 156 bytes of padding
    QTest::newRow("size 0") << start_payload(0, 0) << -1 << -1 << hex("010100") << QByteArray();
    QTest::newRow("size 49153") << start_payload(49153, crc) << -1 << -1 << hex("010100") << QByteArray();
    QTest::newRow("size 49152 is fine") << start_payload(49152, crc) << -1 << -1 << hex("000000") << QByteArray();
    QTest::newRow("count does not match size")
        << start_payload(600, crc, 2) << -1 << -1 << hex("010100") << QByteArray();
    QTest::newRow("START of 13 bytes") << start_payload(600, crc) + '\0' << -1 << -1 << hex("010100") << QByteArray();
    QTest::newRow("START while running") << start_payload(600, crc) << -2 << -1 << hex("010700") << QByteArray();
    QTest::newRow("out-of-order packet") << start_payload(600, crc) << 1 << -1 << hex("010600") << QByteArray();
    QTest::newRow("refused packet (fault)") << start_payload(600, crc) << 0 << 0 << hex("010400") << QByteArray();
    QTest::newRow("DATA of 261 bytes") << start_payload(600, crc) << 0 << -1 << hex("010100")
                                       << data_payload(img, 0, char(0xFF)) + char(0xFF);
    QTest::newRow("last chunk padded with 0x00")
        << start_payload(100, crc32_iso_hdlc(small)) << 0 << -1 << hex("010100") << data_payload(small, 0, '\0');
    QTest::newRow("last chunk padded with 0xFF is fine")
        << start_payload(100, crc32_iso_hdlc(small)) << 0 << -1 << hex("000000") << data_payload(small, 0, char(0xFF));
}

void SimDeviceTest::app_upgrade_refusals()
{
    QFETCH(QByteArray, start);
    QFETCH(int, first_packet);
    QFETCH(int, refuse_at);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, data);
    SimOptions o = quick_options();
    o.faults.ota_refuse_packet = refuse_at;
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    auto r = c.exchange(0x50, start);
    QVERIFY(r);
    if (first_packet == -2)
        r = c.exchange(0x50, start);
    else if (first_packet >= 0)
        r = c.exchange(0x51, data.isEmpty() ? data_payload(test_image(600, 1), first_packet, char(0xFF)) : data);
    QVERIFY(r);
    QCOMPARE(r->payload.toHex(), expected.toHex());
    // A refused packet ends the device's upload as it ends the tool's: a new
    // START is taken at once, without a cancel first.
    if (first_packet >= 0 && expected.at(0) != 0)
        QCOMPARE(c.exchange(0x50, start)->payload.toHex(), QByteArray("000000"));
}

void SimDeviceTest::bootloader_upgrade_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("good_crc");
    QTest::addColumn<int>("fill");  // padding of the last chunk
    QTest::newRow("257 bytes, 0x00-padded tail") << 257 << true << 0x00;
    QTest::newRow("wrong CRC refused") << 600 << false << 0x00;
    QTest::newRow("0xFF-padded tail refused") << 257 << true << 0xFF;
}

// Reboot to the bootloader over the command link, then upload over the
// bootloader protocol on the same port.
void SimDeviceTest::bootloader_upgrade()
{
    QFETCH(int, size);
    QFETCH(bool, good_crc);
    QFETCH(int, fill);
    SimDevice dev(quick_options());
    QVERIFY(dev.start());
    const uint16_t port = dev.command_port();
    Client c;
    QVERIFY(c.connect(port));
    const auto t0 = std::chrono::steady_clock::now();
    QCOMPARE(c.exchange(0x55)->payload.toHex(), QByteArray("000000"));
    QVERIFY(c.closed_by_peer());
    QVERIFY(dev.wait_for_mode(SimMode::Bootloader, 2000));
    QCOMPARE(dev.command_port(), port);
    QVERIFY(c.connect(port));

    const QByteArray img = test_image(size, 5);
    const uint32_t crc = crc32_iso_hdlc(img) ^ (good_crc ? 0u : 0x100u);
    QVERIFY(c.send_raw(simtest::boot_frame(0x50, start_payload(uint32_t(size), crc))));
    QCOMPARE(c.read_some().toHex(' '), QByteArray("52 49 4b 4c 01 50 01 00 00"));
    const int packets = (size + 255) / 256;
    for (int i = 0; i < packets; ++i) {
        QVERIFY(c.send_raw(simtest::boot_frame(0x51, data_payload(img, i, char(fill)))));
        if (i == packets - 1 && fill != 0) {
            QCOMPARE(c.read_some().toHex(' '), QByteArray("52 49 4b 4c 01 51 01 00 01"));
            return;
        }
        QCOMPARE(c.read_some().toHex(' '), QByteArray("52 49 4b 4c 01 51 01 00 00"));
    }
    QVERIFY(c.send_raw(simtest::boot_frame(0x52, {})));
    const QByteArray verify = c.read_some();
    if (!good_crc) {
        QCOMPARE(verify.toHex(' '), QByteArray("52 49 4b 4c 01 52 03 00 01 02 00"));
        QCOMPARE(dev.mode(), SimMode::Bootloader);  // stays for another try
        return;
    }
    QCOMPARE(verify.toHex(' '), QByteArray("52 49 4b 4c 01 52 01 00 00"));
    QVERIFY(dev.wait_for_mode(SimMode::Application, 2000));
    qInfo("bootloader upgrade of %d bytes: reboot to application back took %lld ms (delays 50 ms each)", size,
          (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count());
    QCOMPARE(dev.installed_image(), img);
    QVERIFY(c.connect(port));
    QCOMPARE(c.exchange(0x41)->payload.mid(1, 4).toHex(), QByteArray("01020010"));
    const QByteArray all = c.exchange(0x40)->payload;
    QCOMPARE(all.mid(1, 4).toHex(), QByteArray("01020010"));
    QCOMPARE(rd(all, 9, 4), crc32_iso_hdlc(img));
}

void SimDeviceTest::bootloader_faults()
{
    {
        SimOptions o = quick_options();
        o.faults.bootloader_close_at_packet = 1;
        SimDevice dev(o);
        QVERIFY(dev.start());
        Client c;
        QVERIFY(c.connect(dev.command_port()));
        QVERIFY(c.exchange(0x55));
        QVERIFY(dev.wait_for_mode(SimMode::Bootloader, 2000));
        QVERIFY(c.connect(dev.command_port()));
        const QByteArray img = test_image(600, 2);
        c.send_raw(simtest::boot_frame(0x50, start_payload(600, crc32_iso_hdlc(img))));
        QCOMPARE(int(c.read_some().at(8)), 0);
        c.send_raw(simtest::boot_frame(0x51, data_payload(img, 0, '\0')));
        QCOMPARE(int(c.read_some().at(8)), 0);
        c.send_raw(simtest::boot_frame(0x51, data_payload(img, 1, '\0')));
        QVERIFY(c.closed_by_peer());
    }
    {
        // Replies in pieces of 3 bytes, 100 ms apart: one read sees only the
        // first piece, the rest follows.
        SimOptions o = quick_options();
        o.faults.bootloader_chunk_size = 3;
        o.faults.bootloader_chunk_pause_ms = 100;
        SimDevice dev(o);
        QVERIFY(dev.start());
        Client c;
        QVERIFY(c.connect(dev.command_port()));
        QVERIFY(c.exchange(0x55));
        QVERIFY(dev.wait_for_mode(SimMode::Bootloader, 2000));
        QVERIFY(c.connect(dev.command_port()));
        c.send_raw(simtest::boot_frame(0x50, start_payload(600, 0)));
        QCOMPARE(c.read_some().toHex(' '), QByteArray("52 49 4b"));
        QByteArray rest;
        while (rest.size() < 6) {
            const QByteArray piece = c.read_some(500);
            if (piece.isEmpty())
                break;
            rest += piece;
        }
        QCOMPARE(rest.toHex(' '), QByteArray("4c 01 50 01 00 00"));
    }
    {
        SimOptions o = quick_options();
        o.faults.bootloader_never = true;
        SimDevice dev(o);
        QVERIFY(dev.start());
        Client c;
        QVERIFY(c.connect(dev.command_port()));
        QVERIFY(c.exchange(0x55));
        QVERIFY(c.closed_by_peer());
        QVERIFY(!dev.wait_for_mode(SimMode::Bootloader, 300));
        QVERIFY(!c.connect(dev.command_port()));
    }
}

void SimDeviceTest::scan_stream_data()
{
    QTest::addColumn<bool>("unified");
    QTest::newRow("legacy") << false;
    QTest::newRow("unified") << true;
}

void SimDeviceTest::scan_stream()
{
    QFETCH(bool, unified);
    ScanSink sink;
    SimOptions o = quick_options();
    o.scan_format = unified ? ScanFormat::Unified : ScanFormat::Legacy;
    o.scan_rate = 200;
    o.scan_target_port = sink.port();
    SimDevice dev(o);
    QVERIFY(dev.start());
    Client c;
    QVERIFY(c.connect(dev.command_port()));
    QVERIFY(sink.collect(100).isEmpty());  // nothing before a start command
    QVERIFY(c.exchange(unified ? 0x11 : 0x20));
    const QList<QByteArray> got = sink.collect(1200);
    QVERIFY(c.exchange(unified ? 0x12 : 0x21));

    QList<QByteArray> scans;
    int status = 0;
    for (const QByteArray& d : got) {
        if (unified && rd(d, 0, 4) == 0x4C495241u && d[6] == 2) {
            QCOMPARE(d.size(), 36);
            QCOMPARE(rd(d, 10, 2), 20u);
            ++status;
        } else {
            scans.append(d);
        }
    }
    // 200 frames/s for about 1.2 s; only a rough check of the pacing.
    QVERIFY2(scans.size() > 120 && scans.size() < 300, qPrintable(QString::number(scans.size())));
    if (unified)
        QVERIFY(status >= 1);
    int prev_start = -1;
    for (int k = 0; k < scans.size(); ++k) {
        const QByteArray& d = scans[k];
        if (!unified) {
            QCOMPARE(d.size(), 60);
            QCOMPARE(d.left(6).toHex(), QByteArray("55aa55aa0101"));
            QCOMPARE(rd(d, 14, 2), 3600u);  // 10 Hz in degrees per second
            const int start = int(rd(d, 16, 2));
            QCOMPARE(int(rd(d, 54, 2)), (start + 2750) % 36000);
            for (int i = 0; i < 12; ++i) {
                const uint32_t dist = rd(d, 18 + 3 * i, 2);
                QVERIFY(dist > 300 && dist <= 8000);
            }
            QCOMPARE(simtest::crc16_bitwise(d.left(58)), uint16_t(rd(d, 58, 2)));
            if (prev_start >= 0)
                QCOMPARE(start, (prev_start + 3000) % 36000);
            prev_start = start;
        } else {
            QCOMPARE(d.size(), 168);
            QCOMPARE(d.left(8).toHex(), QByteArray("4152494c02010100"));
            QCOMPARE(rd(d, 10, 2), 152u);
            QCOMPARE(int(d[16 + 6]), 24);
            // Each unified frame sweeps the whole room; the next is turned 1.25 degrees.
            const int start = int(rd(d, 18, 2));
            QCOMPARE(int(rd(d, 20, 2)), (start + 23 * 1500) % 36000);
            if (prev_start >= 0)
                QCOMPARE(start, (prev_start + 125) % 36000);
            prev_start = start;
            for (int i = 0; i < 24; ++i) {
                const int p = 24 + 6 * i;
                QCOMPARE(int(rd(d, p, 2)), (start + 1500 * i) % 36000);
                QVERIFY(rd(d, p + 2, 2) > 300 && rd(d, p + 2, 2) <= 8000);
            }
        }
        if (k > 0) {
            const int seq_off = unified ? 8 : 12;
            QVERIFY(rd(d, seq_off, 2) != rd(scans[k - 1], seq_off, 2));
        }
    }
    // Stopped means stopped.
    sink.collect(50);
    QVERIFY(sink.collect(200).isEmpty());
    QVERIFY(dev.scan_frames_sent() >= uint64_t(scans.size()));
}

void SimDeviceTest::scan_stream_malformed()
{
    ScanSink sink;
    SimOptions o = quick_options();
    o.scan_rate = 600;
    o.scan_target_port = sink.port();
    o.stream_at_start = true;
    o.faults.scan_malformed_every = 2;
    SimDevice dev(o);
    QVERIFY(dev.start());
    const QList<QByteArray> got = sink.collect(1000, 40);
    dev.set_streaming(false);
    QSet<int> sizes;
    for (const QByteArray& d : got)
        sizes.insert(d.size());
    // Good 60-byte scans mixed with each kind of bad datagram.
    for (int n : {60, 13, 20, 58, 16, 23})
        QVERIFY2(sizes.contains(n), qPrintable(QString::number(n)));
}

// At a rate whose period is shorter than the loop's wake-up, the frames due
// at once go out together; none may be lost, doubled or reordered, and the
// malformed datagrams keep their places between the scans.
void SimDeviceTest::scan_stream_fast_keeps_order_and_count()
{
    ScanSink sink;
    sink.sock.set_recv_buffer(4 * 1024 * 1024);
    SimOptions o = quick_options();
    o.scan_rate = 20000;
    o.scan_format = ScanFormat::Legacy;
    o.legacy_status = false;
    o.scan_target_port = sink.port();
    o.faults.scan_malformed_every = 5;
    SimDevice dev(o);
    QVERIFY(dev.start());
    dev.set_streaming(true);
    QList<QByteArray> got = sink.collect(250);
    dev.set_streaming(false);
    got += sink.collect(300);

    int scans = 0;
    int since_bad = 0;
    int prev_seq = -1;
    for (const QByteArray& d : got) {
        if (d.size() != 60 || d.left(6).toHex() != QByteArray("55aa55aa0101")) {
            QCOMPARE(since_bad, 5);  // one malformed datagram right after every 5th scan
            since_bad = 0;
            continue;
        }
        const int seq = int(rd(d, 12, 2));
        if (prev_seq >= 0)
            QCOMPARE(seq, (prev_seq + 1) % 65536);
        prev_seq = seq;
        ++scans;
        ++since_bad;
    }
    QVERIFY2(scans > 500, qPrintable(QString::number(scans)));
    QCOMPARE(uint64_t(scans), uint64_t(dev.scan_frames_sent()));
}

QTEST_GUILESS_MAIN(SimDeviceTest)
#include "sim_device_test.moc"
