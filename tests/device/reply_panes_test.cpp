// The panes that replies feed, in the whole window: a device answering in a
// loop leaves each of them holding its newest lines up to a fixed bound,
// whether the replies add lines or replace the whole content. A full pane
// sheds a tenth of its bound at a time.

#include "app/lidar_test_tool.h"
#include "device/network_config_tab.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "ui/ui_helpers.h"
#include "upgrade/firmware_tab.h"

#include <QCoreApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <memory>

namespace {
PacketInfo info_for(int cmd, int length)
{
    PacketInfo i;
    i.header = TCP_PROTOCOL_HEADER;
    i.version = TCP_PROTOCOL_VERSION;
    i.cmd = uint8_t(cmd);
    i.length = uint16_t(length);
    i.sequence = 1;
    return i;
}
}  // namespace

class ReplyPanesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<LidarTestTool> w;

    QTextEdit* pane(const QString& name) { return find_widget<QTextEdit>(w.get(), name); }

private slots:
    void init()
    {
        w = std::make_unique<LidarTestTool>();
        w->session().set_dialogs(std::make_unique<FakeDialogs>());
        w->show();
    }
    void cleanup() { w.reset(); }

    void flood_keeps_the_bound_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::addColumn<int>("cmd");  // -1: a failed write's status, as its awaited reply; -2: upgrade log lines
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("appends");  // false: each reply replaces the content
        using namespace TcpCommand;
        QTest::newRow("LiDAR device info")
            << "lidar_display" << int(LIDAR_GET_DEVICE_INFO) << QByteArray::fromHex("00010203") << true;
        QTest::newRow("motor status") << "lidar_display" << int(LIDAR_GET_MOTOR_STATUS)
                                      << QByteArray::fromHex("0101C81150004E00") << true;
        // Upgrade replies reach the OTA log only while an upgrade awaits them
        // (others are ignored); a long upgrade's own lines are what fill it.
        QTest::newRow("OTA log lines") << "ota_log_display" << -2 << QByteArray() << true;
        QTest::newRow("all versions, too short")
            << "version_display" << int(VERSION_GET_ALL) << QByteArray(1, 0) << true;
        QTest::newRow("network configuration write failed")
            << "config_display" << -1 << QByteArray::fromHex("010201") << true;
        QTest::newRow("device status") << "advanced_display" << int(GET_STATUS) << QByteArray::fromHex("0001FF")
                                       << false;
    }
    void flood_keeps_the_bound()
    {
        QFETCH(QString, pane);
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(bool, appends);
        QTextEdit* p = this->pane(pane);
        QVERIFY(p);
        QVERIFY(!p->isUndoRedoEnabled());
        NetworkConfigTab* net = w->findChild<NetworkConfigTab*>();
        FirmwareTab* ota = w->findChild<FirmwareTab*>();
        // Every reply adds at least one line: this many push the first ones out.
        const int replies = REPLY_PANE_MAX_LINES + 10;
        for (int i = 0; i < replies; ++i) {
            if (cmd == -2)
                ota->ota_log(QStringLiteral("Packet %1 sent").arg(i));
            else if (cmd < 0)
                net->parse_network_config_set_response(payload);
            else
                w->session().on_data_received(payload, info_for(cmd, payload.size()));
            if (i % 200 == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        const int blocks = p->document()->blockCount();
        if (appends)
            QVERIFY2(blocks <= REPLY_PANE_MAX_LINES && blocks >= REPLY_PANE_MAX_LINES - REPLY_PANE_MAX_LINES / 10,
                     qPrintable(QString::number(blocks)));
        else
            QVERIFY2(blocks < 10, qPrintable(QString::number(blocks)));
        // The newest reply is the one still shown at the end.
        QVERIFY(!p->toPlainText().trimmed().isEmpty());
    }

    // A decode that replaces the whole content is held to the same bound.
    void replaced_content_is_bounded()
    {
        QString text;
        for (int i = 0; i < REPLY_PANE_MAX_LINES + 500; ++i)
            text += QStringLiteral("line %1\n").arg(i);
        text += QStringLiteral("newest");
        for (const char* name :
             {"lidar_display", "ota_log_display", "version_display", "config_display", "advanced_display"}) {
            QTextEdit* p = pane(QString::fromLatin1(name));
            show_plain(p, text);
            QCOMPARE(p->document()->blockCount(), REPLY_PANE_MAX_LINES - REPLY_PANE_MAX_LINES / 10);
            QCOMPARE(p->document()->lastBlock().text(), QStringLiteral("newest"));
        }
    }
};

QTEST_MAIN(ReplyPanesTest)
#include "reply_panes_test.moc"
