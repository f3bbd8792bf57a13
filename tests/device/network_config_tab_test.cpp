// The Network Config tab over a session: its fields, what its buttons send,
// what its replies do to the pane, the fields and the session's target, and
// the two confirmation boxes.

#include "app/connection_panel.h"
#include "app/log_pane.h"
#include "core/bytes.h"
#include "device/device_ops_codec.h"
#include "device/network_config_tab.h"
#include "device/session_fixture.h"
#include "link/tcp_command.h"
#include "scan/tab/data_stream_tab.h"
#include "support/timings_guard.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>

namespace {
// The 40-byte block that matches the tab's default fields. Offsets: local IP 0, gateway 4, subnet
// 8, broadcast 12, remote IP 16, MAC 20, ports from 26 on, then the flash bytes from 36. Ports are
// stored low byte first: 70 17 is 0x1770, which is 6000. fromHex skips the spaces.
const QByteArray DEFAULT_BLOCK = QByteArray::fromHex(
    "0A0A0A64 0A0A0A01 FFFFFF00 0A0A0AFF 0A0A0A06 00606E905102 7017 8813 581B 921F 8813 00 00 00 00");

// The nine lines a write logs for the default fields. A "Save to Flash" line and the outcome
// follow them, which is where the counts in the write tests come from.
const QStringList DEFAULT_LINES = {
    "[i] Setting network configuration...",
    "[i]   Local IP: 10.10.10.100",
    "[i]   Gateway: 10.10.10.1",
    "[i]   Subnet: 255.255.255.0",
    "[i]   Remote IP: 10.10.10.6 (UDP target)",
    "[i]   MAC: 00:60:6E:90:51:02",
    "[i]   TCP Port: 6000",
    "[i]   UDP Local Port: 5000",
    "[i]   Remote UDP Port (TX): 7000",
};

// A read reply: success, error code, one unused byte, then the block.
QByteArray read_reply(uint8_t success, const QByteArray& block)
{
    // The header takes four bytes, so byte n of the block sits at n + 4 of the reply, and a
    // complete reply is 44 bytes long.
    QByteArray out;
    put_u8(out, success);
    put_u16(out, 0);
    put_u8(out, 0);
    return out + block;
}

// A complete, successful read reply naming a device at 127.0.1.{last}, TCP
// port 6100 + last, scan port 7100 + last.
QByteArray device_read_reply(int last)
{
    // Works on a copy, so DEFAULT_BLOCK stays as it is for the other tests. The number in last
    // makes each reply recognisable by its address and both ports, which shows which of several
    // replies was taken.
    QByteArray block = DEFAULT_BLOCK;
    block[0] = 127;
    block[1] = 0;
    block[2] = 1;
    block[3] = char(last);
    // Low byte first, as in the rest of the block. For last = 5 the port is 6105, or 0x17D9,
    // stored as D9 17; the scan port 7105 is 0x1BC1, stored as C1 1B.
    block[26] = char((6100 + last) & 0xFF);
    block[27] = char((6100 + last) >> 8);
    block[30] = char((7100 + last) & 0xFF);
    block[31] = char((7100 + last) >> 8);
    return read_reply(1, block);
}

// The status reply to a write or flash command. Here a first byte of 0 means success, the reverse
// of a read reply, where success is 1. An error code follows in two bytes, low byte first.
const QByteArray STATUS_OK = QByteArray::fromHex("000000");

// One frame for the board to send. The command need not be the one that was asked, which is how
// the tests produce wrong, repeated and uncalled-for replies.
struct BoardReply {
    int cmd;
    QByteArray payload;
};
using BoardReplies = QList<BoardReply>;
}  // namespace

// Lets the list be stored in a QVariant, which is how addColumn and QFETCH carry the values of a
// test row.
Q_DECLARE_METATYPE(BoardReplies)

class NetworkConfigTabTest : public QObject {
    Q_OBJECT
    std::unique_ptr<SessionFixture> f;
    // Built on the session inside f, so it is declared after f and must go before it.
    std::unique_ptr<NetworkConfigTab> tab;

    // Looks a widget of the tab up by type and object name, so renaming a widget in the tab breaks
    // the tests that use it.
    template <typename T>
    T* w(const char* name) const
    {
        return find_widget<T>(tab.get(), QString::fromLatin1(name));
    }
    QString pane() const { return w<QTextEdit>("config_display")->toPlainText(); }
    // Goes through a real mouse click, so the wiring of the button is tested along with the
    // operation behind it. Buttons are found by their caption.
    void click(const char* text) { QTest::mouseClick(button(tab.get(), QString::fromLatin1(text)), Qt::LeftButton); }

    // Sends the command of one of the tab's operations over the link (made
    // first when there is none), so that its reply is awaited; false when the
    // device stand-in did not receive that command.
    bool ask(int cmd)
    {
        // An existing link is reused, so several calls in a row leave all their replies awaited on
        // the same connection.
        if (!f->peer && !f->link())
            return false;
        using namespace TcpCommand;
        // Calls the tab's operations directly instead of clicking. A command without a case here
        // returns false, so a mistyped test row fails instead of waiting for nothing.
        switch (cmd) {
        case NET_CONFIG_GET: tab->get_network_config(); break;
        case NET_CONFIG_SET: tab->set_network_config(); break;
        case NET_CONFIG_SAVE_FLASH: tab->save_config_to_flash(); break;
        case NET_CONFIG_RELOAD_FLASH: tab->reload_config_from_flash(); break;
        case NET_CONFIG_CLEAR_FLASH: tab->clear_flash_config(); break;
        case NET_CONFIG_FACTORY_RESET:
            // The factory reset asks for confirmation and sends nothing on No, so the Yes has to
            // be queued before the call.
            f->dialogs->answers = {true};
            tab->factory_reset();
            break;
        default: return false;
        }
        return f->next_frame().cmd == cmd;
    }
    // The commands the device stand-in receives up to a marker sent now.
    QList<int> frames_until_marker()
    {
        // Frames on one connection arrive in the order they were sent, so everything received
        // before this heartbeat was sent earlier. That proves a command was not sent without
        // waiting for a time limit to pass.
        f->session->send(TcpCommand::HEARTBEAT);
        QList<int> out;
        // A negative command means no frame came, which ends the loop even if the marker is lost.
        for (SentFrame s = f->next_frame(); s.cmd != TcpCommand::HEARTBEAT && s.cmd >= 0; s = f->next_frame())
            out << s.cmd;
        return out;
    }

private slots:
    // Set once for the whole run, since timings() hands out settings that all the tests share.
    void initTestCase() { timings().link_io_timeout_s = 0.1; }
    void init()
    {
        // A new session and tab for each test, so log lines, awaited replies and typed fields do
        // not carry over. Tests without a link can therefore compare the whole log.
        f = std::make_unique<SessionFixture>();
        tab = std::make_unique<NetworkConfigTab>(*f->session);
    }
    void cleanup()
    {
        // The tab goes first because it works on the session that f owns.
        tab.reset();
        f.reset();
    }

    void layout_and_defaults()
    {
        auto* group = tab->findChild<QGroupBox*>();
        QVERIFY(group);
        QCOMPARE(group->title(), QStringLiteral("Network Configuration"));
        auto* grid = qobject_cast<QGridLayout*>(group->layout());
        QVERIFY(grid);
        // In grid order: the index in this table is the row in the layout. Moving a field in the
        // tab means moving its entry here.
        const struct {
            const char* label;
            const char* field;
            const char* value;
            const char* tooltip;
        } rows[] = {
            {"Local IP:", "ip_input", "10.10.10.100", ""},
            {"Gateway:", "gateway_input", "10.10.10.1", ""},
            {"Subnet Mask:", "subnet_input", "255.255.255.0", ""},
            {"MAC Address:", "mac_input", "00:60:6E:90:51:02", ""},
            {"TCP Port:", "tcp_port_input", "6000", ""},
            {"UDP Local Port (RX):", "udp_port_input", "5000", "STM32 listens on this port (rarely used)"},
            {"Remote IP (UDP TX):", "remote_ip_input", "10.10.10.6", "STM32 sends UDP data to this IP"},
            {"Remote UDP Port (TX):", "remote_udp_port_input", "7000",
             "STM32 sends UDP data to this port (IMPORTANT!)"},
        };
        for (int r = 0; r < 8; ++r) {
            auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(r, 0)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), QString::fromLatin1(rows[r].label));
            QWidget* field = grid->itemAtPosition(r, 1)->widget();
            QCOMPARE(field->objectName(), QString::fromLatin1(rows[r].field));
            QCOMPARE(field->toolTip(), QString::fromLatin1(rows[r].tooltip));
            // Addresses and the MAC are line edits, the ports are spin boxes. The spin boxes start
            // at 1, which is why a port of 0 reported by a board shows as 1 after a read.
            if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                QCOMPARE(edit->text(), QString::fromLatin1(rows[r].value));
            } else {
                auto* spin = qobject_cast<QSpinBox*>(field);
                QVERIFY(spin);
                QCOMPARE(QString::number(spin->value()), QString::fromLatin1(rows[r].value));
                QCOMPARE(spin->minimum(), 1);
                QCOMPARE(spin->maximum(), 65535);
            }
        }
        QCOMPARE(w<QSpinBox>("remote_udp_port_input")->styleSheet(), QStringLiteral("background-color: #FFFFCC;"));
        auto* use = w<QCheckBox>("use_flash_checkbox");
        auto* save = w<QCheckBox>("save_flash_checkbox");
        QCOMPARE(grid->itemAtPosition(8, 0)->widget(), use);
        QCOMPARE(grid->itemAtPosition(8, 1)->widget(), save);
        QCOMPARE(use->text(), QStringLiteral("Use Flash Config"));
        QCOMPARE(save->text(), QStringLiteral("Save to Flash"));
        QVERIFY(!use->isChecked() && !save->isChecked());

        QStringList texts;
        for (QPushButton* b : tab->findChildren<QPushButton*>())
            texts << b->text();
        // Compared as a list, so the order in which findChildren returns the buttons counts as
        // well as their captions.
        QCOMPARE(texts, (QStringList{"Get Config", "Set Config", "Save to Flash", "Reload from Flash", "Clear Flash",
                                     "Factory Reset", "Reboot Device"}));
        QCOMPARE(button(tab.get(), "Reboot Device")->styleSheet(),
                 QStringLiteral("background-color: #FF9800; color: white; font-weight: bold;"));
        // Six in one row, the reboot button below them.
        tab->resize(900, 700);
        // Positions are final only once the window is shown and laid out, so the size, the show
        // and the wait must come before the comparisons of x and y.
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        QCOMPARE(button(tab.get(), "Get Config")->y(), button(tab.get(), "Factory Reset")->y());
        QVERIFY(button(tab.get(), "Reboot Device")->y() > button(tab.get(), "Factory Reset")->y());
        QCOMPARE(button(tab.get(), "Reboot Device")->x(), button(tab.get(), "Get Config")->x());

        auto* display = w<QTextEdit>("config_display");
        QVERIFY(display->isReadOnly());
        // QFont::family() gives the family that was asked for, so this holds on a machine without
        // Consolas too.
        QCOMPARE(display->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(display->font().pointSize(), 10);
        QVERIFY(pane().isEmpty());
    }

    void write_sends_the_block_data()
    {
        QTest::addColumn<bool>("use_flash");
        QTest::addColumn<bool>("save");
        QTest::newRow("boxes unticked") << false << false;
        QTest::newRow("use flash") << true << false;
        QTest::newRow("save to flash") << false << true;
    }
    // Clicks Set Config on the default fields and compares the whole payload. What goes out is the
    // bare block, without the four header bytes a read reply has.
    void write_sends_the_block()
    {
        QFETCH(bool, use_flash);
        QFETCH(bool, save);
        QVERIFY(f->link());
        w<QCheckBox>("use_flash_checkbox")->setChecked(use_flash);
        w<QCheckBox>("save_flash_checkbox")->setChecked(save);
        // Marks the end of the log, so that the lines of connecting do not count in the comparison
        // below.
        const int before = f->log().size();
        click("Set Config");
        const SentFrame sent = f->next_frame();
        QCOMPARE(sent.cmd, int(TcpCommand::NET_CONFIG_SET));
        QByteArray expected = DEFAULT_BLOCK;
        // Byte 37 carries "Use Flash Config" and byte 38 "Save to Flash". All other bytes must
        // stay as in the default block, including byte 36, which a read shows as the config
        // source.
        expected[37] = use_flash ? 1 : 0;
        expected[38] = save ? 1 : 0;
        // Compared as spaced hex text, so a failure prints readable bytes and the differing one
        // can be counted off.
        QCOMPARE(sent.payload.toHex(' '), expected.toHex(' '));
        const QStringList tail{save ? "[i]   Save to Flash: YES" : "[i]   Save to Flash: NO",
                               "[i] [OK] Configuration command sent"};
        QCOMPARE(f->log().mid(before), DEFAULT_LINES + tail);
    }

    void write_failures_send_nothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        // Whether the configuration lines are logged before the failure. A malformed local IP or
        // the MAC part g1 stops the write before its first line; the other bad values are found
        // after the lines are out.
        QTest::addColumn<bool>("after_lines");
        QTest::newRow("local IP of three parts") << "ip_input"
                                                 << "10.10.10" << false;
        QTest::newRow("gateway of five parts") << "gateway_input"
                                               << "10.10.10.1.1" << true;
        QTest::newRow("MAC of seven parts") << "mac_input"
                                            << "00:60:6E:90:51:02:03" << true;
        QTest::newRow("address part 256") << "remote_ip_input"
                                          << "10.10.10.256" << true;
        QTest::newRow("MAC part g1") << "mac_input"
                                     << "00:60:6E:90:51:g1" << false;
    }
    void write_failures_send_nothing()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(bool, after_lines);
        QVERIFY(f->link());
        find_widget<QLineEdit>(tab.get(), field)->setText(text);
        const int before = f->log().size();
        click("Set Config");
        const QStringList lines = f->log().mid(before);
        // Eleven lines are the nine of DEFAULT_LINES, the "Save to Flash" line and the failure.
        // One line is the failure alone.
        QCOMPARE(lines.size(), after_lines ? 11 : 1);
        // The length check asks for a reason after the prefix, whatever its wording.
        QVERIFY2(lines.last().startsWith("[X] [X] Failed to build config: ") &&
                     lines.last().size() > QStringLiteral("[X] [X] Failed to build config: ").size(),
                 qPrintable(lines.last()));
        // The next frame the device sees is the read sent after the failure.
        click("Get Config");
        QCOMPARE(f->next_frame().cmd, int(TcpCommand::NET_CONFIG_GET));
        // The rejected text stays in the field, so the user can correct it instead of typing it
        // again.
        QCOMPARE(find_widget<QLineEdit>(tab.get(), field)->text(), text);
    }

    // No link is made here, so the log holds nothing but the lines of the three clicks. Reading
    // and writing log what they are about to do and add a failure line of their own; Save to Flash
    // leaves just the "Not connected" line.
    void buttons_while_disconnected()
    {
        click("Get Config");
        click("Set Config");
        click("Save to Flash");
        const QString not_connected = QStringLiteral("[X] [X] Not connected - please connect first");
        const QStringList expected =
            QStringList{"[i] Requesting network configuration...", not_connected, "[X] [X] Failed to send request"} +
            DEFAULT_LINES +
            QStringList{"[i]   Save to Flash: NO", not_connected, "[X] [X] Failed to send configuration",
                        not_connected};
        QCOMPARE(f->log(), expected);
    }

    void flash_buttons_send_their_commands()
    {
        QVERIFY(f->link());
        // An entry gives the caption, the command expected on the wire and a log line. The result
        // is empty when all of them hold and otherwise describes what failed. Factory Reset and
        // Reboot Device are tested apart because they open a box first.
        const QString failed = f->check_buttons(
            tab.get(),
            {{"Save to Flash", TcpCommand::NET_CONFIG_SAVE_FLASH, "[i] Saving configuration to Flash..."},
             {"Reload from Flash", TcpCommand::NET_CONFIG_RELOAD_FLASH, "[i] Reloading configuration from Flash..."},
             {"Clear Flash", TcpCommand::NET_CONFIG_CLEAR_FLASH, "[i] Clearing Flash configuration..."},
             {"Get Config", TcpCommand::NET_CONFIG_GET, "[i] [OK] Request sent successfully"}});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void short_reads_change_nothing_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("last_line");
        // A complete reply has 44 bytes, so all three sizes are cut short. At 29 bytes the tab
        // gives up before looking at the header; at 35 and 41 it still logs the header and then
        // fails on the block. An empty last_line marks this second kind.
        QTest::newRow("29 bytes") << 29 << "[X] [X] Response too short: 29 bytes";
        QTest::newRow("35 bytes") << 35 << "";
        QTest::newRow("41 bytes") << 41 << "";
    }
    void short_reads_change_nothing()
    {
        QFETCH(int, size);
        QFETCH(QString, last_line);
        QByteArray block = DEFAULT_BLOCK;
        // The changed byte lies within all three sizes, so a parser that filled the fields before
        // checking the length would be caught by the ip_input check.
        block[0] = 99;  // a local IP the fields do not hold
        QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
        // Taken after the request and before the reply, so a difference can come only from the
        // reply.
        const DeviceTarget target = f->session->target();
        f->reply(TcpCommand::NET_CONFIG_GET, read_reply(1, block).left(size));
        const QStringList log = f->log();
        const int at = log.indexOf(QStringLiteral("[i] Parsing network config response (%1 bytes)").arg(size));
        // indexOf gives -1 when the line is missing. It cannot be 0 either, because the request
        // has already logged lines of its own.
        QVERIFY(at > 0);
        if (!last_line.isEmpty()) {
            QCOMPARE(log.mid(at + 1), QStringList{last_line});
        } else {
            // Two lines exactly: the header and the parse failure. Anything more would mean the
            // tab went on after failing.
            QCOMPARE(log.mid(at + 1).size(), 2);
            QCOMPARE(log[at + 1], QStringLiteral("[i] Response: success=1, error_code=0"));
            QVERIFY2(log[at + 2].startsWith("[X] Failed to parse response: "), qPrintable(log[at + 2]));
        }
        QVERIFY(pane().isEmpty());
        QCOMPARE(w<QLineEdit>("ip_input")->text(), QStringLiteral("10.10.10.100"));
        QCOMPARE(f->session->target(), target);
    }

    void failed_read_is_appended()
    {
        QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
        // Full length, 3 + 41 = 44 bytes, so the success byte of 0 is what makes it fail and not
        // the size. The error bytes 02 01 are read low byte first: 0x0102 is 258.
        f->reply(TcpCommand::NET_CONFIG_GET, QByteArray::fromHex("000201") + QByteArray(41, 0));
        QCOMPARE(f->log().mid(f->log().size() - 2), (QStringList{"[i] Response: success=0, error_code=258",
                                                                 "[X] [X] Failed to get network config (error: 258)"}));
        QCOMPARE(pane(), QStringLiteral("[X] Failed to get network config (error: 258)\n"));
        // The zeros in the block would have turned the port into 1, so 6000 shows that a failed
        // read does not reach the fields.
        QCOMPARE(w<QSpinBox>("tcp_port_input")->value(), 6000);
    }

    // A complete read fills the fields and names the device as the session's
    // target: host, command port, scan port and MAC; a port of 0 becomes 1.
    void complete_read_fills_fields_and_target()
    {
        QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
        w<QCheckBox>("save_flash_checkbox")->setChecked(true);
        // The ports are 0, then 34 12 for 0x1234, then E8 03 for 1000. Of the flash bytes, 01 at
        // 36 reads as source Flash and 00 at 37 as use flash disabled.
        const QByteArray block = QByteArray::fromHex(
            "7F000105 7F000101 FFFFFC00 7F0003FF 7F000109 A1B2C3D4E5F6 0000 3412 E803 921F 8813 01 00 01 00");
        f->reply(TcpCommand::NET_CONFIG_GET, read_reply(1, block));
        // The pane and the log show the 0 the board reported. The field and the session's target
        // hold 1 instead, the lowest value the spin box accepts.
        QVERIFY(pane().contains("\nTCP Port: 0\n"));
        QVERIFY(pane().contains("\nRemote UDP Port (TX): 1000\n"));
        QVERIFY(pane().endsWith("\nConfig Source: Flash\nUse Flash Config: Disabled\n"));
        QCOMPARE(w<QLineEdit>("ip_input")->text(), QStringLiteral("127.0.1.5"));
        QCOMPARE(w<QLineEdit>("gateway_input")->text(), QStringLiteral("127.0.1.1"));
        QCOMPARE(w<QLineEdit>("subnet_input")->text(), QStringLiteral("255.255.252.0"));
        QCOMPARE(w<QLineEdit>("remote_ip_input")->text(), QStringLiteral("127.0.1.9"));
        QCOMPARE(w<QLineEdit>("mac_input")->text(), QStringLiteral("A1:B2:C3:D4:E5:F6"));
        QCOMPARE(w<QSpinBox>("tcp_port_input")->value(), 1);
        QCOMPARE(w<QSpinBox>("udp_port_input")->value(), 0x1234);
        QCOMPARE(w<QSpinBox>("remote_udp_port_input")->value(), 1000);
        QVERIFY(w<QCheckBox>("save_flash_checkbox")->isChecked());
        QVERIFY(!w<QCheckBox>("use_flash_checkbox")->isChecked());

        const DeviceTarget t = f->session->target();
        QCOMPARE(t.host, QStringLiteral("127.0.1.5"));
        QCOMPARE(t.command_port, 1);
        QCOMPARE(t.scan_port, 1000);
        QCOMPARE(t.mac, QStringLiteral("A1:B2:C3:D4:E5:F6"));
        QCOMPARE(f->log().last(), QStringLiteral("[i] [OK] UI fields updated with current configuration"));
        QVERIFY(f->log().contains("[i]   TCP Port: 0"));
        // A read never connects: the link stays with the device it serves.
        QVERIFY(f->session->is_connected());
        QCOMPARE(f->session->link_port(), int(f->peer->port()));
    }

    void status_replies_read_again_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        // Whether the reply makes the tab read the configuration again. A successful write, save,
        // reload or factory reset does; clearing the flash does not, nor does a failed or
        // incomplete status.
        QTest::addColumn<bool>("reads");
        using namespace TcpCommand;
        const QByteArray ok = QByteArray::fromHex("000000");
        QTest::newRow("set ok") << int(NET_CONFIG_SET) << ok << true;
        QTest::newRow("save ok") << int(NET_CONFIG_SAVE_FLASH) << ok << true;
        QTest::newRow("reload ok") << int(NET_CONFIG_RELOAD_FLASH) << ok << true;
        QTest::newRow("factory reset ok") << int(NET_CONFIG_FACTORY_RESET) << ok << true;
        QTest::newRow("clear ok") << int(NET_CONFIG_CLEAR_FLASH) << ok << false;
        QTest::newRow("set failed") << int(NET_CONFIG_SET) << QByteArray::fromHex("010201") << false;
        QTest::newRow("save failed") << int(NET_CONFIG_SAVE_FLASH) << QByteArray::fromHex("010201") << false;
        // One byte short of the three a status reply needs. Both bytes are 0, so a tab that looked
        // at the first byte alone would take it for success.
        QTest::newRow("save too short") << int(NET_CONFIG_SAVE_FLASH) << QByteArray(2, 0) << false;
    }
    void status_replies_read_again()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(bool, reads);
        QVERIFY(ask(cmd));
        f->reply(cmd, payload);
        // Sent after the reply has been handled, so a read that the reply set off must come in
        // front of it. The first frame then tells the two cases apart.
        click("Clear Flash");  // a marker frame
        const SentFrame first = f->next_frame();
        QCOMPARE(first.cmd, reads ? int(TcpCommand::NET_CONFIG_GET) : int(TcpCommand::NET_CONFIG_CLEAR_FLASH));
        QCOMPARE(f->log().contains("[i] Requesting network configuration..."), reads);
    }

    void status_reply_texts_in_the_pane()
    {
        // Both commands go out before either is answered, so two different replies are awaited at
        // once. Neither reply sets off a read, which leaves the pane with just the two status
        // texts.
        QVERIFY(ask(TcpCommand::NET_CONFIG_SET));
        QVERIFY(ask(TcpCommand::NET_CONFIG_CLEAR_FLASH));
        f->reply(TcpCommand::NET_CONFIG_SET, QByteArray::fromHex("010201"));
        f->reply(TcpCommand::NET_CONFIG_CLEAR_FLASH, QByteArray::fromHex("000000"));
        // The error bytes 02 01 appear as 0x0102. A failed read shows the same code in decimal, as
        // 258.
        QCOMPARE(pane(), QStringLiteral("\n[X] Failed to set configuration (error: 0x0102)\n\n\n"
                                        "[OK] Clear Flash successful!\n"));
    }

    // A board that answers what was not asked, answers with the wrong code, or
    // answers twice: only the reply an operation awaits is acted on; anything
    // else is noted as unexpected and changes no field, target or pane. A read
    // that follows a change is not sent while a read is still on its way.
    void replies_taken_only_when_awaited_data()
    {
        QTest::addColumn<QList<int>>("asked");
        // Sent in one go, in this order, after all the commands in asked have reached the board.
        QTest::addColumn<BoardReplies>("replies");
        QTest::addColumn<QStringList>("ignored");    // names in the "unexpected" lines, in order
        QTest::addColumn<int>("taken_host");         // last byte of the read taken over, 0: none
        QTest::addColumn<QList<int>>("sent_after");  // what the tool sent once the replies were in
        QTest::addColumn<QStringList>("absent");     // lines that must not appear
        using namespace TcpCommand;
        QTest::newRow("read nobody asked for")
            << QList<int>{} << BoardReplies{{NET_CONFIG_GET, device_read_reply(5)}} << QStringList{"NET_CONFIG_GET"}
            << 0 << QList<int>{} << QStringList{"[i] [OK] UI fields updated with current configuration"};
        QTest::newRow("status with the wrong code for a write")
            << QList<int>{NET_CONFIG_SET} << BoardReplies{{NET_CONFIG_CLEAR_FLASH, STATUS_OK}}
            << QStringList{"NET_CONFIG_CLEAR_FLASH"} << 0 << QList<int>{}
            << QStringList{"[i] [OK] Clear Flash successful!"};
        // The wrong status does not use up the awaited one: the write's own reply is still
        // accepted and followed by a read.
        QTest::newRow("the write's own status after a wrong one")
            << QList<int>{NET_CONFIG_SET}
            << BoardReplies{{NET_CONFIG_SAVE_FLASH, STATUS_OK}, {NET_CONFIG_SET, STATUS_OK}}
            << QStringList{"NET_CONFIG_SAVE_FLASH"} << 0 << QList<int>{NET_CONFIG_GET}
            << QStringList{"[i] [OK] Save to Flash successful!"};
        QTest::newRow("read reply twice")
            << QList<int>{NET_CONFIG_GET}
            << BoardReplies{{NET_CONFIG_GET, device_read_reply(5)}, {NET_CONFIG_GET, device_read_reply(6)}}
            << QStringList{"NET_CONFIG_GET"} << 5 << QList<int>{} << QStringList{};
        QTest::newRow("status reply twice")
            << QList<int>{NET_CONFIG_SAVE_FLASH}
            << BoardReplies{{NET_CONFIG_SAVE_FLASH, STATUS_OK}, {NET_CONFIG_SAVE_FLASH, STATUS_OK}}
            << QStringList{"NET_CONFIG_SAVE_FLASH"} << 0 << QList<int>{NET_CONFIG_GET} << QStringList{};
        // The save succeeds while the first read is unanswered, so the read it asks for is held
        // back. Reply 7 settles the first read, and then the second goes out; the one command in
        // sent_after is that held read.
        QTest::newRow("status while a read is on its way: read again all the same")
            << QList<int>{NET_CONFIG_GET, NET_CONFIG_SAVE_FLASH}
            << BoardReplies{{NET_CONFIG_SAVE_FLASH, STATUS_OK}, {NET_CONFIG_GET, device_read_reply(7)}} << QStringList{}
            << 7 << QList<int>{NET_CONFIG_GET} << QStringList{};
        // The write's status sets off a read. The reload's status finds that read on its way, so
        // its own read waits. Reply 8 settles the first and releases the second, which reply 9
        // answers. Two reads are sent and the fields end at 127.0.1.9.
        QTest::newRow("two changes, a read each")
            << QList<int>{NET_CONFIG_SET, NET_CONFIG_RELOAD_FLASH}
            << BoardReplies{{NET_CONFIG_SET, STATUS_OK},
                            {NET_CONFIG_RELOAD_FLASH, STATUS_OK},
                            {NET_CONFIG_GET, device_read_reply(8)},
                            {NET_CONFIG_GET, device_read_reply(9)}}
            << QStringList{} << 9 << QList<int>{NET_CONFIG_GET, NET_CONFIG_GET} << QStringList{};
        // The NACK ends the wait for the read, so the read reply behind it counts as unexpected
        // and the fields keep their defaults.
        QTest::newRow("a NACK answers the read; its late reply is not taken")
            << QList<int>{NET_CONFIG_GET}
            << BoardReplies{{NACK, QByteArray::fromHex("010400")}, {NET_CONFIG_GET, device_read_reply(5)}}
            << QStringList{"NET_CONFIG_GET"} << 0 << QList<int>{} << QStringList{};
        // With nothing awaited a NACK has no request to answer, so it is noted as unexpected just
        // like the read reply.
        QTest::newRow("a NACK and a read nobody asked for")
            << QList<int>{}
            << BoardReplies{{NACK, QByteArray::fromHex("010400")}, {NET_CONFIG_GET, device_read_reply(5)}}
            << QStringList{"NACK", "NET_CONFIG_GET"} << 0 << QList<int>{} << QStringList{};
    }
    void replies_taken_only_when_awaited()
    {
        QFETCH(QList<int>, asked);
        QFETCH(BoardReplies, replies);
        QFETCH(QStringList, ignored);
        QFETCH(int, taken_host);
        QFETCH(QList<int>, sent_after);
        QFETCH(QStringList, absent);
        LogPane log_pane(f->session->log());
        // The panel and the stream tab share the session with the Network Config tab. They exist
        // before the replies come in, so the test can see whether a read reaches their fields too.
        ConnectionPanel panel(*f->session, log_pane);
        DataStreamTab stream(*f->session);
        QSignalSpy reported(f->session.get(), &DeviceSession::target_reported);
        // Needed for the rows that ask nothing: ask() makes the link only when it is called.
        QVERIFY(f->link());
        const DeviceTarget before = f->session->target();
        for (int cmd : asked)
            QVERIFY(ask(cmd));
        // Pane and log are noted after the requests went out, so what is compared below comes from
        // the replies alone.
        const QString pane_before = pane();
        const int log_before = f->log().size();

        QList<QByteArray> frames;
        for (const BoardReply& r : replies)
            frames << device_frame(r.cmd, r.payload);
        // All replies in one call, so a later frame may already be on its way while the tab
        // handles an earlier one. The queued read in "two changes" depends on being sent before
        // reply 9 is handled.
        QVERIFY(f->board_sends(frames));
        const QStringList lines = f->log().mid(log_before);

        QStringList unexpected;
        for (const QString& l : lines) {
            if (l.startsWith(QStringLiteral("[i] [!] Unexpected ")))
                unexpected << l;
        }
        QStringList want;
        for (const QString& name : ignored)
            want << QStringLiteral("[i] [!] Unexpected %1 reply ignored").arg(name);
        // Compared as whole lists: a missing, surplus or misplaced line fails, as does a reply
        // noted under the wrong name.
        QCOMPARE(unexpected, want);
        for (const QString& l : absent)
            QVERIFY2(!lines.contains(l), qPrintable(lines.join('\n')));
        // ask() has already taken the requests themselves, so what is left are the reads the tab
        // sent by itself.
        QCOMPARE(frames_until_marker(), sent_after);

        QLineEdit* host = find_widget<QLineEdit>(&panel, "host_input");
        QSpinBox* stream_port = find_widget<QSpinBox>(&stream, "udp_port_input_stream");
        if (taken_host == 0) {
            QCOMPARE(w<QLineEdit>("ip_input")->text(), QStringLiteral("10.10.10.100"));
            QCOMPARE(host->text(), QStringLiteral("10.10.10.100"));
            QCOMPARE(stream_port->value(), 7000);
            // The target and the signal are checked apart, because a report of an unchanged target
            // would still overwrite what the user typed in the connection fields.
            QCOMPARE(f->session->target(), before);
            QCOMPARE(reported.size(), 0);
        } else {
            const QString ip = QStringLiteral("127.0.1.%1").arg(taken_host);
            QCOMPARE(w<QLineEdit>("ip_input")->text(), ip);
            QCOMPARE(host->text(), ip);
            QCOMPARE(stream_port->value(), 7100 + taken_host);
            // At least one, since the "two changes" row takes two reads, replies 8 and 9.
            QVERIFY(reported.size() >= 1);
        }
        // An ignored reply adds nothing to the pane.
        if (taken_host == 0 && !lines.contains("[i] [OK] Network configuration SET successful!") &&
            !lines.contains("[i] [OK] Save to Flash successful!"))
            QCOMPARE(pane(), pane_before);
        // Ends the connection while the panel and the stream tab still exist; both are local to
        // this test and go before the session does.
        f->session->disconnect_from_device();
    }

    // A reply to a command sent over a connection that has ended is not
    // awaited on the next one.
    void awaited_replies_end_with_the_connection()
    {
        // The request is left unanswered when the connection ends. The same reply over a new link
        // must then find nothing awaited, or an answer meant for an earlier device could fill the
        // fields.
        QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
        f->session->disconnect_from_device();
        QVERIFY(f->link());
        QVERIFY(f->board_sends({device_frame(TcpCommand::NET_CONFIG_GET, device_read_reply(5))}));
        QCOMPARE(f->log().last(), QStringLiteral("[i] [!] Unexpected NET_CONFIG_GET reply ignored"));
        QCOMPARE(w<QLineEdit>("ip_input")->text(), QStringLiteral("10.10.10.100"));
    }

    // No clock: a read answered long after it was sent still fills the
    // fields and the pane. Every reply time limit the tool knows is cut to
    // its shortest, so one that held the read would long have run out while
    // the rig watches; the read must still be awaited when the reply comes.
    void late_read_reply_is_taken()
    {
        // The time limits are shared by the whole run, so the guard has to stand before the first
        // change to them.
        TimingsGuard restore;
        Timings& t = timings();
        t.motor_test_reply_timeout_s = 0.01;
        t.bootloader_reply_timeout_s = 0.01;
        t.bootloader_verify_timeout_s = 0.01;
        QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
        // Watches for far longer than the 10 ms limits set above, and also shows that the tool
        // does not repeat the read by itself.
        QVERIFY(f->rig.nothing_sent(test_time::QUIET_MS * 2));
        // Checked before the reply is sent, so a request that was dropped too early is told apart
        // from a reply that was handled wrongly.
        QVERIFY(f->session->pending_requests().waiting(TcpCommand::NET_CONFIG_GET));
        QVERIFY(f->board_sends({device_frame(TcpCommand::NET_CONFIG_GET, device_read_reply(5))}));
        QCOMPARE(w<QLineEdit>("ip_input")->text(), QStringLiteral("127.0.1.5"));
        QVERIFY(pane().startsWith(QStringLiteral("=== Network Configuration ===")));
        QCOMPARE(f->log().last(), QStringLiteral("[i] [OK] UI fields updated with current configuration"));
    }

    // Every complete read puts the device's address, command port and scan
    // port into the connection fields and the Data Stream port, replacing
    // what was typed there, also when the device reports what was known.
    void read_replaces_typed_connection_fields()
    {
        LogPane log_pane(f->session->log());
        ConnectionPanel panel(*f->session, log_pane);
        DataStreamTab stream(*f->session);
        QLineEdit* host = find_widget<QLineEdit>(&panel, "host_input");
        QSpinBox* port = find_widget<QSpinBox>(&panel, "port_input");
        QSpinBox* stream_port = find_widget<QSpinBox>(&stream, "udp_port_input_stream");
        // In the second round the target already holds these values. The fields must still be
        // replaced, so updating them only when the target changes would not be enough.
        for (int round = 0; round < 2; ++round) {  // the second read reports the same device
            QVERIFY(ask(TcpCommand::NET_CONFIG_GET));
            // Typed after the request and before the reply, so it is the reply that overwrites the
            // text. Reply 5 brings ports 6105 and 7105.
            host->setText(QStringLiteral("127.0.0.9"));
            port->setValue(6999);
            stream_port->setValue(7999);
            QVERIFY(f->board_sends({device_frame(TcpCommand::NET_CONFIG_GET, device_read_reply(5))}));
            QCOMPARE(host->text(), QStringLiteral("127.0.1.5"));
            QCOMPARE(port->value(), 6105);
            QCOMPARE(stream_port->value(), 7105);
        }
        QVERIFY(f->session->is_connected());  // the fields prepare the next connection only
    }

    void reboot_box_data()
    {
        QTest::addColumn<QList<bool>>("answers");
        QTest::newRow("No") << QList<bool>{false};
        // An empty list stands for a box closed without an answer, which must have the same effect
        // as No.
        QTest::newRow("closed") << QList<bool>{};
        QTest::newRow("Yes") << QList<bool>{true};
    }
    void reboot_box()
    {
        QFETCH(QList<bool>, answers);
        const bool yes = !answers.isEmpty() && answers.first();
        QVERIFY(f->link());
        f->dialogs->answers = answers;
        const int before = f->log().size();
        click("Reboot Device");
        // Asked once in all three rows; the rows differ in what happens after the box.
        QCOMPARE(f->dialogs->calls.size(), 1);
        QCOMPARE(f->dialogs->calls[0].kind, QStringLiteral("warning_question"));
        QCOMPARE(f->dialogs->calls[0].title, QStringLiteral("Important - Power Cycle Required"));
        QCOMPARE(f->dialogs->calls[0].text,
                 QStringLiteral("<b>Network configuration changes require a power cycle!</b><br><br><b>Please follow "
                                "these steps:</b><br>1. Disconnect this tool<br>2. Unplug the device power<br>3. "
                                "Wait 5 seconds<br>4. Plug power back in<br>5. Wait 5 seconds for device to "
                                "start<br>6. Reconnect this tool<br><br><i>Note: Software reset (NVIC_SystemReset) "
                                "cannot fully reset<br>the network chip (DM9051). A hardware power cycle is "
                                "required.</i><br><br>Do you want to send the soft reset command anyway?"));
        // No is the default button, so pressing Enter by reflex does not reboot the device. The
        // text carries HTML tags, hence the rich format checked next.
        QCOMPARE(f->dialogs->default_no, QList<bool>{true});
        QCOMPARE(f->dialogs->formats, QList<Dialogs::TextFormat>{Dialogs::TextFormat::Rich});
        if (yes) {
            QCOMPARE(f->log().mid(before), (QStringList{"[i] Sending reboot command to device...",
                                                        "[i] [OK] Reboot command sent", "[i] Device is rebooting...",
                                                        "[i] Wait 5 seconds, then click 'Connect' to reconnect"}));
            QCOMPARE(f->next_frame().cmd, int(TcpCommand::RESET_DEVICE));
            QVERIFY(f->session->is_connected());  // the tool does not disconnect by itself
        } else {
            // A declined box leaves no trace in the log. The read clicked next is the first frame
            // the device sees, so no reset went out before it.
            QCOMPARE(f->log().size(), before);
            click("Get Config");
            QCOMPARE(f->next_frame().cmd, int(TcpCommand::NET_CONFIG_GET));
        }
    }

    // No link is made, yet the box still comes first and is answered Yes. After the failed send
    // the lines about rebooting and reconnecting must not appear.
    void reboot_send_failure()
    {
        f->dialogs->answers = {true};
        click("Reboot Device");
        QCOMPARE(f->log(),
                 (QStringList{"[i] Sending reboot command to device...", "[X] [X] Not connected - please connect first",
                              "[X] [X] Failed to send reboot command"}));
    }

    void factory_reset_asks_first()
    {
        QVERIFY(f->link());
        // One answer for each click, used in order: the first click is declined, the second
        // confirmed.
        f->dialogs->answers = {false, true};
        click("Factory Reset");
        click("Factory Reset");
        QCOMPARE(f->dialogs->calls.size(), 2);
        QCOMPARE(f->dialogs->calls[0].kind, QStringLiteral("question"));
        QCOMPARE(f->dialogs->calls[0].title, QStringLiteral("Confirm"));
        QCOMPARE(f->dialogs->calls[0].text, QStringLiteral("Are you sure you want to factory reset?"));
        QCOMPARE(f->dialogs->default_no, (QList<bool>{true, true}));
        // Two clicks but one command: the declined click neither sends nor logs, which the count
        // of 1 below confirms.
        const SentFrame s = f->next_frame();
        QCOMPARE(s.cmd, int(TcpCommand::NET_CONFIG_FACTORY_RESET));
        QVERIFY(s.payload.isEmpty());
        QCOMPARE(f->log().count("[i] Factory reset requested..."), 1);
        QCOMPARE(f->log().last(), QStringLiteral("[i] Factory reset requested..."));
    }
};

// The tab is made of widgets, so this test needs the full application object that QTEST_MAIN sets
// up.
QTEST_MAIN(NetworkConfigTabTest)
#include "network_config_tab_test.moc"
