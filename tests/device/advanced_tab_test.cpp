// The Advanced tab over a session: the fixed operations, commands typed by
// hand (byte-exact on the wire), the device status pane and the reset box.

#include "device/advanced_tab.h"
#include "device/session_fixture.h"
#include "link/tcp_command.h"
#include "support/widgets.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

namespace {
enum class Outcome {
    Sent,
    BadText,
    SendError
};
}  // namespace
Q_DECLARE_METATYPE(Outcome)

class AdvancedTabTest : public QObject {
    Q_OBJECT
    std::unique_ptr<SessionFixture> f;
    std::unique_ptr<AdvancedTab> tab;

    QString pane() const { return find_widget<QTextEdit>(tab.get(), "advanced_display")->toPlainText(); }
    void click(const char* text) { QTest::mouseClick(button(tab.get(), QString::fromLatin1(text)), Qt::LeftButton); }

private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.1; }
    void init()
    {
        f = std::make_unique<SessionFixture>();
        tab = std::make_unique<AdvancedTab>(*f->session);
    }
    void cleanup()
    {
        tab.reset();
        f.reset();
    }

    void layout()
    {
        QStringList groups;
        for (QGroupBox* g : tab->findChildren<QGroupBox*>())
            groups << g->title();
        QCOMPARE(groups, (QStringList{"Device Operations", "Custom Command"}));
        QStringList texts;
        for (QPushButton* b : tab->findChildren<QPushButton*>())
            texts << b->text();
        QCOMPARE(texts, (QStringList{"Get Status", "Calibrate", "Reset Device", "Send Heartbeat", "Send"}));
        auto* code = find_widget<QLineEdit>(tab.get(), "custom_cmd_input");
        QCOMPARE(code->text(), QStringLiteral("0x01"));
        QCOMPARE(code->maximumWidth(), 80);
        QVERIFY(find_widget<QLineEdit>(tab.get(), "custom_data_input")->text().isEmpty());
        auto* display = find_widget<QTextEdit>(tab.get(), "advanced_display");
        QVERIFY(display->isReadOnly());
        QCOMPARE(display->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(display->font().pointSize(), 10);
        QVERIFY(pane().isEmpty());
    }

    void fixed_commands()
    {
        QVERIFY(f->link());
        const QString failed =
            f->check_buttons(tab.get(), {{"Get Status", TcpCommand::GET_STATUS, "[i] Getting device status..."},
                                         {"Calibrate", TcpCommand::CALIBRATE, "[i] Starting calibration..."},
                                         {"Send Heartbeat", TcpCommand::HEARTBEAT, "[i] Sending heartbeat..."}});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void get_status_while_disconnected()
    {
        click("Get Status");
        QCOMPARE(f->log(), QStringList{"[X] [X] Not connected - please connect first"});
        QCOMPARE(f->dialogs->calls.size(), 1);
        QCOMPARE(f->dialogs->calls[0].title, QStringLiteral("Error"));
    }

    void custom_command_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("data");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("line");
        QTest::newRow("defaults") << "0x01"
                                  << "" << Outcome::Sent << 1 << QByteArray()
                                  << "[i] Sending custom command 0x01 with 0 bytes data";
        QTest::newRow("0x1F with data") << "0x1F"
                                        << "01 02 0a" << Outcome::Sent << 31 << QByteArray::fromHex("01020A")
                                        << "[i] Sending custom command 0x1F with 3 bytes data";
        QTest::newRow("decimal 16") << "16"
                                    << "" << Outcome::Sent << 16 << QByteArray()
                                    << "[i] Sending custom command 0x10 with 0 bytes data";
        QTest::newRow("blanks split a byte") << "255"
                                             << "A B" << Outcome::Sent << 255 << QByteArray::fromHex("AB")
                                             << "[i] Sending custom command 0xFF with 1 bytes data";
        QTest::newRow("blanks only") << "0x7f"
                                     << "   " << Outcome::Sent << 127 << QByteArray()
                                     << "[i] Sending custom command 0x7F with 0 bytes data";
        QTest::newRow("tab between pairs") << "0"
                                           << "0a\t0b" << Outcome::Sent << 0 << QByteArray::fromHex("0A0B")
                                           << "[i] Sending custom command 0x00 with 2 bytes data";
        QTest::newRow("0X10") << "0X10"
                              << "" << Outcome::BadText << 0 << QByteArray() << "";
        QTest::newRow("blank before 0x10") << " 0x10"
                                           << "" << Outcome::BadText << 0 << QByteArray() << "";
        QTest::newRow("abc") << "abc"
                             << "" << Outcome::BadText << 0 << QByteArray() << "";
        QTest::newRow("odd digits") << "0x01"
                                    << "123" << Outcome::BadText << 0 << QByteArray() << "";
        QTest::newRow("300") << "300"
                             << "" << Outcome::SendError << 0 << QByteArray() << "";
        QTest::newRow("-1") << "-1"
                            << "" << Outcome::SendError << 0 << QByteArray() << "";
    }
    void custom_command()
    {
        QFETCH(QString, code);
        QFETCH(QString, data);
        QFETCH(Outcome, outcome);
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(QString, line);
        QVERIFY(f->link());
        find_widget<QLineEdit>(tab.get(), "custom_cmd_input")->setText(code);
        find_widget<QLineEdit>(tab.get(), "custom_data_input")->setText(data);
        const int before = f->log().size();
        click("Send");
        const QStringList lines = f->log().mid(before);
        switch (outcome) {
        case Outcome::Sent: {
            const SentFrame s = f->next_frame();
            QCOMPARE(s.cmd, cmd);
            QCOMPARE(s.payload.toHex(' '), payload.toHex(' '));
            QCOMPARE(lines, QStringList{line});
            return;
        }
        case Outcome::BadText:
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith("[X] Failed to send custom command: ") &&
                         lines[0].size() > QStringLiteral("[X] Failed to send custom command: ").size(),
                     qPrintable(lines[0]));
            QVERIFY(f->dialogs->calls.isEmpty());
            break;
        case Outcome::SendError:
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith("[X] Send error: "), qPrintable(lines[0]));
            QCOMPARE(f->dialogs->calls.size(), 1);
            QCOMPARE(f->dialogs->calls[0].title, QStringLiteral("Error"));
            break;
        }
        // Nothing went out: the next frame is the heartbeat sent now.
        click("Send Heartbeat");
        QCOMPARE(f->next_frame().cmd, int(TcpCommand::HEARTBEAT));
    }

    void device_status_replies()
    {
        f->reply(TcpCommand::GET_STATUS, QByteArray::fromHex("0001FF"));
        QCOMPARE(pane(), QStringLiteral("=== Device Status ===\n\nStatus: Online\nData: 01 ff\n"));
        f->reply(TcpCommand::GET_STATUS, QByteArray::fromHex("0500"));
        QCOMPARE(pane(), QStringLiteral("=== Device Status ===\n\nStatus: Error (code: 5)\n"));
        const QStringList log = f->log();
        f->reply(TcpCommand::GET_STATUS, QByteArray(1, 0));
        QCOMPARE(pane(), QStringLiteral("=== Device Status ===\n\nStatus: Error (code: 5)\n"));
        QCOMPARE(f->log().size(), log.size() + 2);  // the packet line and the dump only
    }

    void reset_device_asks_like_the_reboot_button()
    {
        QVERIFY(f->link());
        f->dialogs->answers = {false, true};
        click("Reset Device");
        click("Reset Device");
        QCOMPARE(f->dialogs->calls.size(), 2);
        QCOMPARE(f->dialogs->calls[0].kind, QStringLiteral("warning_question"));
        QCOMPARE(f->dialogs->calls[0].title, QStringLiteral("Important - Power Cycle Required"));
        QVERIFY(f->dialogs->calls[0].text.startsWith("<b>Network configuration changes require a power cycle!</b>"));
        QCOMPARE(f->log().count("[i] Sending reboot command to device..."), 1);
        QCOMPARE(f->next_frame().cmd, int(TcpCommand::RESET_DEVICE));
        QCOMPARE(f->log().last(), QStringLiteral("[i] Wait 5 seconds, then click 'Connect' to reconnect"));
    }
};

QTEST_MAIN(AdvancedTabTest)
#include "advanced_tab_test.moc"
