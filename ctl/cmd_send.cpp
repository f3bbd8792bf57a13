#include "core/bytes.h"
#include "ctl/cli.h"
#include "ctl/send_job.h"
#include "ctl/subcommands.h"
#include "device/device_ops_codec.h"

#include "link/tcp_command.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <cstdio>

// The code of a command name from the command table, in any case; -1 for a
// name the table does not hold.
static int command_code_by_name(const QString& name)
{
    for (int code = 0; code <= 255; ++code) {
        const QString known = TcpCommand::get_name(code);
        if (!known.startsWith(QLatin1String("UNKNOWN_")) && known.compare(name, Qt::CaseInsensitive) == 0)
            return code;
    }
    return -1;
}

static void print_command_table()
{
    for (int code = 0; code <= 255; ++code) {
        const QString name = TcpCommand::get_name(code);
        if (!name.startsWith(QLatin1String("UNKNOWN_")))
            std::printf("%3d  0x%02X  %s\n", code, code, name.toUtf8().constData());
    }
}

int run_send(const QStringList& args)
{
    CtlParser cli(QStringLiteral("send TARGET CODE|NAME [HEX...] | send --list"),
                  QStringLiteral("Sends one command to a board and shows its reply as the communication log\n"
                                 "shows it: the received packet line, the RX dump, the NACK line of a refusal,\n"
                                 "and for replies a tab decodes, the decoded text. CODE is a command's name\n"
                                 "(LIDAR_SCAN, any case; --list shows them all), decimal or 0x.. (0-255);\n"
                                 "HEX is the payload as hexadecimal digit pairs (blanks are removed\n"
                                 "before pairing, so '01 02' and '0102' are the same two bytes). A NACK/ERROR\n"
                                 "reply is exit code 1, no reply within --timeout is exit code 3."));
    cli.exit_codes(
        {ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    cli.add_positional(
        QStringLiteral("TARGET"),
        QStringLiteral("The board, HOST[:PORT] (LIDARCTL_TARGET when left out and the first word is a CODE)."),
        QStringLiteral("[TARGET]"));
    cli.add_positional(QStringLiteral("CODE"), QStringLiteral("The command's name, or its code in decimal or 0x.."));
    cli.add({QStringLiteral("list"), QStringLiteral("List the command codes and their names.")});
    cli.add_positional(QStringLiteral("HEX"), QStringLiteral("The payload bytes in hexadecimal."),
                       QStringLiteral("[HEX...]"));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (cli.parser().isSet(QStringLiteral("list"))) {
        print_command_table();
        return 0;
    }
    QStringList pos = cli.parser().positionalArguments();
    // With LIDARCTL_TARGET set the target may be left out: a first word that
    // reads as a command (a name or a bare number) is then the CODE. An
    // address always has dots or a colon, a host name is not a command's name.
    static const QRegularExpression number(QStringLiteral("^(0[xX][0-9a-fA-F]+|[0-9]+)$"));
    if (!pos.isEmpty() && !qEnvironmentVariableIsEmpty("LIDARCTL_TARGET") &&
        (command_code_by_name(pos[0]) >= 0 || number.match(pos[0]).hasMatch()))
        pos.prepend(qEnvironmentVariable("LIDARCTL_TARGET"));
    if (pos.size() < 2)
        return cli.usage_error(QStringLiteral("send takes a TARGET and a CODE"));
    const std::optional<BoardAddress> board = cli.board(pos[0]);
    if (!board)
        return int(ExitCode::Usage);
    // The payload as the Advanced tab's data field takes it: bare digit
    // pairs. A "0x" there is the usual slip; say so rather than "x".
    const QString data = pos.mid(2).join(QLatin1Char(' '));
    if (data.contains(QLatin1String("0x"), Qt::CaseInsensitive))
        return cli.usage_error(QStringLiteral("Failed to send custom command: the payload is hex digit pairs without "
                                              "0x (write '%1' as '%2')")
                                   .arg(data, QString(data).remove(QLatin1String("0x"), Qt::CaseInsensitive)));
    CustomCommand command;
    const int named = command_code_by_name(pos[1]);
    try {
        command = parse_custom_command(named >= 0 ? QString::number(named) : pos[1], data);
    } catch (const std::exception& e) {
        return cli.usage_error(QStringLiteral("Failed to send custom command: ") + QString::fromUtf8(e.what()) +
                               QStringLiteral(" (or a command's name: send --list)"));
    }
    // A frame carries its code in one byte; the window would have the link
    // refuse it, here it is a usage error before the board is touched.
    if (command.cmd < 0 || command.cmd > 255)
        return cli.usage_error(QStringLiteral("CODE %1 is outside 0-255").arg(command.cmd));

    return run_on_board(
        *board, cli,
        [&cli, command](DeviceSession& s, QObject* parent) {
            return new SendJob(s, command.cmd, command.payload, cli.reply_timeout_s(), parent);
        },
        [](const JobOutcome& o) {
            QStringList lines;
            for (const QJsonValue& v : o.data.value(QStringLiteral("lines")).toArray())
                lines << v.toString();
            const QString decoded = o.data.value(QStringLiteral("decoded")).toString();
            if (!decoded.isEmpty())
                lines << decoded;
            return lines.join(QLatin1Char('\n'));
        });
}
