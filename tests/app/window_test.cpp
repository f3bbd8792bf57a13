// The main window: start state, communication log, connection handlers and
// the handling of received packets.

#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "app/qt_dialogs.h"
#include "core/bytes.h"
#include "core/timings.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/free_ports.h"
#include "support/loopback_peer.h"
#include "support/widgets.h"
#include "support/window_probe.h"
#include "ui/ui_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {
PacketInfo info_for(int cmd, int length, int seq = 1)
{
    PacketInfo i;
    i.header = TCP_PROTOCOL_HEADER;
    i.version = 1;
    i.cmd = uint8_t(cmd);
    i.length = uint16_t(length);
    i.sequence = uint16_t(seq);
    return i;
}
}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<LidarTestTool> w;
    FakeDialogs* dialogs = nullptr;

    DeviceSession& session() { return w->session(); }
    // The pane with every line logged so far in it.
    QTextEdit* log()
    {
        session().log().flush();
        return &w->log_pane();
    }
    QTextEdit* version_display() { return find_widget<QTextEdit>(w.get(), "version_display"); }
    QLineEdit* host_input() { return find_widget<QLineEdit>(w.get(), "host_input"); }
    QSpinBox* port_input() { return find_widget<QSpinBox>(w.get(), "port_input"); }
    QPushButton* connect_btn() { return find_widget<QPushButton>(w.get(), "connect_btn"); }
    // Connects as the user does (fields, then Connect) to a device stand-in
    // on loopback; true once the link is up.
    bool connect_to_peer(LoopbackPeer& peer)
    {
        host_input()->setText("127.0.0.1");
        port_input()->setValue(peer.port());
        QTest::mouseClick(connect_btn(), Qt::LeftButton);
        return peer.accept() && QTest::qWaitFor([this] { return session().is_connected(); }, 5000);
    }

private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.1; }
    void init()
    {
        w = std::make_unique<LidarTestTool>();
        auto d = std::make_unique<FakeDialogs>();
        dialogs = d.get();
        w->session().set_dialogs(std::move(d));
    }
    void cleanup() { w.reset(); }

    // 1200 x 800 at (100, 100) where that fits; a smaller free area gets a
    // smaller window, its frame (title bar above, edges around) on it too.
    void opening_geometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("full HD") << QRect(0, 0, 1920, 1040) << QRect(100, 100, 1200, 800);
        QTest::newRow("1280 x 1024") << QRect(0, 0, 1280, 984) << QRect(72, 100, 1200, 800);
        QTest::newRow("1366 x 768 laptop") << QRect(0, 0, 1366, 728) << QRect(100, 32, 1200, 688);
        QTest::newRow("800 x 600") << QRect(0, 0, 800, 600) << QRect(8, 32, 784, 560);
        QTest::newRow("second screen, task bar on the left")
            << QRect(1920 + 48, 0, 1366 - 48, 768) << QRect(1968 + 100, 32, 1200, 728);
    }
    void opening_geometry()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QRect g = LidarTestTool::opening_geometry(available);
        QCOMPARE(g, expected);
        const QRect framed = g.adjusted(-LidarTestTool::FRAME_ALLOWANCE_W / 2, -LidarTestTool::FRAME_TOP,
                                        LidarTestTool::FRAME_ALLOWANCE_W / 2,
                                        LidarTestTool::FRAME_ALLOWANCE_H - LidarTestTool::FRAME_TOP);
        QVERIFY(available.contains(framed));
    }

    void start_state()
    {
        QCOMPARE(w->windowTitle(), QStringLiteral("LiDAR Kirelo Test Tool v1.2.0"));
        // On the screen it has: the offscreen platform's is 800 x 600, smaller
        // than the window (the sizes themselves are the next test's rows).
        QVERIFY(QGuiApplication::primaryScreen());
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(w->geometry(), LidarTestTool::opening_geometry(available));
        QCOMPARE(host_input()->text(), QStringLiteral("10.10.10.100"));
        QCOMPARE(port_input()->value(), 6000);
        QCOMPARE(port_input()->minimum(), 1);
        QCOMPARE(port_input()->maximum(), 65535);
        QCOMPARE(connect_btn()->text(), QStringLiteral("Connect"));
        QCOMPARE(find_widget<QPushButton>(w.get(), "clear_log_btn")->text(), QStringLiteral("Clear Log"));
        QCOMPARE(find_widget<QPushButton>(w.get(), "save_log_btn")->text(), QString::fromUtf8("Save Log…"));
        auto* tabs = find_widget<QTabWidget>(w.get(), "tabs");
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i)
            titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{"Version Info", "Network Config", "LiDAR Control", "Data Stream", "OTA Upgrade",
                                      "Advanced"}));
        QCOMPARE(find_widget<QTextEdit>(w.get(), "log_text"), log());
        QVERIFY(log()->toPlainText().isEmpty());
        QVERIFY(log()->isReadOnly());
        QCOMPARE(log()->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(log()->font().pointSize(), 9);
        QCOMPARE(log()->maximumHeight(), 200);
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
        QVERIFY(!session().is_connected());
        QVERIFY(session().target().mac.isEmpty());
        QVERIFY(dialogs->calls.isEmpty());
    }

    void icon_only_when_the_file_exists()
    {
        const QString dir = QCoreApplication::applicationDirPath() + "/assets";
        const QString icon = dir + "/logo.png";
        QFile::remove(icon);
        QVERIFY(LidarTestTool().windowIcon().isNull());
        QDir().mkpath(dir);
        QVERIFY(QFile::copy(LIDAR_SOURCE_DIR "/assets/logo.png", icon));
        const bool has_icon = !LidarTestTool().windowIcon().isNull();
        QFile::remove(icon);
        QVERIFY(has_icon);
    }

    void log_lines_are_stamped_coloured_and_literal()
    {
        session().log_info("a <b>bold</b> & <i>c</i>");
        session().log_error("[X] failed <br>");
        session().log_info("  Model:  two  blanks");
        session().log_info("name\n[00:00:00.000] [i] forged\r\nline");
        const auto lines = log_lines(log());
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[2].text, QStringLiteral("[i]   Model:  two  blanks"));
        QCOMPARE(lines[3].text, QStringLiteral("[i] name [00:00:00.000] [i] forged  line"));
        QVERIFY(lines[0].stamped && lines[1].stamped);
        QCOMPARE(lines[0].text, QStringLiteral("[i] a <b>bold</b> & <i>c</i>"));
        QCOMPARE(lines[0].color, QStringLiteral("#666666"));
        QCOMPARE(lines[1].text, QStringLiteral("[X] [X] failed <br>"));
        QCOMPARE(lines[1].color, QStringLiteral("#cc0000"));
    }

    void clear_log_leaves_one_line()
    {
        for (int i = 0; i < 3; ++i)
            session().log_info("line");
        QTest::mouseClick(find_widget<QPushButton>(w.get(), "clear_log_btn"), Qt::LeftButton);
        QCOMPARE(log_texts(log()), QStringList{"[i] Log cleared"});
    }

    // "Save Log…" writes the pane's lines, as shown, to the file the user
    // picks; a cancelled dialog writes nothing; a file that cannot be written
    // is an "Error" box and the pane keeps every line.
    void save_log_writes_the_pane()
    {
        QTemporaryDir dir;
        for (int i = 0; i < 5; ++i)
            session().log_info(QStringLiteral("line %1 <b>").arg(i));
        session().log_error("failed");
        const QStringList shown = log()->toPlainText().split('\n');
        QPushButton* save = find_widget<QPushButton>(w.get(), "save_log_btn");

        QTest::mouseClick(save, Qt::LeftButton);  // cancelled
        QCOMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls[0].kind, QStringLiteral("save_file"));
        QCOMPARE(log()->toPlainText().split('\n'), shown);

        const QString path = dir.filePath("session.log");
        dialogs->save_file_paths << path;
        QTest::mouseClick(save, Qt::LeftButton);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()), shown.join('\n') + '\n');
        QCOMPARE(log_texts(log()).last(), QStringLiteral("[i] Log saved to %1 (6 lines)").arg(path));

        const QStringList before = log()->toPlainText().split('\n');
        dialogs->save_file_paths << dir.filePath("missing/session.log");
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(dialogs->calls.last().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs->calls.last().title, QStringLiteral("Error"));
        QVERIFY2(dialogs->calls.last().text.startsWith("Failed to save log: "), qPrintable(dialogs->calls.last().text));
        QVERIFY(dialogs->calls.last().text.size() > QStringLiteral("Failed to save log: ").size());
        const QStringList after = log()->toPlainText().split('\n');
        QCOMPARE(after.mid(0, before.size()), before);
        QCOMPARE(log_texts(log()).last(), "[X] " + dialogs->calls.last().text);
    }

    // A whole session -- connect, replies, errors, Clear Log, disconnect --
    // leaves no file in the home or state directories.
    void no_files_of_its_own()
    {
        QTemporaryDir home, state;
        const QByteArray old_home = qgetenv("HOME"), old_state = qgetenv("XDG_STATE_HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        {
            LidarTestTool window;
            window.session().set_dialogs(std::make_unique<FakeDialogs>());
            LoopbackPeer peer;
            find_widget<QLineEdit>(&window, "host_input")->setText("127.0.0.1");
            find_widget<QSpinBox>(&window, "port_input")->setValue(peer.port());
            QPushButton* connect_button = find_widget<QPushButton>(&window, "connect_btn");
            QTest::mouseClick(connect_button, Qt::LeftButton);
            QVERIFY(peer.accept());
            QTRY_VERIFY(window.session().is_connected());
            QSignalSpy frames(&window.session(), &DeviceSession::frame_received);
            peer.send(device_frame(0x40, QByteArray(97, 0)) + device_frame(130, QByteArray::fromHex("010400")));
            QTRY_COMPARE(frames.count(), 2);
            QTest::mouseClick(find_widget<QPushButton>(&window, "clear_log_btn"), Qt::LeftButton);
            window.session().report_error("an error");
            QTest::mouseClick(connect_button, Qt::LeftButton);
            QTRY_COMPARE((window.session().log().flush(), log_texts(&window.log_pane())).count("[i] [X] Disconnected"),
                         2);
        }
        qputenv("HOME", old_home);
        qputenv("XDG_STATE_HOME", old_state);
        for (const QString& dir : {home.path(), state.path()}) {
            QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            QStringList found;
            while (it.hasNext())
                found << it.next();
            QVERIFY2(found.isEmpty(), qPrintable(found.join(", ")));
        }
    }

    // A device that stops reading while its replies keep coming, each reply
    // answered with a re-read: the UI thread never waits for the socket (a
    // 0 ms timer keeps its turn), and while an "Error" box stays open the same
    // error gets its log line each time, but no second box.
    void device_that_stops_reading()
    {
        timings().link_io_timeout_s = 2.0;  // a send that waited would stall the window this long
        struct Restore {
            ~Restore() { timings().link_io_timeout_s = 0.1; }
        } restore;
        LoopbackPeer peer;
        QVERIFY(connect_to_peer(peer));
        int rereads = 0, refused = 0;
        session().route({200}, [&](int, const QByteArray&) {
            ++rereads;
            refused += session().send(TcpCommand::NET_CONFIG_GET, QByteArray(60000, 'r')) ? 0 : 1;
        });
        std::atomic<bool> stop{false};
        std::thread device([&] {
            for (int i = 0; i < 20000 && !stop; ++i) {
                peer.send(device_frame(200, "status", uint16_t(i)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        QElapsedTimer since;
        since.start();
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(0);
        connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
        tick.start();
        // The user leaves the first box open while the failures go on. Boxes
        // after it (failures still coming once it is closed) close at once.
        int open_boxes = 0, most_open = 0;
        dialogs->while_warning_open = [&](const DialogCall&) {
            most_open = std::max(most_open, ++open_boxes);
            (void)QTest::qWaitFor([&] { return refused >= 50; }, 20000);
            --open_boxes;
        };
        QTRY_VERIFY_WITH_TIMEOUT(refused >= 50, 20000);
        stop = true;
        device.join();
        tick.stop();
        QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));
        QStringList texts;
        for (const DialogCall& c : dialogs->calls)
            texts << c.text;
        QCOMPARE(most_open, 1);  // never a second box while one is open
        QVERIFY2(texts.first().startsWith("Send error: "), qPrintable(texts.first()));
        const QStringList lines = (session().log().flush(), log_texts(log()));
        // Every failure has its own line, also those while the box was open.
        QCOMPARE(lines.filter(QRegularExpression("^\\[X\\] Send error: ")).size(), refused);
        QVERIFY(texts.size() < refused);
        session().disconnect_from_device();
    }

    // The user disconnects with replies read but not handled yet: none of them
    // is handled afterwards, so nothing they would trigger fails.
    void disconnect_drops_queued_replies()
    {
        LoopbackPeer peer;
        QVERIFY(connect_to_peer(peer));
        int handled = 0;
        session().route({200}, [&](int, const QByteArray&) {
            ++handled;
            session().send(TcpCommand::NET_CONFIG_GET);  // the re-read a reply brings on
        });
        QByteArray burst;
        for (int i = 0; i < 200; ++i)
            burst += device_frame(200, "status", uint16_t(i));
        peer.send(burst);
        // The receive loop reads them all (or up to its bound); the UI thread,
        // running no events meanwhile, takes none.
        const int64_t all = int64_t(burst.size()) + 200 * TcpClient::FRAME_COST;
        QElapsedTimer waited;
        waited.start();
        while (session().link().queued_bytes() < std::min<int64_t>(all, timings().link_backlog_bytes) &&
               waited.elapsed() < 5000)
            QThread::msleep(1);
        QVERIFY(session().link().queued_bytes() > 0);
        QCOMPARE(handled, 0);
        connect_btn()->click();
        QTRY_COMPARE(log_texts(log()).count("[i] [X] Disconnected"), 2);
        QTest::qWait(300);
        QCOMPARE(handled, 0);
        QVERIFY(dialogs->calls.isEmpty());
        QCOMPARE(log_texts(log()).filter("Not connected").size(), 0);
    }

    // The same error again while its box is open: its own time-stamped line,
    // no second box; another text opens a box of its own.
    void repeated_error_keeps_its_lines()
    {
        int inside = 0;
        dialogs->while_warning_open = [&](const DialogCall& c) {
            if (c.text == QLatin1String("board gone") && inside++ == 0) {
                session().report_error("board gone");
                session().report_error("board gone");
                session().report_error("another failure");
            }
        };
        session().report_error("board gone");
        QCOMPARE(log_texts(log()),
                 QStringList({"[X] board gone", "[X] board gone", "[X] board gone", "[X] another failure"}));
        QCOMPARE(dialogs->calls.size(), 2);
        QCOMPARE(dialogs->calls[1].text, QStringLiteral("another failure"));
        session().report_error("board gone");  // the box is closed: a new one
        QCOMPARE(dialogs->calls.size(), 3);
    }

    void send_while_disconnected_reports_once()
    {
        QTest::mouseClick(button(w.get(), "Get All Versions"), Qt::LeftButton);
        const auto lines = log_lines(log());
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].text, QStringLiteral("[X] [X] Not connected - please connect first"));
        QCOMPARE(lines[0].color, QStringLiteral("#cc0000"));
        QCOMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls[0].kind, QStringLiteral("warning"));
        QCOMPARE(dialogs->calls[0].title, QStringLiteral("Error"));
        QCOMPARE(dialogs->calls[0].text, QStringLiteral("[X] Not connected - please connect first"));
    }

    void connect_and_disconnect_from_the_panel()
    {
        LoopbackPeer peer;
        QVERIFY(connect_to_peer(peer));
        const QString where = QStringLiteral("127.0.0.1:%1").arg(peer.port());
        QCOMPARE(connect_btn()->text(), QStringLiteral("Disconnect"));
        QCOMPARE(w->statusBar()->currentMessage(), "Connected to " + where);
        QCOMPARE(log_texts(log()), QStringList{"[i] [OK] Connected to " + where});

        QTest::mouseClick(connect_btn(), Qt::LeftButton);
        QCOMPARE(connect_btn()->text(), QStringLiteral("Connect"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
        QTRY_COMPARE(log_texts(log()).count("[i] [X] Disconnected"), 2);
        QTest::qWait(300);
        QCOMPARE(log_texts(log()).size(), 3);
        QVERIFY(dialogs->calls.isEmpty());
    }

    void unrouted_code_is_only_logged()
    {
        QByteArray payload(200, '\xAB');
        session().on_data_received(payload, info_for(200, 200, 7));
        const auto lines = log_lines(log());
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].text, QString::fromUtf8("← UNKNOWN_0xC8 (seq=7, len=200)"));
        QCOMPARE(lines[0].color, QStringLiteral("#00aa00"));
        QVERIFY(lines[1].text.startsWith("[i] RX Data (200 bytes): AB AB"));
        QCOMPARE(lines[1].text.count("AB"), 128);
        QVERIFY(version_display()->toPlainText().isEmpty());
    }

    void error_reply_is_logged_not_routed()
    {
        // A version-sized payload under the ERROR code never reaches the tab;
        // it answers no request, and one line says so.
        session().on_data_received(QByteArray::fromHex("010400") + QByteArray(94, 0), info_for(130, 97));
        const auto lines = log_lines(log());
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0].text, QString::fromUtf8("← ERROR (seq=1, len=97)"));
        QCOMPARE(lines[2].text, QString::fromUtf8("[X] [NACK] result=1, error=0x0004: UNKNOWN_COMMAND — 未知命令"));
        QCOMPARE(lines[2].color, QStringLiteral("#cc0000"));
        QCOMPARE(lines[3].text, QStringLiteral("[i] [!] Unexpected ERROR reply ignored"));
        QVERIFY(version_display()->toPlainText().isEmpty());
    }

    void routing_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("pane_title");  // empty: the pane stays untouched
        QTest::newRow("64") << 64 << 97 << "=== All Version Information ===";
        QTest::newRow("65") << 65 << 17 << "=== Firmware Version ===";
        QTest::newRow("66") << 66 << 17 << "=== Hardware Version ===";
        QTest::newRow("67") << 67 << 17 << "=== Bootloader Version ===";
        QTest::newRow("68") << 68 << 17 << "=== Protocol Version ===";
        QTest::newRow("70") << 70 << 50 << "=== Product Information ===";
        QTest::newRow("ACK") << 128 << 97 << "";
        QTest::newRow("HEARTBEAT") << 255 << 97 << "";
        QTest::newRow("VERSION_UPDATE") << 69 << 97 << "";
        QTest::newRow("NACK") << 129 << 97 << "";
    }
    void routing()
    {
        QFETCH(int, cmd);
        QFETCH(int, size);
        QFETCH(QString, pane_title);
        session().parse_response(cmd, QByteArray(size, 0));
        QCOMPARE(version_display()->toPlainText().section('\n', 0, 0), pane_title);
    }

    void failing_interpreter_is_contained()
    {
        session().route({200}, [](int, const QByteArray&) { throw DecodeError("cannot read u16 at offset 3"); });
        session().parse_response(200, QByteArray());
        QCOMPARE(log_lines(log()).last().text,
                 QStringLiteral("[X] Failed to parse response: cannot read u16 at offset 3"));
        QCOMPARE(log_lines(log()).last().color, QStringLiteral("#cc0000"));

        session().on_data_received(QByteArray(17, 0), info_for(65, 17));
        QCOMPARE(version_display()->toPlainText().section('\n', 0, 0), QStringLiteral("=== Firmware Version ==="));
    }

    // Each time a pick or a read names the device, the connection fields show
    // its host and port, replacing what was typed since, also when nothing in
    // the target changed.
    void connection_fields_follow_the_target()
    {
        DeviceTarget t = session().target();
        t.host = QStringLiteral("127.0.0.5");
        t.command_port = 0;
        session().set_target(t);
        QCOMPARE(host_input()->text(), QStringLiteral("127.0.0.5"));
        QCOMPARE(port_input()->value(), 1);
        host_input()->setText(QStringLiteral("127.0.0.9"));  // typed, not connected yet
        port_input()->setValue(6001);
        t.scan_port = 7100;
        t.mac = QStringLiteral("00:60:6E:90:51:02");
        session().set_target(t);
        QCOMPARE(host_input()->text(), QStringLiteral("127.0.0.5"));
        QCOMPARE(port_input()->value(), 1);
        host_input()->setText(QStringLiteral("127.0.0.9"));
        session().set_target_from_link(t);  // the same device once more
        QCOMPARE(host_input()->text(), QStringLiteral("127.0.0.5"));
        QVERIFY(!session().is_connected());  // following the target never connects
    }

    // What Qt's file dialog would remember goes nowhere: no settings file is
    // read or written.
    void settings_go_nowhere()
    {
        keep_no_settings();
        QSettings qt_project(QSettings::UserScope, QStringLiteral("QtProject"));
        QVERIFY(qt_project.allKeys().isEmpty());
        qt_project.setValue(QStringLiteral("FileDialog/lastVisited"), QStringLiteral("file:///tmp"));
        qt_project.sync();
        QCOMPARE(qt_project.status(), QSettings::AccessError);
        QVERIFY(!QFileInfo::exists(qt_project.fileName()));
    }

    void a_reply_code_has_one_owner()
    {
        // The Version Info tab owns 64; a second owner is a programming error.
        QVERIFY_EXCEPTION_THROWN(session().route({200, 64}, [](int, const QByteArray&) {}), std::logic_error);
        QVERIFY_EXCEPTION_THROWN(session().route({TcpCommand::NACK}, [](int, const QByteArray&) {}), std::logic_error);
        // Nothing of a refused registration stays.
        session().route({200}, [](int, const QByteArray&) {});
    }

    // The connect runs on the link's worker: the window keeps running while it
    // waits, the button takes no second click, and the outcome is reported
    // with the texts and in the order of a connect on the UI thread.
    void connect_runs_beside_the_window()
    {
        const uint16_t closed = free_tcp_port();
        host_input()->setText("127.0.0.1");
        port_input()->setValue(closed);
        QTest::mouseClick(connect_btn(), Qt::LeftButton);
        QVERIFY(session().is_connecting());
        QVERIFY(!connect_btn()->isEnabled());
        QVERIFY(log_texts(log()).isEmpty());               // not decided inside the click
        QTest::mouseClick(connect_btn(), Qt::LeftButton);  // ignored
        QTRY_VERIFY(!session().is_connecting());
        QVERIFY(connect_btn()->isEnabled());
        const QString refused =
            QStringLiteral("Connection refused - check if device is online and port %1 is correct").arg(closed);
        QCOMPARE(log_texts(log()), QStringList{"[X] " + refused});
        QCOMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls[0].text, refused);
        QCOMPARE(connect_btn()->text(), QStringLiteral("Connect"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
