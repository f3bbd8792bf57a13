// The application upgrade over the command link: what goes on the wire, how
// each reply moves it on or ends it, Cancel and late replies. Replies are
// handed to the session as the link delivers them; frames are read back from
// a loopback stand-in of the device.

#include "core/clock.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "upgrade/upgrade_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

namespace cmd = TcpCommand;

namespace {
const QString RULE(40, QLatin1Char('='));
const QString RED = QStringLiteral("font-weight: bold; color: #CC0000;");
const QString GREEN = QStringLiteral("font-weight: bold; color: #00AA00;");

QString hex8(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

QByteArray le32(uint32_t v)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
    return out;
}
}  // namespace

class AppUpgradeTest : public QObject {
    Q_OBJECT
    Timings saved_;

    // A linked tab with `size` bytes loaded and the upgrade started (START read back).
    static bool started(UpgradeFixture& f, int size)
    {
        if (!f.link() || !f.tab->ota_load_firmware(f.write_file("fw.bin", test_image(size))))
            return false;
        f.dialogs->answers << true;
        f.start_btn()->click();
        return f.next_frame().cmd == cmd::OTA_START;
    }
    // Accepts START and then `packets` DATA frames, reading each one back.
    static QList<SentFrame> accept_packets(UpgradeFixture& f, int packets)
    {
        QList<SentFrame> frames;
        f.reply(cmd::OTA_START, from_hex("00"));
        for (int i = 0; i < packets; ++i) {
            frames << f.next_frame();
            f.reply(cmd::OTA_DATA, from_hex("00"));
        }
        return frames;
    }

    // The next frame, waited for in a running event loop: QTest's waits run
    // it only between sleeps of 10 ms, which would lengthen every pause.
    static SentFrame next_frame_in_loop(UpgradeFixture& f)
    {
        QEventLoop loop;
        QSocketNotifier readable(f.peer->conn.fd(), QSocketNotifier::Read);
        QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        QTimer::singleShot(test_time::FRAME_MS, &loop, &QEventLoop::quit);
        if (!f.peer->conn.wait_readable(0))
            loop.exec();
        return f.next_frame();
    }

private slots:
    void init()
    {
        saved_ = timings();
        timings().app_ota_after_start_ms = 5;
        timings().app_ota_after_data_ms = 1;
    }
    void cleanup() { timings() = saved_; }

    void start_checks()
    {
        UpgradeFixture f;
        f.start_btn()->click();
        QCOMPARE(f.dialogs->calls.last().text, QStringLiteral("Not connected to device"));
        QVERIFY(f.link());
        f.start_btn()->click();
        QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("Error"));
        QCOMPARE(f.dialogs->calls.last().text, QStringLiteral("No firmware file loaded"));
        QVERIFY(f.tab->ota_load_firmware(f.write_file("fw.bin", test_image(10))));
        f.start_btn()->click();  // the confirmation is answered No
        QCOMPARE(f.dialogs->calls.last().kind, QStringLiteral("question"));
        QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("Confirm OTA Upgrade"));
        QVERIFY(f.nothing_sent());
        QCOMPARE(f.status()->text(), QStringLiteral("Idle"));
        QCOMPARE(f.dialogs->calls.size(), 3);
    }

    // A 6900-byte image from START to the verified end.
    void whole_upgrade()
    {
        UpgradeFixture f;
        QVERIFY(f.link());
        const QByteArray image = test_image(6900);
        QVERIFY(f.tab->ota_load_firmware(f.write_file("fw.bin", image)));
        const uint32_t crc = ota_calc_crc32(image);
        f.dialogs->answers << true;
        f.start_btn()->click();
        QCOMPARE(f.dialogs->calls[0].text,
                 QStringLiteral("Start firmware upgrade?\n\nSize: 6900 bytes\nCRC: 0x%1\nPackets: 27").arg(hex8(crc)));
        QCOMPARE(f.status()->text(), QStringLiteral("Starting..."));
        QCOMPARE(f.status()->styleSheet(), QStringLiteral("font-weight: bold; color: #FF8800;"));
        QVERIFY(!f.start_btn()->isEnabled());
        QVERIFY(f.cancel_btn()->isEnabled());
        const SentFrame start = f.next_frame();
        QCOMPARE(start.cmd, int(cmd::OTA_START));
        QCOMPARE(start.payload, from_hex("F4 1A 00 00 00 01 1B 00") + le32(crc));
        QCOMPARE(f.ota_log().mid(1, 7),
                 QStringList({RULE, "Starting OTA upgrade...", "Firmware size: 6900 bytes",
                              QStringLiteral("CRC32: 0x%1").arg(hex8(crc)), "Total packets: 27",
                              "Sending OTA_START command...", "OTA_START sent, waiting for response..."}));

        f.reply(cmd::OTA_START, from_hex("00"));
        QCOMPARE(f.ota_log().last(), QStringLiteral("OTA started successfully"));
        QCOMPARE(f.status()->text(), QStringLiteral("Uploading..."));
        for (int i = 0; i < 27; ++i) {
            const SentFrame data = f.next_frame();
            QCOMPARE(data.cmd, int(cmd::OTA_DATA));
            QCOMPARE(data.payload.size(), 260);
            QCOMPARE(data.payload.left(2), QByteArray(1, char(i)) + QByteArray(1, '\0'));
            if (i == 26)
                QCOMPARE(data.payload, from_hex("1A 00 00 01") + image.mid(26 * 256) + QByteArray(12, char(0xFF)));
            f.reply(cmd::OTA_DATA, from_hex("00"));
            if (i == 0) {
                QCOMPARE(f.bar()->value(), 3);
                QCOMPARE(f.bar()->text(), QStringLiteral("3% - 1/27 packets"));
            }
        }
        QCOMPARE(f.ota_log().filter("Progress:"),
                 QStringList({"Progress: 10/27 (37%)", "Progress: 20/27 (74%)", "Progress: 27/27 (100%)"}));
        const SentFrame verify = f.next_frame();
        QCOMPARE(verify.cmd, int(cmd::OTA_VERIFY));
        QVERIFY(verify.payload.isEmpty());
        QCOMPARE(f.ota_log().last(), QStringLiteral("All packets sent, verifying..."));
        QCOMPARE(f.status()->text(), QStringLiteral("Verifying..."));

        f.reply(cmd::OTA_VERIFY, from_hex("00"));
        QCOMPARE(f.ota_tail(4),
                 QStringList({"Firmware verified successfully!", "Device is rebooting with new firmware...", RULE,
                              "OTA upgrade completed successfully!"}));
        QCOMPARE(f.status()->text(), QStringLiteral("Complete!"));
        QCOMPARE(f.status()->styleSheet(), GREEN);
        QCOMPARE(f.bar()->value(), 100);
        QVERIFY(f.start_btn()->isEnabled());
        QVERIFY(!f.cancel_btn()->isEnabled());
        QCOMPARE(f.dialogs->calls.last().kind, QStringLiteral("information"));
        QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("OTA Complete"));
        QCOMPARE(f.dialogs->calls.last().text, QStringLiteral("Firmware upgrade completed!\nDevice is rebooting."));
        QVERIFY(f.nothing_sent());
    }

    // Refusals end the upgrade in red with the failure's message.
    void refusals_data()
    {
        QTest::addColumn<int>("accepted");  // DATA packets accepted first; -1: refuse START
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("message");
        QTest::newRow("START 01 03 00") << -1 << int(cmd::OTA_START) << from_hex("01 03 00")
                                        << "OTA start failed: FLASH_ERASE"
                                        << "FLASH_ERASE";
        QTest::newRow("START lone 01") << -1 << int(cmd::OTA_START) << from_hex("01") << "OTA start failed: UNKNOWN_0"
                                       << "UNKNOWN_0";
        QTest::newRow("START 01 0C 00") << -1 << int(cmd::OTA_START) << from_hex("01 0C 00")
                                        << "OTA start failed: UNKNOWN_12"
                                        << "UNKNOWN_12";
        QTest::newRow("DATA 02 04 00 after 5")
            << 5 << int(cmd::OTA_DATA) << from_hex("02 04 00") << "Packet 5 failed: error 4"
            << "Packet error 4";
        QTest::newRow("VERIFY 01 09 00") << 10 << int(cmd::OTA_VERIFY) << from_hex("01 09 00")
                                         << "Verification failed: error 9"
                                         << "Verify error 9";
    }
    void refusals()
    {
        QFETCH(int, accepted);
        QFETCH(int, code);
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        QFETCH(QString, message);
        UpgradeFixture f;
        QVERIFY(started(f, 10 * 256));
        if (accepted >= 0) {
            accept_packets(f, accepted);
            QCOMPARE(f.next_frame().cmd, accepted == 10 ? int(cmd::OTA_VERIFY) : int(cmd::OTA_DATA));
        }
        const int bar = f.bar()->value();
        f.reply(code, payload);
        QCOMPARE(f.ota_tail(3), QStringList({line, RULE, "OTA upgrade failed: " + message}));
        QCOMPARE(f.ota_lines().last().color, QStringLiteral("#cc0000"));
        QCOMPARE(f.status()->text(), message);
        QCOMPARE(f.status()->styleSheet(), RED);
        QCOMPARE(f.bar()->value(), bar);
        QVERIFY(f.start_btn()->isEnabled());
        QVERIFY(!f.cancel_btn()->isEnabled());
        QVERIFY(!f.app().ota_in_progress());
        QVERIFY(f.nothing_sent());
    }

    // An empty reply answers its request: it is logged and ends nothing, and
    // the upgrade keeps waiting (until Cancel); a second reply is not expected.
    void empty_replies()
    {
        UpgradeFixture f;
        QVERIFY(started(f, 300));
        f.reply(cmd::OTA_START, QByteArray());
        QCOMPARE(f.ota_lines().last().text, QStringLiteral("Empty OTA response"));
        QCOMPARE(f.ota_lines().last().color, QStringLiteral("#cc0000"));
        QVERIFY(f.app().ota_in_progress());
        QCOMPARE(f.status()->text(), QStringLiteral("Starting..."));
        f.reply(cmd::OTA_START, from_hex("00"));
        QCOMPARE(f.comm_log().last(), QStringLiteral("[i] [!] Unexpected OTA_START reply ignored"));
        QCOMPARE(f.status()->text(), QStringLiteral("Starting..."));
        QVERIFY(f.nothing_sent());
    }

    // A NACK answers the frame of the upgrade in flight: the upgrade ends as
    // refused, with the NACK's text, instead of waiting for ever.
    void nack_refuses_the_frame_in_flight_data()
    {
        QTest::addColumn<int>("packets");  // -1: START in flight, else DATA packet n
        QTest::newRow("START") << -1;
        QTest::newRow("DATA 1") << 1;
    }
    void nack_refuses_the_frame_in_flight()
    {
        QFETCH(int, packets);
        UpgradeFixture f;
        QVERIFY(started(f, 3 * 256));
        if (packets >= 0) {
            accept_packets(f, packets);
            QCOMPARE(f.next_frame().cmd, int(cmd::OTA_DATA));
        }
        f.reply(cmd::NACK, from_hex("01 04 00"));
        const QString nack = QString::fromUtf8("[NACK] result=1, error=0x0004: UNKNOWN_COMMAND — 未知命令");
        QCOMPARE(f.ota_tail(3), QStringList({(packets < 0 ? "OTA_START refused: " : "OTA_DATA refused: ") + nack, RULE,
                                             "OTA upgrade failed: " + nack}));
        QCOMPARE(f.status()->text(), nack);
        QCOMPARE(f.status()->styleSheet(), RED);
        QVERIFY(!f.app().ota_in_progress());
        QVERIFY(f.nothing_sent());
    }

    // Frames sent by hand (the Advanced tab's custom command sends through
    // the same session) are answered as the upgrade's own are, upgrade
    // running or not.
    void replies_to_frames_sent_by_hand_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("box");
        QTest::addColumn<QString>("last");  // the last line of the upgrade log
        QTest::newRow("VERIFY 00") << int(cmd::OTA_VERIFY) << from_hex("00") << "Complete!" << true
                                   << "OTA upgrade completed successfully!";
        QTest::newRow("VERIFY 01 09 00") << int(cmd::OTA_VERIFY) << from_hex("01 09 00") << "Verify error 9" << false
                                         << "OTA upgrade failed: Verify error 9";
        QTest::newRow("START 00") << int(cmd::OTA_START) << from_hex("00") << "Uploading..." << false
                                  << "OTA started successfully";
        QTest::newRow("START 01 03 00") << int(cmd::OTA_START) << from_hex("01 03 00") << "FLASH_ERASE" << false
                                        << "OTA upgrade failed: FLASH_ERASE";
        QTest::newRow("STATUS 02 00 37") << int(cmd::OTA_STATUS) << from_hex("02 00 37") << "Idle" << false
                                         << "OTA Status: RECEIVING, Error: 0, Progress: 55%";
    }
    void replies_to_frames_sent_by_hand()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, payload);
        QFETCH(QString, status);
        QFETCH(bool, box);
        QFETCH(QString, last);
        UpgradeFixture f;
        QVERIFY(f.link());
        QVERIFY(f.session.send(code));
        QCOMPARE(f.next_frame().cmd, code);
        f.reply(code, payload);
        QCOMPARE(f.ota_log().last(), last);
        QCOMPARE(f.status()->text(), status);
        QCOMPARE(f.dialogs->calls.size(), box ? 1 : 0);
        if (box)
            QCOMPARE(f.dialogs->calls.last().title, QStringLiteral("OTA Complete"));
        QVERIFY(f.comm_log().filter("[!] Unexpected").isEmpty());
        QVERIFY(f.nothing_sent());  // no upgrade runs: the packet step does nothing
    }

    // An accepted DATA sent by hand while no image ever gave a packet count:
    // the counter rises, then the progress cannot be computed.
    void hand_sent_data_without_an_image()
    {
        UpgradeFixture f;
        QVERIFY(f.link());
        QVERIFY(f.session.send(cmd::OTA_DATA));
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_DATA));
        f.reply(cmd::OTA_DATA, from_hex("00"));
        QCOMPARE(f.app().ota_current_packet(), 1);
        QVERIFY(f.comm_log().last().startsWith(QStringLiteral("[X] Failed to parse response: division by zero")));
        QVERIFY(f.nothing_sent());
    }

    void status_replies_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("02 00 37") << from_hex("02 00 37")
                                  << QStringList({"OTA Status: RECEIVING, Error: 0, Progress: 55%"});
        QTest::newRow("0A 01 00") << from_hex("0A 01 00")
                                  << QStringList({"OTA Status: UNKNOWN_10, Error: 1, Progress: 0%"});
        QTest::newRow("2 bytes") << from_hex("02 00") << QStringList();
    }
    // The reply to a status query; a second one was not asked for.
    void status_replies()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, lines);
        UpgradeFixture f;
        QVERIFY(f.link());
        button(f.tab.get(), "Get Status")->click();
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_STATUS));
        f.reply(cmd::OTA_STATUS, payload);
        QCOMPARE(f.ota_log(), lines);
        QCOMPARE(f.status()->text(), QStringLiteral("Idle"));
        f.reply(cmd::OTA_STATUS, payload);
        QCOMPARE(f.ota_log(), lines);
        QCOMPARE(f.comm_log().last(), QStringLiteral("[i] [!] Unexpected OTA_STATUS reply ignored"));
    }

    void get_status()
    {
        UpgradeFixture f;
        button(f.tab.get(), "Get Status")->click();
        QCOMPARE(f.dialogs->calls.last().text, QStringLiteral("Not connected to device"));
        QVERIFY(f.link());
        button(f.tab.get(), "Get Status")->click();
        const SentFrame s = f.next_frame();
        QCOMPARE(s.cmd, int(cmd::OTA_STATUS));
        QVERIFY(s.payload.isEmpty());
    }

    // Cancel ends the upgrade; the reply to the DATA frame still out comes
    // afterwards: it raises the counter and moves the bar, and no further
    // packet is sent.
    void cancel_then_late_reply()
    {
        UpgradeFixture f;
        QVERIFY(started(f, 10 * 256));
        accept_packets(f, 2);
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_DATA));  // packet 2, unanswered
        f.cancel_btn()->click();
        const QVector<PaneLine> lines = f.ota_lines();
        QCOMPARE(lines[lines.size() - 3].text, QStringLiteral("Cancelling OTA..."));
        QCOMPARE(lines[lines.size() - 3].color, QStringLiteral("#ff8800"));
        QCOMPARE(f.ota_tail(2), QStringList({RULE, "OTA upgrade failed: Cancelled by user"}));
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_CANCEL));
        QCOMPARE(f.status()->text(), QStringLiteral("Cancelled by user"));
        QCOMPARE(f.status()->styleSheet(), RED);
        QVERIFY(f.start_btn()->isEnabled());

        f.reply(cmd::OTA_DATA, from_hex("00"));
        QCOMPARE(f.app().ota_current_packet(), 3);
        QCOMPARE(f.bar()->value(), 30);
        QCOMPARE(f.bar()->text(), QStringLiteral("30% - 3/10 packets"));
        QVERIFY(f.nothing_sent());
        QCOMPARE(f.status()->text(), QStringLiteral("Cancelled by user"));
        // It answered the DATA frame; a second one answers nothing.
        f.reply(cmd::OTA_DATA, from_hex("00"));
        QCOMPARE(f.comm_log().last(), QStringLiteral("[i] [!] Unexpected OTA_DATA reply ignored"));
        QCOMPARE(f.app().ota_current_packet(), 3);
    }

    // A reply that is not awaited is logged as received, with one line saying
    // so, and changes nothing: no status, bar, box, upgrade log line or frame.
    // `before`: "idle" (never linked), "failed" (after "Packet error 4"),
    // "start" (START in flight) or "data" (DATA packet 2 in flight); in the
    // last two the awaited reply still moves the upgrade on afterwards.
    void unexpected_replies_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("VERIFY 00, no upgrade") << "idle" << int(cmd::OTA_VERIFY) << from_hex("00");
        QTest::newRow("START 00, no upgrade") << "idle" << int(cmd::OTA_START) << from_hex("00");
        QTest::newRow("STATUS, never asked") << "idle" << int(cmd::OTA_STATUS) << from_hex("02 00 37");
        QTest::newRow("DATA 00, no image ever") << "idle" << int(cmd::OTA_DATA) << from_hex("00");
        QTest::newRow("empty VERIFY, no upgrade") << "idle" << int(cmd::OTA_VERIFY) << QByteArray();
        QTest::newRow("VERIFY 00 after Packet error 4") << "failed" << int(cmd::OTA_VERIFY) << from_hex("00");
        QTest::newRow("DATA 00 after Packet error 4") << "failed" << int(cmd::OTA_DATA) << from_hex("00");
        QTest::newRow("DATA 00 while START is out") << "start" << int(cmd::OTA_DATA) << from_hex("00");
        QTest::newRow("START 00 while DATA is out") << "data" << int(cmd::OTA_START) << from_hex("00");
        QTest::newRow("START refused while DATA is out") << "data" << int(cmd::OTA_START) << from_hex("01 03 00");
        QTest::newRow("VERIFY 00 while DATA is out") << "data" << int(cmd::OTA_VERIFY) << from_hex("00");
    }
    void unexpected_replies()
    {
        QFETCH(QString, before);
        QFETCH(int, code);
        QFETCH(QByteArray, payload);
        UpgradeFixture f;
        if (before != QLatin1String("idle")) {
            QVERIFY(started(f, 10 * 256));
            if (before != QLatin1String("start")) {
                accept_packets(f, 2);
                QCOMPARE(f.next_frame().cmd, int(cmd::OTA_DATA));
            }
            if (before == QLatin1String("failed"))
                f.reply(cmd::OTA_DATA, from_hex("02 04 00"));
        }
        const QStringList ota = f.ota_log();
        const QString status = f.status()->text();
        const QString style = f.status()->styleSheet();
        const QString bar = f.bar()->text();
        const int value = f.bar()->value();
        const int boxes = f.dialogs->calls.size();
        const int packet = f.app().ota_current_packet();
        const bool running = f.app().ota_in_progress();

        f.reply(code, payload);
        const QStringList comm = f.comm_log();
        // The packet line and the dump stay, as for every reply.
        QVERIFY(comm[comm.size() - 3].contains(TcpCommand::get_name(code) + QStringLiteral(" (seq=")));
        QVERIFY(comm[comm.size() - 2].contains(QStringLiteral("RX Data (%1 bytes)").arg(payload.size())));
        QCOMPARE(comm.last(), QStringLiteral("[i] [!] Unexpected %1 reply ignored").arg(TcpCommand::get_name(code)));
        QVERIFY(comm.filter("Failed to parse response").isEmpty());
        QCOMPARE(f.ota_log(), ota);
        QCOMPARE(f.status()->text(), status);
        QCOMPARE(f.status()->styleSheet(), style);
        QCOMPARE(f.bar()->text(), bar);
        QCOMPARE(f.bar()->value(), value);
        QCOMPARE(f.dialogs->calls.size(), boxes);
        QCOMPARE(f.app().ota_current_packet(), packet);
        QCOMPARE(f.app().ota_in_progress(), running);
        if (before == QLatin1String("idle"))
            return;
        QVERIFY(f.nothing_sent());
        if (before == QLatin1String("start") || before == QLatin1String("data")) {
            f.reply(before == QLatin1String("start") ? cmd::OTA_START : cmd::OTA_DATA, from_hex("00"));
            const SentFrame next = f.next_frame();
            QCOMPARE(next.cmd, int(cmd::OTA_DATA));
            QCOMPARE(int(uint8_t(next.payload[0])), packet + (before == QLatin1String("data") ? 1 : 0));
        }
    }

    // Every reply comes twice: each counts once, one frame is out at a time,
    // and the upgrade ends once, with one box.
    void duplicated_replies()
    {
        UpgradeFixture f;
        QVERIFY(started(f, 3 * 256));
        f.reply(cmd::OTA_START, from_hex("00"));
        f.reply(cmd::OTA_START, from_hex("00"));
        for (int i = 0; i < 3; ++i) {
            const SentFrame data = f.next_frame();
            QCOMPARE(data.cmd, int(cmd::OTA_DATA));
            QCOMPARE(int(uint8_t(data.payload[0])), i);
            f.reply(cmd::OTA_DATA, from_hex("00"));
            f.reply(cmd::OTA_DATA, from_hex("00"));
        }
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_VERIFY));
        QVERIFY(f.nothing_sent());
        QCOMPARE(f.app().ota_current_packet(), 3);
        QCOMPARE(f.bar()->text(), QStringLiteral("100% - 3/3 packets"));
        f.reply(cmd::OTA_VERIFY, from_hex("00"));
        f.reply(cmd::OTA_VERIFY, from_hex("00"));
        QCOMPARE(f.status()->text(), QStringLiteral("Complete!"));
        QCOMPARE(f.ota_log().filter("OTA upgrade completed successfully!").size(), 1);
        QCOMPARE(f.dialogs->calls.size(), 2);  // the confirmation and one success box
        QCOMPARE(f.comm_log().filter("[!] Unexpected").size(), 5);
        QVERIFY(f.nothing_sent());
    }

    // Over a real link with the product's pauses, each frame goes out at
    // least its pause after the link read the reply before it: 50 ms after
    // START's, 10 ms after each DATA reply (also the last, before VERIFY).
    void pauses_are_never_shorter_than_specified()
    {
        const Timings product;
        timings().app_ota_after_start_ms = product.app_ota_after_start_ms;
        timings().app_ota_after_data_ms = product.app_ota_after_data_ms;
        UpgradeFixture f;
        QVERIFY(started(f, 3 * 256));
        int64_t read_at = 0;
        QObject::connect(&f.session, &DeviceSession::frame_received, &f.session,
                         [&](const QByteArray&, const PacketInfo& info) { read_at = info.received_ns; });
        const struct {
            int reply;
            int pause_ms;
            int next;
        } steps[] = {{cmd::OTA_START, product.app_ota_after_start_ms, cmd::OTA_DATA},
                     {cmd::OTA_DATA, product.app_ota_after_data_ms, cmd::OTA_DATA},
                     {cmd::OTA_DATA, product.app_ota_after_data_ms, cmd::OTA_DATA},
                     {cmd::OTA_DATA, product.app_ota_after_data_ms, cmd::OTA_VERIFY}};
        for (const auto& step : steps) {
            read_at = 0;
            f.peer->send(device_frame(step.reply, from_hex("00")));
            QCOMPARE(next_frame_in_loop(f).cmd, step.next);
            QVERIFY(read_at > 0);
            const int64_t pause_ns = f.app().last_sent_ns() - read_at;
            QVERIFY2(pause_ns >= int64_t(step.pause_ms) * 1000000,
                     qPrintable(QStringLiteral("%1 ns after %2").arg(pause_ns).arg(TcpCommand::get_name(step.reply))));
        }
    }

    // The pause counts from when the reply was read, not from when the window
    // got round to it: a reply read longer ago than the pause sends the next
    // packet on the event loop's next pass; one read just now, or one the link
    // did not time (handed over directly), waits its whole pause.
    void pause_counts_from_the_read_data()
    {
        QTest::addColumn<int>("read_ago_ms");  // -1: no read time
        QTest::addColumn<bool>("out_at_once");
        QTest::newRow("read a second ago") << 1000 << true;
        QTest::newRow("read just now") << 0 << false;
        QTest::newRow("no read time") << -1 << false;
    }
    void pause_counts_from_the_read()
    {
        QFETCH(int, read_ago_ms);
        QFETCH(bool, out_at_once);
        timings().app_ota_after_data_ms = Timings().app_ota_after_data_ms;
        UpgradeFixture f;
        QVERIFY(started(f, 3 * 256));
        f.reply(cmd::OTA_START, from_hex("00"));
        QCOMPARE(f.next_frame().cmd, int(cmd::OTA_DATA));

        PacketInfo info = reply_info(cmd::OTA_DATA, 1);
        const int64_t handled = monotonic_ns();
        info.received_ns = read_ago_ms < 0 ? 0 : handled - int64_t(read_ago_ms) * 1000000;
        f.session.on_data_received(from_hex("00"), info);
        if (out_at_once) {
            QCoreApplication::processEvents();
            QVERIFY(f.peer->conn.wait_readable(0));
        }
        QCOMPARE(next_frame_in_loop(f).cmd, int(cmd::OTA_DATA));
        const int64_t from = read_ago_ms < 0 ? handled : info.received_ns;
        QVERIFY(f.app().last_sent_ns() - from >= int64_t(timings().app_ota_after_data_ms) * 1000000);
    }

    // The image is refused by a new load while an upgrade waits for its next
    // packet: the upgrade ends instead of reading an image that is not there.
    void image_gone_before_the_next_packet()
    {
        UpgradeFixture f;
        QVERIFY(started(f, 3 * 256));
        f.reply(cmd::OTA_START, from_hex("00"));
        QVERIFY(!f.tab->ota_load_firmware(f.write_file("empty.bin", QByteArray())));
        QTRY_COMPARE(f.status()->text(), QStringLiteral("No firmware file loaded"));
        QCOMPARE(f.status()->styleSheet(), RED);
        QCOMPARE(f.ota_tail(1), QStringList({"OTA upgrade failed: No firmware file loaded"}));
        QVERIFY(!f.app().ota_in_progress());
        QVERIFY(f.nothing_sent());
    }
};

QTEST_MAIN(AppUpgradeTest)
#include "app_upgrade_test.moc"
