/*
 * Looks for boards on the network and prints one row or JSON object for each one found. It talks
 * to no single board, so it does without run_on_board: the options fill a DiscoverySettings,
 * discover_boards reports through a callback, and a local event loop holds the function until that
 * callback has come. The results are printed after the loop has ended, boards first and then any
 * error, which also decides the exit code.
 */
#include "ctl/cli.h"
#include "ctl/discover.h"
#include "ctl/subcommands.h"

#include <QEventLoop>
#include <cstdio>

// A dotted IPv4 address: four decimal parts of 0-255.
static bool is_ipv4(const QString& text)
{
    // split() keeps empty parts, so "10..10.5" does yield four, and the empty one is refused
    // below. "10.10.10" yields three and stops here.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        // toInt() alone is too lenient: it takes "+5" and leading spaces, which the test of the
        // first character refuses, and "0010", which the length refuses. Testing for an empty part
        // comes before at(0), which needs a character to look at.
        if (!ok || p.isEmpty() || p.size() > 3 || v < 0 || v > 255 || !p.at(0).isDigit())
            return false;
    }
    return true;
}

int run_discover(const QStringList& args)
{
    CtlParser cli(QStringLiteral("discover [--timeout S] [--bind ADDR[:PORT]] [--target ADDR] [--port P] [--count N]"),
                  QStringLiteral("Finds boards on the subnet with the discovery exchange of the window's device\n"
                                 "picker: the request is broadcast three times, answers are taken until no\n"
                                 "answer came for the time limit (--timeout, 3 s), each board once (by MAC).\n"
                                 "With --count N it returns as soon as N boards answered. A table with a\n"
                                 "header: IP, MAC, model, serial (internal code), firmware, command (TCP)\n"
                                 "and UDP ports. Exit code 0 when at least one board answered, 3 when none did\n"
                                 "or the scan could not run (e.g. the local port is taken)."));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage, ExitCode::Unreachable});
    cli.add({QStringLiteral("bind"),
             QStringLiteral("Local address (and port) the scan sends from and answers come to; every "
                            "interface and port 8082 when left out. Port 0: any free port."),
             QStringLiteral("ADDR[:PORT]")});
    cli.add({QStringLiteral("target"), QStringLiteral("Where requests go (10.10.10.255 when left out)."),
             QStringLiteral("ADDR")});
    cli.add({QStringLiteral("port"), QStringLiteral("The boards' discovery port requests go to (5000)."),
             QStringLiteral("P")});
    cli.add({QStringLiteral("count"), QStringLiteral("Return as soon as N boards answered."), QStringLiteral("N")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (!cli.parser().positionalArguments().isEmpty())
        return cli.usage_error(QStringLiteral("discover takes no TARGET"));

    DiscoverySettings settings;
    bool ok = true;
    // --timeout is read again here because it has another meaning for this command: how long to
    // wait without a new answer, not a reply's time limit. The settings' own value is the
    // fallback, so leaving the option out changes nothing. Each later number is read while `ok`
    // still holds, which limits the output to one error.
    settings.timeout_s = cli.number(QStringLiteral("timeout"), settings.timeout_s, 0.05, 3600, &ok);
    if (ok && cli.parser().isSet(QStringLiteral("count")))
        settings.count = int(cli.number(QStringLiteral("count"), 0, 1, 256, &ok));
    if (ok && cli.parser().isSet(QStringLiteral("port")))
        settings.target_port = int(cli.number(QStringLiteral("port"), 0, 1, 65535, &ok));
    if (!ok)
        return int(ExitCode::Usage);
    if (cli.parser().isSet(QStringLiteral("target"))) {
        settings.target_address = cli.parser().value(QStringLiteral("target"));
        // Host names are refused too, as nothing here looks them up.
        if (!is_ipv4(settings.target_address))
            return cli.usage_error(
                QStringLiteral("--target: '%1' is not an IPv4 address").arg(settings.target_address));
    }
    if (cli.parser().isSet(QStringLiteral("bind"))) {
        const QString bind = cli.parser().value(QStringLiteral("bind"));
        const int colon = bind.indexOf(QLatin1Char(':'));
        settings.bind_address = colon < 0 ? bind : bind.left(colon);
        bool port_ok = true;
        if (colon >= 0) {
            settings.local_port = bind.mid(colon + 1).toInt(&port_ok);
            port_ok = port_ok && settings.local_port >= 0 && settings.local_port <= 65535;
        }
        if (!port_ok || !is_ipv4(settings.bind_address))
            return cli.usage_error(QStringLiteral("--bind: '%1' is not ADDR[:PORT]").arg(bind));
    }
    // The trace goes to stderr so that it does not mix with output read from stdout, and is
    // flushed line by line so that it shows while the scan is still running.
    if (cli.show_log())
        settings.trace = [](const QString& line) {
            const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
            std::fflush(stderr);
        };

    Output out(cli.json());
    out.progress(QStringLiteral("discovering boards…"));
    QEventLoop loop;
    QVector<DeviceInfo> found;
    QString error;
    // The callback writes to locals of this function by reference, which works because exec()
    // below keeps them alive until quit() is called. It has to arrive while the loop runs: a
    // quit() before exec() would have no effect, and the wait would not end.
    discover_boards(settings, &loop, [&](const QVector<DeviceInfo>& boards, const QString& e) {
        found = boards;
        error = e;
        loop.quit();
    });
    loop.exec();
    out.progress(QString());

    // Negative widths pad on the right. 15 holds the longest IPv4 address and 17 a MAC address
    // with its separators. A longer text is not cut, it moves the rest of its row. The last column
    // needs no padding.
    auto row = [](const QString& ip, const QString& mac, const QString& model, const QString& serial,
                  const QString& firmware, const QString& tcp, const QString& udp) {
        return QStringLiteral("%1  %2  %3  %4  %5  %6  %7")
            .arg(ip, -15)
            .arg(mac, -17)
            .arg(model, -12)
            .arg(serial, -16)
            .arg(firmware, -12)
            .arg(tcp, -5)
            .arg(udp)
            .trimmed();
    };
    // A header over the rows, as kubectl prints its tables.
    if (!found.isEmpty() && !out.json())
        out.result(QJsonObject(),
                   row(QStringLiteral("IP"), QStringLiteral("MAC"), QStringLiteral("MODEL"), QStringLiteral("SERIAL"),
                       QStringLiteral("FIRMWARE"), QStringLiteral("TCP"), QStringLiteral("UDP")));
    // Each board is a result of its own, with "board" in the HOST:PORT form that other subcommands
    // take as TARGET. An empty model or serial prints as "-", so every row keeps the same number
    // of columns. The firmware text is taken from the JSON object, so both outputs show the same
    // value.
    for (const DeviceInfo& d : found) {
        QJsonObject o = discovered_board_json(d);
        o.insert(QStringLiteral("board"), QStringLiteral("%1:%2").arg(d.ip).arg(d.tcp_port));
        o.insert(QStringLiteral("ok"), true);
        out.result(o, row(d.ip, d.mac, d.product_model.isEmpty() ? QStringLiteral("-") : d.product_model,
                          d.serial_number.isEmpty() ? QStringLiteral("-") : d.serial_number,
                          o.value(QStringLiteral("firmware")).toString(), QString::number(d.tcp_port),
                          QString::number(d.udp_port)));
    }
    // Comes after the rows, so boards reported together with an error are still printed, but the
    // exit code is that of the failure.
    if (!error.isEmpty()) {
        out.error(QString(), error);
        return int(ExitCode::Unreachable);
    }
    if (found.isEmpty()) {
        out.error(QString(), QStringLiteral("no board answered within %1 s").arg(settings.timeout_s, 0, 'f', 1));
        return int(ExitCode::Unreachable);
    }
    // One board is enough. --count is not checked here: with --count 3, two boards and no error
    // still end as passed.
    return int(ExitCode::Passed);
}
