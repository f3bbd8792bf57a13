// The bootloader upload against a scripted bootloader on 127.0.0.1: the
// frames on the wire, how replies are read and judged, and the log lines.

#include "core/timings.h"
#include "support/bytes.h"
#include "support/free_ports.h"
#include "upgrade/bootloader_upload.h"
#include "upgrade/fake_bootloader.h"
#include "upgrade/firmware_codec.h"

#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <thread>

namespace {
QByteArray ramp(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 13 + 1) & 0xFF);
    return out;
}

struct Run {
    bool ok = false;
    QStringList lines;  // "level: message"
    QList<int> progress;
    QStringList status;
};

Run upload(uint16_t port, const QByteArray& image)
{
    Run run;
    BootloaderUpload::Events ev;
    ev.log = [&run](const LogLine& line) {
        static const char* const names[] = {"info", "success", "warning", "error"};
        run.lines << QString::fromLatin1(names[int(line.level)]) + ": " + line.text;
    };
    ev.progress = [&run](int v) { run.progress << v; };
    ev.status = [&run](const QString& s) { run.status << s; };
    BootloaderUpload up(ev);
    run.ok = up.bootloader_upload_firmware(QStringLiteral("127.0.0.1"), port, image, ota_calc_crc32(image));
    return run;
}
}  // namespace

class BootloaderUploadTest : public QObject {
    Q_OBJECT
    Timings saved_;

private slots:
    void init()
    {
        saved_ = timings();
        timings().bootloader_connect_timeout_s = 2.0;
        timings().bootloader_reply_timeout_s = 0.3;
        timings().bootloader_verify_timeout_s = 0.3;
    }
    void cleanup() { timings() = saved_; }

    // A 257-byte image: START, two DATA (the second with one image byte and
    // 255 bytes of 0x00, both announcing 256), then VERIFY with nothing after it.
    void frames_on_the_wire()
    {
        FakeBootloader boot(accept_all);
        const QByteArray image = ramp(257);
        const Run run = upload(boot.port(), image);
        QVERIFY(run.ok);
        const auto frames = boot.frames();
        QCOMPARE(int(frames.size()), 4);
        QCOMPARE(frames[0].header, hex("52 49 4B 4C 01 50 0C 00"));
        const uint32_t crc = ota_calc_crc32(image);
        QByteArray crc_le;
        for (int i = 0; i < 4; ++i)
            crc_le.append(char((crc >> (8 * i)) & 0xFF));
        QCOMPARE(frames[0].payload, hex("01 01 00 00 00 01 02 00") + crc_le);
        QCOMPARE(frames[1].header, hex("52 49 4B 4C 01 51 04 01"));
        QCOMPARE(frames[1].payload, hex("00 00 00 01") + image.left(256));
        QCOMPARE(frames[2].payload, hex("01 00 00 01") + image.mid(256) + QByteArray(255, '\0'));
        QCOMPARE(frames[3].header, hex("52 49 4B 4C 01 52 00 00"));
        QVERIFY(frames[3].payload.isEmpty());
        QCOMPARE(run.progress, QList<int>({50, 100}));
        QCOMPARE(run.status, QStringList({"Uploading: 1/2", "Uploading: 2/2", "Verifying..."}));
        QCOMPARE(run.lines, QStringList({
                                "info: Attempting to connect to 127.0.0.1:" + QString::number(boot.port()) + "...",
                                "info: Socket created, connecting...",
                                "success: Connected to bootloader at 127.0.0.1:" + QString::number(boot.port()),
                                "info: Sending OTA_START...",
                                "info: OTA_START accepted, sending data packets...",
                                "info: Progress: 2/2 (100%)",
                                "info: All packets sent, verifying (this may take a few seconds)...",
                                "info: Verify response: 00",
                                "success: Firmware verified successfully!",
                            }));
    }

    // An empty image never reaches the bootloader: it would only be left
    // waiting there.
    void empty_image()
    {
        FakeBootloader boot(accept_all);
        const Run run = upload(boot.port(), QByteArray());
        QVERIFY(!run.ok);
        QCOMPARE(run.lines, QStringList({"error: Firmware file is empty"}));
        QTest::qWait(50);
        QVERIFY(boot.frames().empty());
    }

    void progress_lines()
    {
        FakeBootloader boot(accept_all);
        const Run run = upload(boot.port(), ramp(27 * 256 - 100));
        QVERIFY(run.ok);
        QCOMPARE(run.progress.first(), 3);
        QCOMPARE(run.lines.filter("Progress:"),
                 QStringList({"info: Progress: 20/27 (74%)", "info: Progress: 27/27 (100%)"}));
    }

    // How each reply is judged. `at` is the DATA index the odd answer goes to
    // (-1: the START reply, -2: the VERIFY reply); every other frame is accepted.
    void replies_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("hang_up");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("tail");   // the last lines of the log
        QTest::addColumn<QByteArray>("verify");  // the VERIFY reply when `at` is not -2; empty: 00
        const QStringList verified = {"info: Verify response: 00", "success: Firmware verified successfully!"};
        const QStringList verify_failed = {"info: Verify response: 010500",
                                           "error: Verification failed: result=1, error=0x0005"};
        const QStringList no_verify_reply = {"info: Verify response: None",
                                             "error: Verification failed: result=N/A, error=0x0000"};

        // A time-out says so; for DATA and VERIFY the usual failure follows.
        QTest::newRow("no reply to packet 7")
            << 7 << QByteArray() << 0 << false << false
            << QStringList({"error: No reply to OTA_DATA within 0.3 s", "error: Packet 7 failed"}) << QByteArray();
        QTest::newRow("no reply to START")
            << -1 << QByteArray() << 0 << false << false
            << QStringList({"info: Sending OTA_START...", "error: No reply to OTA_START within 0.3 s",
                            "error: OTA_START rejected"})
            << QByteArray();
        QTest::newRow("DATA refused") << 3 << boot_reply(0x51, hex("01")) << 0 << false << false
                                      << QStringList({"error: Packet 3 failed"}) << QByteArray();
        // The bootloader hangs up: whatever came before is no reply, never an
        // accepted packet.
        QTest::newRow("hang-up at packet 4")
            << 4 << QByteArray() << 0 << true << false << QStringList({"error: Packet 4 failed"}) << QByteArray();
        QTest::newRow("hang-up after half a header")
            << 4 << hex("52 49 4B") << 0 << true << false
            << QStringList({"error: Short reply to OTA_DATA (3 bytes)", "error: Packet 4 failed"}) << QByteArray();
        QTest::newRow("hang-up after the header")
            << 4 << hex("52 49 4B 4C 01 51 01 00") << 0 << true << false
            << QStringList({"error: Short reply to OTA_DATA (8 bytes)", "error: Packet 4 failed"}) << QByteArray();
        // A header announcing more than comes: what came is the reply.
        QTest::newRow("a payload cut short of its announced length")
            << 4 << hex("52 49 4B 4C 01 51 03 00 01") << 0 << false << false
            << QStringList({"warning: Reply to OTA_DATA cut short: 1 of 3 payload bytes", "error: Packet 4 failed"})
            << QByteArray();
        // Fewer than 8 bytes when the wait ends: a short reply, refused.
        QTest::newRow("5 bytes to START")
            << -1 << hex("52 49 4B 4C 01") << 0 << false << false
            << QStringList({"error: Short reply to OTA_START (5 bytes)", "error: OTA_START rejected"}) << QByteArray();
        QTest::newRow("1 byte to VERIFY")
            << -2 << hex("00") << 0 << false << false
            << QStringList({"error: Short reply to OTA_VERIFY (1 bytes)"}) + no_verify_reply << QByteArray();
        QTest::newRow("START refused") << -1 << boot_reply(0x50, hex("02")) << 0 << false << false
                                       << QStringList({"error: OTA_START rejected"}) << QByteArray();
        // A reply in pieces is read whole.
        QTest::newRow("DATA reply in 3-byte pieces")
            << 2 << boot_reply(0x51, hex("00")) << 3 << false << true << verified << QByteArray();
        QTest::newRow("VERIFY reply in 3-byte pieces")
            << -2 << boot_reply(0x52, hex("01 05 00")) << 3 << false << false
            << QStringList({"info: Verify response: 010500", "error: Verification failed: result=1, error=0x0005"})
            << QByteArray();
        // A whole header with an empty payload is accepted for DATA.
        QTest::newRow("DATA header, empty payload")
            << 1 << boot_reply(0x51, QByteArray()) << 0 << false << true << verified << QByteArray();
        QTest::newRow("VERIFY no reply") << -2 << QByteArray() << 0 << false << false
                                         << QStringList({"error: No reply to OTA_VERIFY within 0.3 s"}) +
                                                no_verify_reply
                                         << QByteArray();
        QTest::newRow("VERIFY empty payload")
            << -2 << boot_reply(0x52, QByteArray()) << 0 << false << false
            << QStringList({"info: Verify response: None", "error: Verification failed: result=N/A, error=0x0000"})
            << QByteArray();
        QTest::newRow("VERIFY 01 05 00") << -2 << boot_reply(0x52, hex("01 05 00")) << 0 << false << false
                                         << QStringList({"info: Verify response: 010500",
                                                         "error: Verification failed: result=1, error=0x0005"})
                                         << QByteArray();
        QTest::newRow("VERIFY 00") << -2 << boot_reply(0x52, hex("00")) << 0 << false << true << verified
                                   << QByteArray();

        // A reply over the 1024-byte limit is taken whole: what lies beyond
        // the limit (here exactly a verified VERIFY reply) is never read as
        // the reply to the next frame.
        const QByteArray long_reply =
            boot_reply(0x51, hex("00") + QByteArray(1015, '\0') + boot_reply(0x52, hex("00")));
        QTest::newRow("over-long reply to the last DATA, then VERIFY fails")
            << 9 << long_reply << 0 << false << false << verify_failed << boot_reply(0x52, hex("01 05 00"));
        QTest::newRow("over-long reply in pieces, then VERIFY fails")
            << 9 << long_reply << 500 << false << false << verify_failed << boot_reply(0x52, hex("01 05 00"));
        // The header is skipped unread: another constant, another command
        // byte or eight zero bytes change nothing; the payload is judged.
        QTest::newRow("another magic to DATA")
            << 3 << QByteArray("XXXX") + hex("01 51 01 00 00") << 0 << false << true << verified << QByteArray();
        QTest::newRow("START's header to DATA")
            << 3 << boot_reply(0x50, hex("00")) << 0 << false << true << verified << QByteArray();
        QTest::newRow("ACK code in the command byte, refusing DATA")
            << 3 << hex("52 49 4B 4C 01 80 01 00 01") << 0 << false << false << QStringList({"error: Packet 3 failed"})
            << QByteArray();
        QTest::newRow("zero header to VERIFY")
            << -2 << hex("00 00 00 00 00 00 00 00 00") << 0 << false << true << verified << QByteArray();
        QTest::newRow("magic in the wrong byte order to START")
            << -1 << QByteArray("LKIR") + hex("01 50 01 00 00") << 0 << false << true << verified << QByteArray();
        // Bytes after a header whose length field says 0 are its payload.
        QTest::newRow("zero length, then a refusal of START")
            << -1 << hex("52 49 4B 4C 01 50 00 00 01 03 00") << 0 << false << false
            << QStringList({"info: Sending OTA_START...", "error: OTA_START rejected"}) << QByteArray();
        QTest::newRow("zero length, then 01 05 00 to VERIFY")
            << -2 << hex("52 49 4B 4C 01 52 00 00 01 05 00") << 0 << false << false << verify_failed << QByteArray();
        QTest::newRow("zero length, then 00 to VERIFY")
            << -2 << hex("52 49 4B 4C 01 52 00 00 00") << 0 << false << true << verified << QByteArray();
    }
    void replies()
    {
        QFETCH(int, at);
        QFETCH(QByteArray, answer);
        QFETCH(int, piece);
        QFETCH(bool, hang_up);
        QFETCH(bool, ok);
        QFETCH(QStringList, tail);
        QFETCH(QByteArray, verify);
        FakeBootloader boot([&](const BootFrame& f, int index) {
            const bool odd = (at >= 0 && index == at) || (at == -1 && f.cmd == 0x50) || (at == -2 && f.cmd == 0x52);
            if (!odd)
                return f.cmd == 0x52 && !verify.isEmpty() ? BootAnswer{verify} : accept_all(f);
            return BootAnswer{answer, piece, hang_up};
        });
        const Run run = upload(boot.port(), ramp(10 * 256));
        QCOMPARE(run.ok, ok);
        QCOMPARE(run.lines.mid(run.lines.size() - tail.size()).join("\n"), tail.join("\n"));
        // A time limit that passes is not a read error.
        QVERIFY(run.lines.filter("Recv error").isEmpty());
    }

    // A short reply is reported as soon as the bootloader hangs up, not when
    // the reply time limit has run out.
    void short_reply_reported_at_once()
    {
        timings().bootloader_reply_timeout_s = 30.0;
        FakeBootloader boot([](const BootFrame&, int) { return BootAnswer{hex("52 49 4B"), 0, true}; });
        QElapsedTimer clock;
        clock.start();
        const Run run = upload(boot.port(), ramp(300));
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(!run.ok);
        QCOMPARE(run.lines.mid(run.lines.size() - 2),
                 QStringList({"error: Short reply to OTA_START (3 bytes)", "error: OTA_START rejected"}));
    }

    void connection_refused()
    {
        const uint16_t port = free_tcp_port();  // nothing listens there
        const Run run = upload(port, ramp(100));
        QVERIFY(!run.ok);
        QCOMPARE(run.lines.last(),
                 QStringLiteral("error: Failed to connect to bootloader: ConnectionRefusedError: Connection refused"));
    }

    // abort() from another thread ends an upload waiting for a reply at once.
    void abort_wakes_a_waiting_read()
    {
        timings().bootloader_reply_timeout_s = 30.0;
        FakeBootloader boot([](const BootFrame&, int) { return BootAnswer::none(); });
        BootloaderUpload up(BootloaderUpload::Events{});
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            up.abort();
        });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!up.bootloader_upload_firmware(QStringLiteral("127.0.0.1"), boot.port(), ramp(10), 0));
        t.join();
        QVERIFY(clock.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(BootloaderUploadTest)
#include "bootloader_upload_test.moc"
