// The Version Info tab over a session: buttons, pane updates and log lines,
// and one round trip with a fake device on loopback.

#include "app/log_pane.h"
#include "core/bytes.h"
#include "core/timings.h"
#include "device/version_fixtures.h"
#include "device/version_tab.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/loopback_peer.h"
#include "support/widgets.h"
#include "support/window_probe.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <memory>

// Checks the tab at two levels: most cases hand payloads straight to its parse methods, and the
// last one clicks the buttons and compares the frames that reach a loopback peer. Each case gets a
// fresh session, log pane and tab, so pane text, log lines and frame numbering start anew. Results
// are read back as the plain text of the version pane and of the log pane.
class VersionTabTest : public QObject {
    Q_OBJECT
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<LogPane> log_pane;
    std::unique_ptr<VersionTab> w;

    QString pane() const { return find_widget<QTextEdit>(w.get(), "version_display")->toPlainText(); }
    QTextEdit* log() const
    {
        // Flush first, so that log lines still waiting reach the pane before a test reads it.
        session->log().flush();
        return log_pane.get();
    }

private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.1; }
    void init()
    {
        // The session comes first because the log pane and the tab are built on references to it.
        session = std::make_unique<DeviceSession>();
        log_pane = std::make_unique<LogPane>(session->log());
        session->set_dialogs(std::make_unique<FakeDialogs>());
        w = std::make_unique<VersionTab>(*session);
    }
    void cleanup()
    {
        // Reverse order of init(): the tab and the log pane must be gone before the session they
        // refer to.
        w.reset();
        log_pane.reset();
        session.reset();
    }

    void layout()
    {
        QStringList texts;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            texts << b->text();
        // The list is compared in order, so moving a button fails here as much as renaming one.
        QCOMPARE(texts, (QStringList{"Get All Versions", "Get Firmware", "Get Hardware", "Get Bootloader",
                                     "Get Product Info"}));
        auto* display = find_widget<QTextEdit>(w.get(), "version_display");
        QVERIFY(display->isReadOnly());
        QCOMPARE(display->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(display->font().pointSize(), 10);
        QVERIFY(pane().isEmpty());
    }

    // A failed decode adds below the earlier view; a good one replaces it.
    void failures_append_successes_replace()
    {
        // 17 bytes are a result byte of 0 and one 16-byte record, the shortest version reply these
        // cases show being decoded.
        w->parse_single_version(TcpCommand::VERSION_GET_FIRMWARE, QByteArray(17, 0));
        const QString view = pane();
        QVERIFY(view.startsWith("=== Firmware Version ==="));

        w->parse_all_versions(QByteArray(1, 0));
        // A full-length reply, 1 + 6 * 16 = 97 bytes, whose first byte is the error code 7. The
        // code alone makes it a failure; the zero records behind it are not shown.
        w->parse_all_versions(QByteArray(1, 7) + QByteArray(96, 0));
        w->parse_single_version(TcpCommand::VERSION_GET_FIRMWARE, QByteArray(1, 3) + QByteArray(16, 0));
        w->parse_product_info(QByteArray(1, 4) + QByteArray(49, 0));
        // Each failure text begins with its own newline, so it is set apart from whatever the pane
        // held before.
        QCOMPARE(pane(), view + "\n[X] Data too short: 1 bytes\n" + "\n[X] Failed to get versions (error code: 7)\n" +
                             "\n[X] Failed to get version (error code: 3)\n" +
                             "\n[X] Failed to get product info (error code: 4)\n");

        // Ignored replies change nothing and write nothing.
        const QStringList log_before = log_texts(log());
        // One byte shorter than the 17 and 50 byte payloads used above. Unlike a short reply to
        // the all-versions request, these leave no message at all.
        w->parse_single_version(TcpCommand::VERSION_GET_FIRMWARE, QByteArray(16, 0));
        w->parse_product_info(QByteArray(49, 0));
        QCOMPARE(log_texts(log()), log_before);
        QVERIFY(pane().endsWith("(error code: 4)\n"));

        // The good reply comes after four failures, so a missing [X] proves that the old text was
        // replaced and not added to.
        w->parse_single_version(TcpCommand::VERSION_GET_PROTOCOL, QByteArray(17, 0));
        QVERIFY(pane().startsWith("=== Protocol Version ===\n\nVersion: v0.0.0.0\n"));
        QVERIFY(!pane().contains("[X]"));
    }

    void incomplete_all_versions_logs_an_error()
    {
        // Result byte plus two of the six records: 1 + 2 * 16 = 33 bytes, where 1 + 6 * 16 = 97
        // are expected.
        w->parse_all_versions(QByteArray(1, 0) + version_record(1, 0, 0, 0) + version_record(2, 0, 0, 0));
        const auto lines = log_lines(log());
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].text, QStringLiteral("[i] Parsing all versions, data length: 33 bytes"));
        QCOMPARE(lines[1].text, QStringLiteral("[X] Version data incomplete: got 33 bytes, expected 97"));
        QCOMPARE(lines[1].color, QStringLiteral("#cc0000"));
        // The four absent records each get a line, and the offset stays at 33 because there is
        // nothing left to step over.
        QCOMPARE(pane().count("[!] No data (offset=33, len=33)"), 4);
    }

    void serial_number_is_the_mac_known_at_decode_time()
    {
        // 1 + 16 + 33 = 50 bytes with result 0. The name has markup in it to show that the pane
        // does not interpret it.
        const QByteArray product = QByteArray(1, 0) + text_field("<b>x</b>", 16) + QByteArray(33, 0);
        w->parse_product_info(product);
        QVERIFY(pane().contains("\nSerial Number: \n"));
        QVERIFY(pane().contains("Product Name: <b>x</b>\n"));  // shown as plain text
        DeviceTarget t = session->target();                    // the endpoint the link would serve
        t.mac = QStringLiteral("00:60:6E:90:51:02");
        session->set_target(t);
        // Changing the target does not redraw a view already shown; the MAC appears once the
        // payload is decoded again.
        QVERIFY(pane().contains("\nSerial Number: \n"));
        w->parse_product_info(product);
        QVERIFY(pane().contains("\nSerial Number: 00:60:6E:90:51:02\n"));
    }

    void round_trip_with_a_device()
    {
        LoopbackPeer device;
        session->connect_to("127.0.0.1", device.port());
        QVERIFY(device.accept());
        QTRY_VERIFY(session->is_connected());

        QTest::mouseClick(button(w.get(), "Get All Versions"), Qt::LeftButton);
        const QByteArray request = device.read_frame();
        // A request without payload: 14 bytes of header, then a two-byte CRC.
        QCOMPARE(request.size(), 16);
        QCOMPARE(request.left(8).toHex(' '), QByteArray("55 aa 55 aa 01 40 00 00"));
        QCOMPARE(request.mid(12, 2).toHex(' '), QByteArray("01 00"));  // first frame of this client
        // The CRC covers the 14 bytes before it and is stored low byte first.
        QCOMPARE(le16(request.constData() + 14), crc16_modbus(request.left(14)));
        QCOMPARE(log_texts(log()).last(), QStringLiteral("[i] Requesting all versions..."));

        QByteArray reply(1, 0);
        // The date is a plain number whose decimal digits read as the date: 20240601 is
        // 0x0134D8D9, sent as D9 D8 34 01. The pane shows both forms.
        reply += version_record(1, 4, 2, 17, 20240601, 0x00C0FFEE, 1);
        reply += QByteArray(5 * 16, 0);
        // The reply carries sequence 77 although the request had 1; it must be decoded all the
        // same.
        device.send(device_frame(TcpCommand::VERSION_GET_ALL, reply, 77));
        QTRY_VERIFY(!pane().isEmpty());
        QVERIFY(pane().startsWith("=== All Version Information ===\n\nFirmware    : v1.4.2.17\n"
                                  "              Build Date: 20240601 (0x0134D8D9)\n"
                                  "              Build Hash: 0x00C0FFEE\n"
                                  "              Type: 1\n\n"
                                  "Hardware    : v0.0.0.0\n"));
        QVERIFY(log_texts(log()).contains(QString::fromUtf8("← VERSION_GET_ALL (seq=77, len=97)")));

        // Command codes are written as numbers, so a changed constant in the program fails here
        // instead of changing the expectation with it.
        struct {
            const char* button;
            int cmd;
            const char* line;
        } const others[] = {
            {"Get Firmware", 65, "[i] Requesting firmware version..."},
            {"Get Hardware", 66, "[i] Requesting hardware version..."},
            {"Get Bootloader", 67, "[i] Requesting bootloader version..."},
            {"Get Product Info", 70, "[i] Requesting product information..."},
        };
        // Get All Versions used number 1, so these four requests carry 2 to 5; the 77 in the reply
        // has no effect on the count.
        int seq = 2;
        for (const auto& o : others) {
            QTest::mouseClick(button(w.get(), o.button), Qt::LeftButton);
            const QByteArray f = device.read_frame();
            QCOMPARE(f.size(), 16);
            QCOMPARE(int(parse_command_header(f.constData()).cmd), o.cmd);
            QCOMPARE(int(parse_command_header(f.constData()).sequence), seq++);
            // The peer sends no reply to these requests, so the request line is still the last one
            // in the log.
            QCOMPARE(log_texts(log()).last(), QString::fromLatin1(o.line));
        }
    }
};

QTEST_MAIN(VersionTabTest)
#include "version_tab_test.moc"
