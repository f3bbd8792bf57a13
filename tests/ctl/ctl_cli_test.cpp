// lidarctl as a user meets it: the subcommand list, --help with the exit
// codes, usage errors, and `info` against a simulated board (answers,
// refuses, stays silent, is not there).

#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl_runner.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "sim/sim_device.h"
#include "support/free_ports.h"

#include <QCoreApplication>
#include <QRegularExpression>

class CtlCliTest : public QObject {
    Q_OBJECT
private slots:
    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");  // on stdout (code 0) or stderr
        QTest::newRow("no subcommand") << QStringList{} << 2 << "Subcommands:";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "station";
        QTest::newRow("unknown subcommand") << QStringList{"frobnicate"} << 2 << "unknown subcommand 'frobnicate'";
        QTest::newRow("subcommand --help has the exit codes")
            << QStringList{"info", "--help"} << 0 << "3  a board could not be reached or stopped answering";
        QTest::newRow("missing target") << QStringList{"info"} << 2 << "info takes one TARGET";
        QTest::newRow("bad port") << QStringList{"info", "127.0.0.1:70000"} << 2 << "is not HOST[:PORT]";
        QTest::newRow("unknown option") << QStringList{"info", "--frob", "127.0.0.1"} << 2 << "Unknown option";
        QTest::newRow("bad number") << QStringList{"info", "--timeout", "soon", "127.0.0.1"} << 2
                                    << "--timeout: expected a number";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "lidarctl ";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        const CtlRun r = run_ctl(args);
        QCOMPARE(r.code, code);
        QVERIFY2((code == 0 ? r.out : r.err + r.out).contains(says), qPrintable(r.out + r.err));
    }

    // Every subcommand's help names the defaults its options really have.
    void help_defaults_data()
    {
        QTest::addColumn<QString>("sub");
        for (const char* sub : {"discover", "info", "config", "motor-test", "stream", "upgrade", "send", "export",
                                "station", "results"})
            QTest::newRow(sub) << QString::fromLatin1(sub);
    }
    void help_defaults()
    {
        QFETCH(QString, sub);
        const CtlRun r = run_ctl({sub, QStringLiteral("--help")});
        QCOMPARE(r.code, 0);
        // The help wraps an option's text over lines: take it as one text.
        const QString help = r.out.simplified();
        const QRegularExpression connect_default(QStringLiteral("--connect-timeout <S> [^(]*\\(([0-9.]+)\\)"));
        const QRegularExpressionMatch m = connect_default.match(help);
        if (m.hasMatch())
            QCOMPARE(m.captured(1).toDouble(), Timings().link_connect_timeout_s);
        const QRegularExpression reply_default(QStringLiteral("--timeout <S> Time limit for each reply[^(]*\\(([0-9.]+)\\)"));
        const QRegularExpressionMatch t = reply_default.match(help);
        if (t.hasMatch())
            QCOMPARE(t.captured(1).toDouble(), CtlParser::DEFAULT_REPLY_TIMEOUT_S);
        if (sub == QLatin1String("info"))
            QVERIFY(m.hasMatch() && t.hasMatch());
    }

    void info_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");  // stdout for 0/1, stderr otherwise
        QTest::newRow("answers") << "" << 0 << "firmware: v";
        QTest::newRow("refuses the version query") << "nack" << 1 << "the board refused the version query";
        QTest::newRow("silent") << "silent" << 3 << "versions: no reply within 0.3 s";
        QTest::newRow("not there") << "absent" << 3 << "Connection refused";
        // The cause, as far as it can be told, stays in the message.
        QTest::newRow("link held by another client") << "held" << 3 << "another client";
        QTest::newRow("in its bootloader") << "bootloader" << 3 << "as a board in its bootloader does";
    }
    void info()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, says);
        sim::SimOptions o;
        o.discovery_enabled = false;
        if (fault == QLatin1String("nack"))
            o.faults.nack_codes = {TcpCommand::VERSION_GET_ALL};
        if (fault == QLatin1String("silent"))
            o.faults.silent_codes = {TcpCommand::VERSION_GET_ALL};
        o.bootloader_delay_ms = 50;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());
        net::Socket holder;  // the window, or another station, on the board's one command link
        if (fault == QLatin1String("held")) {
            holder = net::Socket::tcp();
            QVERIFY(holder.connect("127.0.0.1", dev.command_port(), 2.0).status == net::ConnectStatus::Ok);
            QVERIFY(QTest::qWaitFor([&dev] { return dev.connections_accepted() == 1; }, 2000));
        }
        if (fault == QLatin1String("bootloader")) {
            QCOMPARE(run_ctl({"send", QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), "0x55"}).code, 0);
            QVERIFY(dev.wait_for_mode(sim::SimMode::Bootloader, 3000));
        }
        const int port = fault == QLatin1String("absent") ? free_tcp_port() : dev.command_port();
        const QString board = QStringLiteral("127.0.0.1:%1").arg(port);
        const CtlRun r = run_ctl({"info", "--timeout", "0.3", "--connect-timeout", "1", board});
        QCOMPARE(r.code, code);
        if (code == 0) {
            QVERIFY2(r.out.contains(says), qPrintable(r.out));
            QVERIFY(r.out.contains(QStringLiteral("serial: ")));
            QVERIFY(r.err.isEmpty());
        } else {
            QVERIFY2(r.err.contains(QStringLiteral("lidarctl: %1: ").arg(board)) && r.err.contains(says),
                     qPrintable(r.err));
        }
        // As JSON: one object for the board, also when it failed.
        const CtlRun j = run_ctl({"info", "--json", "--timeout", "0.3", "--connect-timeout", "1", board});
        QCOMPARE(j.code, code);
        QCOMPARE(j.json().size(), 1);
        QCOMPARE(j.json().first().value("board").toString(), board);
        QCOMPARE(j.json().first().value("ok").toBool(), code == 0);
        if (code == 0)
            QVERIFY(j.json().first().value("firmware").toString().startsWith(QLatin1Char('v')));
        dev.stop();
    }
};

QTEST_GUILESS_MAIN(CtlCliTest)
#include "ctl_cli_test.moc"
