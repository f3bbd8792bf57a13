// The LiDAR Control tab: what each button sends and logs, and how the motor
// status and query replies are shown.

#include "lidar/lidar_control_tab.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/widgets.h"
#include "support/window_probe.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QTest>
#include <QTextEdit>
#include <memory>

namespace cmd = TcpCommand;

namespace {
// Builds the header that accompanies an injected reply. The length is taken from the payload
// itself, so the two cannot disagree, and the command code decides how the tab treats the bytes.
PacketInfo reply_info(int code, const QByteArray& payload)
{
    PacketInfo info;
    info.header = TCP_PROTOCOL_HEADER;
    info.version = TCP_PROTOCOL_VERSION;
    info.cmd = uint8_t(code);
    info.length = uint16_t(payload.size());
    info.sequence = 7;
    return info;
}
}  // namespace

// Two directions are tested. Outgoing commands need a connected peer: a click or a handler call
// makes the session send a frame, which the peer reads back. Incoming replies need no connection,
// because reply() hands them straight to the session. Each test function, and each data row,
// builds its own Fixture, so the log, the display and the spin box start from their initial state.
class LidarControlTabTest : public QObject {
    Q_OBJECT

    // A tab on a fresh session; `peer` is connected when asked for.
    struct Fixture {
        // Members are destroyed in reverse order, so the session, declared first, outlives the log
        // capture and the tab that are built on it.
        DeviceSession session;
        LogCapture log_capture{session};
        // Not owned here: the constructor gives the object to the session, and this pointer is
        // valid only while the session keeps it.
        FakeDialogs* dialogs = nullptr;
        std::unique_ptr<LidarControlTab> tab;
        LoopbackPeer peer;

        Fixture()
        {
            auto d = std::make_unique<FakeDialogs>();
            // The address must be taken before the move, because d no longer holds the object
            // afterwards.
            dialogs = d.get();
            session.set_dialogs(std::move(d));
            tab = std::make_unique<LidarControlTab>(session);
        }
        // False means that the peer accepted nothing or that the session did not report a
        // connection within 5 seconds. The wait runs the event loop, which the session needs to
        // learn that it is connected, so callers must check the result before they read frames.
        bool connect_peer()
        {
            session.connect_to(QStringLiteral("127.0.0.1"), peer.port());
            if (!peer.accept())
                return false;
            return QTest::qWaitFor([this] { return session.is_connected(); }, 5000);
        }
        QStringList log() const { return log_capture.texts(); }
        // These lookups go by object name and give null when no child has that name; widgets()
        // checks that the three names exist.
        QLabel* label() const { return tab->findChild<QLabel*>(QStringLiteral("motor_status_label")); }
        QTextEdit* display() const { return tab->findChild<QTextEdit*>(QStringLiteral("lidar_display")); }
        QDoubleSpinBox* speed() const { return tab->findChild<QDoubleSpinBox*>(QStringLiteral("motor_speed_input")); }
        // Enters the session behind the socket: the payload carries no header or CRC bytes, and
        // the header fields travel separately in the PacketInfo.
        void reply(int code, const QByteArray& payload)
        {
            session.on_data_received(payload, reply_info(code, payload));
        }
    };

private slots:
    void widgets()
    {
        Fixture f;
        QVERIFY(find_widget<QLabel>(f.tab.get(), "motor_status_label"));
        QVERIFY(find_widget<QTextEdit>(f.tab.get(), "lidar_display"));
        auto* speed = find_widget<QDoubleSpinBox>(f.tab.get(), "motor_speed_input");
        QVERIFY(speed);
        // QDoubleSpinBox clamps values outside its range, so a test that sets a speed must stay
        // within 6.0 to 13.0 to get back what it set.
        QCOMPARE(speed->minimum(), 6.0);
        QCOMPARE(speed->maximum(), 13.0);
        QCOMPARE(speed->singleStep(), 0.5);
        // One decimal matches the wire format, which counts in tenths of a hertz: 10.0 is sent as
        // 100.
        QCOMPARE(speed->decimals(), 1);
        QCOMPARE(speed->value(), 10.0);
        QCOMPARE(f.label()->text(), QStringLiteral("Motor: --"));
        QCOMPARE(f.label()->styleSheet(), QStringLiteral("font-weight: bold;"));
        QCOMPARE(button(f.tab.get(), "Stop Motor")->styleSheet(), QStringLiteral("background-color: #FF6666;"));
        QCOMPARE(button(f.tab.get(), "Motor Auto Test")->styleSheet(),
                 QStringLiteral("background-color: #4CAF50; color: white;"));
        QVERIFY(f.display()->isReadOnly());
    }

    // Each row names a button, the command it must send, the exact payload and the log text. The
    // text has no level tag; buttons() puts "[i] " in front.
    void buttons_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        // Commands without arguments are expected to send zero payload bytes, and an empty slice
        // of the frame compares equal to this.
        const QByteArray none;
        QTest::newRow("Start Scan") << "Start Scan" << int(cmd::LIDAR_SCAN) << none << "Starting LiDAR scan...";
        QTest::newRow("Stop Scan") << "Stop Scan" << int(cmd::LIDAR_STOP) << none << "Stopping LiDAR scan...";
        QTest::newRow("Force Scan") << "Force Scan" << int(cmd::LIDAR_FORCE_SCAN) << none << "Force scanning...";
        QTest::newRow("Stop Data") << "Stop Data" << int(cmd::LIDAR_STOP_DATA) << none
                                   << "Stopping data transmission...";
        QTest::newRow("Get Device Info") << "Get Device Info" << int(cmd::LIDAR_GET_DEVICE_INFO) << none
                                         << "Getting device information...";
        QTest::newRow("Get Sample Rate") << "Get Sample Rate" << int(cmd::LIDAR_GET_SAMPLERATE) << none
                                         << "Getting sample rate...";
        QTest::newRow("Get ACC Board") << "Get ACC Board" << int(cmd::LIDAR_GET_ACC_BOARD_FLAG) << none
                                       << "Getting ACC board flag...";
        // The initial 10.0 Hz times ten is 100, or 0x0064, sent low byte first as 64 00.
        QTest::newRow("Set Speed") << "Set Speed" << int(cmd::LIDAR_SET_MOTOR_PWM) << QByteArray::fromHex("6400")
                                   << "Setting motor target speed to 10.0Hz...";
        // Same command code as Set Speed; just the payload tells the two apart.
        QTest::newRow("Stop Motor") << "Stop Motor" << int(cmd::LIDAR_SET_MOTOR_PWM) << QByteArray::fromHex("0000")
                                    << "Stopping motor (reverts to internal 10Hz)...";
        QTest::newRow("Get Motor Status")
            << "Get Motor Status" << int(cmd::LIDAR_GET_MOTOR_STATUS) << none << "Getting motor status...";
        QTest::newRow("Filter Start") << "Filter Start" << int(cmd::LIDAR_FILTER_START) << none << "Starting filter...";
        QTest::newRow("Filter Stop") << "Filter Stop" << int(cmd::LIDAR_FILTER_STOP) << none << "Stopping filter...";
        QTest::newRow("Filter Reset") << "Filter Reset" << int(cmd::LIDAR_FILTER_RESET) << none
                                      << "Resetting filter...";
        QTest::newRow("Smooth ON") << "Smooth ON" << int(cmd::LIDAR_FILTER_SMOOTH_ON) << none << "Turning smooth ON...";
        QTest::newRow("Smooth OFF") << "Smooth OFF" << int(cmd::LIDAR_FILTER_SMOOTH_OFF) << none
                                    << "Turning smooth OFF...";
        QTest::newRow("Filter ON") << "Filter ON" << int(cmd::LIDAR_FILTER_ON) << none << "Turning filter ON...";
        QTest::newRow("Filter OFF") << "Filter OFF" << int(cmd::LIDAR_FILTER_OFF) << none << "Turning filter OFF...";
    }
    // Clicks the same button twice in one fixture, first without and then with a connection, so
    // the only difference between the two clicks is the link.
    void buttons()
    {
        QFETCH(QString, text);
        QFETCH(int, code);
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        Fixture f;

        // Not connected: the session reports it, the handler adds nothing.
        QPushButton* b = button(f.tab.get(), text);
        QVERIFY(b);
        b->click();
        // A handler that logged before checking the outcome of its send would claim here that the
        // action had started.
        QVERIFY(!f.log().contains("[i] " + line));

        QVERIFY(f.connect_peer());
        b->click();
        const QByteArray frame = f.peer.read_frame();
        // Without this check a short frame would be read past its end by the header parser and
        // would give a negative payload length below.
        QVERIFY(frame.size() >= COMMAND_HEADER_SIZE + COMMAND_CRC_SIZE);
        QCOMPARE(int(parse_command_header(frame.constData()).cmd), code);
        // The payload is what lies between header and CRC: two bytes for Set Speed and Stop Motor,
        // none for the other rows.
        QCOMPARE(frame.mid(COMMAND_HEADER_SIZE, frame.size() - COMMAND_HEADER_SIZE - COMMAND_CRC_SIZE), payload);
        QCOMPARE(f.log().last(), "[i] " + line);
        // No button may change the chosen speed, Stop Motor included.
        QCOMPARE(f.speed()->value(), 10.0);
    }

    // Covers a half step and the upper end of the range. Here the expected line includes the level
    // tag, unlike in buttons_data().
    void speed_payload_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        // 6.5 Hz is 65 tenths, or 0x41, and 13.0 Hz is 130, or 0x82; both go low byte first with a
        // zero high byte.
        QTest::newRow("6.5") << 6.5 << QByteArray::fromHex("4100") << "[i] Setting motor target speed to 6.5Hz...";
        QTest::newRow("13.0") << 13.0 << QByteArray::fromHex("8200") << "[i] Setting motor target speed to 13.0Hz...";
    }
    void speed_payload()
    {
        QFETCH(double, speed);
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        Fixture f;
        QVERIFY(f.connect_peer());
        f.speed()->setValue(speed);
        f.tab->lidar_set_motor_speed();
        // Reading the frame here also takes it off the stream, so that the next read gets the stop
        // command and not this one.
        QCOMPARE(f.peer.read_frame().mid(COMMAND_HEADER_SIZE, 2), payload);
        QCOMPARE(f.log().last(), line);

        // Stop Motor sends 0 and leaves the spin box alone.
        f.tab->lidar_stop_motor();
        QCOMPARE(f.peer.read_frame().mid(COMMAND_HEADER_SIZE, 2), QByteArray::fromHex("0000"));
        QCOMPARE(f.speed()->value(), speed);
    }

    void motor_status_reply()
    {
        Fixture f;
        // The second byte is the state, 1 for running. Three 16-bit values follow, low byte first:
        // C8 11 is 4552, a duty of 45.52%; 50 00 is 80, a target of 8.0 Hz; 4E 00 is 78, an actual
        // speed of 7.8 Hz.
        f.reply(cmd::LIDAR_GET_MOTOR_STATUS, QByteArray::fromHex("0101C81150004E00"));
        QCOMPARE(f.label()->text(), QStringLiteral("Motor: Running | Duty: 45.52% | Speed: 7.8Hz"));
        QCOMPARE(f.label()->styleSheet(), QStringLiteral("font-weight: bold; color: green;"));
        QCOMPARE(f.log().last(), QStringLiteral("[i] Motor Status: Running, Duty=45.52%, Target=8.0Hz, Actual=7.8Hz"));
        const QString block = QStringLiteral("=== Motor Status ===\nState:  Running\nDuty:   45.52%\n"
                                             "Target: 8.0 Hz\nActual: 7.8 Hz\n");
        QCOMPARE(f.display()->toPlainText(), block);

        // State 2 is stopped, in red; the block goes below the first one.
        f.reply(cmd::LIDAR_GET_MOTOR_STATUS, QByteArray::fromHex("0002000000000000"));
        QCOMPARE(f.label()->text(), QStringLiteral("Motor: Stopped | Duty: 0.00% | Speed: 0.0Hz"));
        QCOMPARE(f.label()->styleSheet(), QStringLiteral("font-weight: bold; color: red;"));
        // The first block ends in a newline, so the extra one shows up as an empty line between
        // the blocks.
        QVERIFY(f.display()->toPlainText().startsWith(block + "\n=== Motor Status ===\nState:  Stopped\n"));

        // Seven bytes: an error line, nothing else changes.
        const QString shown = f.display()->toPlainText();
        f.reply(cmd::LIDAR_GET_MOTOR_STATUS, QByteArray::fromHex("0101C81150004E"));
        QCOMPARE(f.log().last(), QStringLiteral("[X] Motor status parse failed (7 bytes)"));
        QCOMPARE(f.label()->text(), QStringLiteral("Motor: Stopped | Duty: 0.00% | Speed: 0.0Hz"));
        // Compared with the text saved just before, so even an appended empty line would fail.
        QCOMPARE(f.display()->toPlainText(), shown);

        // Nine bytes: the first eight are the status.
        f.reply(cmd::LIDAR_GET_MOTOR_STATUS, QByteArray::fromHex("0001C81150004E00FF"));
        // The first byte is 00 here and was 01 in the first reply, yet both read as running: it
        // does not decide the state.
        QCOMPARE(f.label()->text(), QStringLiteral("Motor: Running | Duty: 45.52% | Speed: 7.8Hz"));
    }

    void query_replies()
    {
        Fixture f;
        // The first byte is the result, 0 for success, and the rest is shown as hex data.
        f.reply(cmd::LIDAR_GET_SAMPLERATE, QByteArray::fromHex("000A1B"));
        // A result other than zero is shown as the error number, and the bytes after it are left
        // out of the display.
        f.reply(cmd::LIDAR_GET_DEVICE_INFO, QByteArray::fromHex("030A1B"));
        // Taken after two replies, so the difference below counts just what the empty reply adds.
        const int lines = f.log().size();
        f.reply(cmd::LIDAR_GET_ACC_BOARD_FLAG, QByteArray());  // ignored
        QCOMPARE(f.log().size(), lines + 2);                   // only the packet line and the dump
        // A result byte with nothing after it is a success without a "Data:" line.
        f.reply(cmd::LIDAR_GET_ACC_BOARD_FLAG, QByteArray::fromHex("00"));
        // The whole text is compared, which also proves that the empty reply left no block: the
        // ACC board appears once, from the one-byte reply.
        QCOMPARE(f.display()->toPlainText(), QStringLiteral("Command: LIDAR_GET_SAMPLERATE\n"
                                                            "Status: [OK] Success\n"
                                                            "Data: 0a 1b\n\n\n"
                                                            "Command: LIDAR_GET_DEVICE_INFO\n"
                                                            "Status: [X] Failed (error: 3)\n\n\n"
                                                            "Command: LIDAR_GET_ACC_BOARD_FLAG\n"
                                                            "Status: [OK] Success\n\n"));
        // Replies to commands the tab does not interpret show nothing.
        f.reply(cmd::LIDAR_SET_MOTOR_PWM, QByteArray(1, '\0'));
        f.reply(cmd::LIDAR_SCAN, QByteArray(1, '\0'));
        QVERIFY(f.display()->toPlainText().endsWith("Status: [OK] Success\n\n"));
        // The hex dump is still the last line, so no interpretation was logged after it.
        QVERIFY(f.log().last().startsWith("[i] RX Data (1 bytes):"));
    }
};

// Widgets need a QApplication, which this macro creates in a widgets build. The moc include below
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(LidarControlTabTest)
#include "lidar_control_tab_test.moc"
