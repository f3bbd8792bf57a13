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

// Runs lidarctl through run_ctl() with a given argument list and checks the exit code and what
// lands on stdout and stderr. Qt Test pairs each slot with the slot of the same name ending in
// _data, which fills a table, and calls the test once per row with QFETCH reading that row's
// columns by name. The usage, help and completion tests need no board, while info() starts a
// simulated device for each row, puts it in the wanted state and queries it twice, as text and as
// JSON. The rows share no state, so a new case is normally just a new row.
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
        QTest::newRow("missing target") << QStringList{"info"} << 2 << "no TARGET given (nor LIDARCTL_TARGET set)";
        QTest::newRow("port out of range")
            << QStringList{"info", "127.0.0.1:99999"} << 2 << "the port 99999 is out of range (1-65535)";
        QTest::newRow("unknown option") << QStringList{"info", "--frob", "127.0.0.1"} << 2 << "unknown option '--frob'";
        QTest::newRow("mistyped option") << QStringList{"info", "--jsn", "127.0.0.1"} << 2 << "did you mean --json?";
        QTest::newRow("mistyped subcommand") << QStringList{"discovr"} << 2 << "did you mean 'discover'?";
        QTest::newRow("option without its value")
            << QStringList{"info", "127.0.0.1", "--timeout"} << 2 << "--timeout needs a value";
        QTest::newRow("bad number") << QStringList{"info", "--timeout", "soon", "127.0.0.1"} << 2
                                    << "--timeout: expected a number";
        QTest::newRow("help VERB") << QStringList{"help", "export"} << 0 << "Usage: lidarctl export REC.pcap";
        // Nothing is expected to listen on port 1 of the loopback address, so the run ends with 3
        // and not with the usage code 2. That shows both options were accepted ahead of the verb,
        // and the JSON text shows that --json took effect.
        QTest::newRow("global options before the verb")
            << QStringList{"--json", "--connect-timeout", "0.5", "info", "127.0.0.1:1"} << 3 << "\"ok\":false";
        QTest::newRow("database of another kind")
            << QStringList{"results", "--db", "mysql://u:secret@h/r"} << 4 << "the scheme mysql: is not supported";
        // The text ends in a space, so what follows the program name is left open and a new
        // release does not break the row.
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "lidarctl ";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        const CtlRun r = run_ctl(args);
        QCOMPARE(r.code, code);
        // On failure both streams are searched, because a failed run with --json reports on
        // stdout: the row expecting "ok":false with code 3 relies on it. With code 0 the text has
        // to be on stdout alone.
        QVERIFY2((code == 0 ? r.out : r.err + r.out).contains(says), qPrintable(r.out + r.err));
    }

    // Every subcommand's help names the defaults its options really have.
    void help_defaults_data()
    {
        QTest::addColumn<QString>("sub");
        for (const char* sub :
             {"discover", "info", "config", "motor-test", "stream", "upgrade", "send", "export", "station", "results"})
            QTest::newRow(sub) << QString::fromLatin1(sub);
    }
    void help_defaults()
    {
        QFETCH(QString, sub);
        const CtlRun r = run_ctl({sub, QStringLiteral("--help")});
        QCOMPARE(r.code, 0);
        // The help wraps an option's text over lines: take it as one text.
        const QString help = r.out.simplified();
        // The pattern skips from the option to the first opening parenthesis and captures the
        // number inside it, so "--connect-timeout <S> some words (2.5)" yields 2.5. A parenthesis
        // earlier in the option's text, or anything but digits and dots inside it, would stop it
        // from matching.
        const QRegularExpression connect_default(QStringLiteral("--connect-timeout <S> [^(]*\\(([0-9.]+)\\)"));
        const QRegularExpressionMatch m = connect_default.match(help);
        // A subcommand whose help does not match is passed over, since not all of them need to
        // take this option.
        if (m.hasMatch())
            QCOMPARE(m.captured(1).toDouble(), Timings().link_connect_timeout_s);
        const QRegularExpression reply_default(
            QStringLiteral("--timeout <S> Time limit for each reply[^(]*\\(([0-9.]+)\\)"));
        const QRegularExpressionMatch t = reply_default.match(help);
        if (t.hasMatch())
            QCOMPARE(t.captured(1).toDouble(), CtlParser::DEFAULT_REPLY_TIMEOUT_S);
        // Without this, rewording the help so that the patterns no longer match would skip both
        // comparisons in every row and the test would still pass. The info subcommand is the one
        // required to match both.
        if (sub == QLatin1String("info"))
            QVERIFY(m.hasMatch() && t.hasMatch());
    }

    // Each --help lists the options and exit codes of its own subcommand, in
    // lidarctl's words, not Qt's.
    void help_fits_the_verb_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QStringList>("has");
        QTest::addColumn<QStringList>("lacks");
        // Unlike in help_defaults(), the help is searched here as printed, so each text must sit
        // on one line and keep the two spaces after the exit code.
        QTest::newRow("export") << "export" << QStringList{"--binary", "4  a file", "1  a board answered"}
                                << QStringList{"3  a board could not", "130  interrupted", "--seconds"};
        QTest::newRow("results") << "results" << QStringList{"--db", "LIDARCTL_DB", "4  a file"}
                                 << QStringList{"3  a board could not", "1  a board answered", "--binary"};
        QTest::newRow("motor") << "motor"
                               << QStringList{"set HZ|stop|status", "LIDAR_SET_MOTOR_PWM", "130  interrupted"}
                               << QStringList{"4  a file", "--db"};
        QTest::newRow("config") << "config" << QStringList{"--force", "3  a board could not"}
                                << QStringList{"4  a file"};
    }
    void help_fits_the_verb()
    {
        QFETCH(QString, verb);
        QFETCH(QStringList, has);
        QFETCH(QStringList, lacks);
        const CtlRun r = run_ctl({verb, "--help"});
        QCOMPARE(r.code, 0);
        // Both ways of asking for help must print exactly the same text, so the checks below hold
        // for either.
        QCOMPARE(run_ctl({"help", verb}).out, r.out);
        for (const QString& t : has)
            QVERIFY2(r.out.contains(t), qPrintable(t + " not in:\n" + r.out));
        for (const QString& t : lacks)
            QVERIFY2(!r.out.contains(t), qPrintable(t + " in:\n" + r.out));
        QVERIFY2(!r.out.contains("Displays"), qPrintable(r.out));  // Qt's own wording
    }

    // The completion script loads in bash and offers the subcommands and
    // their action words.
    void completion_loads_in_bash()
    {
        const CtlRun script = run_ctl({"completion", "bash"});
        QCOMPARE(script.code, 0);
        QProcess bash;
        // The script reaches bash on stdin and is sourced from there; exit code 9 sets a script
        // that fails to load apart from one that offers the wrong words. COMP_CWORD is the index
        // of the word being completed: 1 is "mot", and 3 is "s" after a global option and the
        // verb, so the function has to find the verb past --json.
        bash.start("bash", {"--norc", "-c",
                            "source /dev/stdin || exit 9; "
                            "COMP_WORDS=(lidarctl mot); COMP_CWORD=1; _lidarctl; echo \"${COMPREPLY[*]}\"; "
                            "COMP_WORDS=(lidarctl --json motor s); COMP_CWORD=3; _lidarctl; echo \"${COMPREPLY[*]}\""});
        QVERIFY(bash.waitForStarted(5000));
        bash.write(script.out.toUtf8());
        // Sourcing reads until end of file, so bash would wait for more input and run into the
        // timeout below if the channel stayed open.
        bash.closeWriteChannel();
        QVERIFY(bash.waitForFinished(10000));
        QCOMPARE(bash.exitCode(), 0);
        // The comparison is exact, so the order in which the script offers its words counts too.
        QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()),
                 QStringLiteral("motor-test motor\nset stop status\n"));
        QCOMPARE(run_ctl({"completion", "fish"}).code, 2);
    }

    void info_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");  // stdout for 0/1, stderr otherwise
        QTest::newRow("answers") << "" << 0 << "firmware: v";
        QTest::newRow("refuses the version query") << "nack" << 1 << "the board refused the version query";
        // The 0.3 s in the text is the --timeout that info() passes; change the two together.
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
        // Declared at function level so that the connection, once made, stays open during both
        // runs of lidarctl below.
        net::Socket holder;  // the window, or another station, on the board's one command link
        if (fault == QLatin1String("held")) {
            holder = net::Socket::tcp();
            QVERIFY(holder.connect("127.0.0.1", dev.command_port(), 2.0).status == net::ConnectStatus::Ok);
            // A successful connect does not yet mean that the device has accepted the connection.
            // Waiting for the count to reach 1 makes sure that the holder has the link before
            // lidarctl tries.
            QVERIFY(QTest::qWaitFor([&dev] { return dev.connections_accepted() == 1; }, 2000));
        }
        if (fault == QLatin1String("bootloader")) {
            QCOMPARE(run_ctl({"send", QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), "0x55"}).code, 0);
            // The send has already returned by now, so wait for the device to change mode;
            // otherwise info could still meet it in its normal state.
            QVERIFY(dev.wait_for_mode(sim::SimMode::Bootloader, 3000));
        }
        // For "absent" the simulator keeps running on its own port, and lidarctl is pointed at a
        // free one where the connection is refused.
        const int port = fault == QLatin1String("absent") ? free_tcp_port() : dev.command_port();
        const QString board = QStringLiteral("127.0.0.1:%1").arg(port);
        const CtlRun r = run_ctl({"info", "--timeout", "0.3", "--connect-timeout", "1", board});
        QCOMPARE(r.code, code);
        if (code == 0) {
            QVERIFY2(r.out.contains(says), qPrintable(r.out));
            QVERIFY(r.out.contains(QStringLiteral("serial: ")));
            QVERIFY(r.err.isEmpty());
        } else {
            // Any failure, code 1 included, is looked for on stderr, and the message must name the
            // board exactly as it was given on the command line.
            QVERIFY2(r.err.contains(QStringLiteral("lidarctl: %1: ").arg(board)) && r.err.contains(says),
                     qPrintable(r.err));
        }
        // As JSON: one object for the board, also when it failed.
        const CtlRun j = run_ctl({"info", "--json", "--timeout", "0.3", "--connect-timeout", "1", board});
        QCOMPARE(j.code, code);
        QCOMPARE(j.json().size(), 1);
        QCOMPARE(j.json().first().value("board").toString(), board);
        QCOMPARE(j.json().first().value("ok").toBool(), code == 0);
        // A failure carries its kind for scripts, beside the text.
        const QString kinds[] = {"", "nack", "", "unreachable"};
        if (code != 0)
            QCOMPARE(j.json().first().value("code").toString(),
                     fault == QLatin1String("silent") || fault == QLatin1String("bootloader")
                         ? QStringLiteral("timeout")
                         : kinds[code]);
        else
            QVERIFY(!j.json().first().contains("code"));
        if (code == 0)
            QVERIFY(j.json().first().value("firmware").toString().startsWith(QLatin1Char('v')));
        dev.stop();
    }
};

QTEST_GUILESS_MAIN(CtlCliTest)
#include "ctl_cli_test.moc"
