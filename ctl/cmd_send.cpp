#include "ctl/cli.h"
#include "ctl/send_job.h"
#include "ctl/subcommands.h"
#include "core/bytes.h"
#include "device/device_ops_codec.h"

#include <QJsonArray>

int run_send(const QStringList& args)
{
    CtlParser cli(QStringLiteral("send TARGET CODE [HEX...]"),
                  QStringLiteral(
                      "Sends one command to a board and shows its reply as the communication log\n"
                      "shows it: the received packet line, the RX dump, the NACK line of a refusal,\n"
                      "and for replies a tab decodes, the decoded text. CODE is decimal or 0x..\n"
                      "(0-255); HEX is the payload as hexadecimal digit pairs (blanks are removed\n"
                      "before pairing, so '01 02' and '0102' are the same two bytes). A NACK/ERROR\n"
                      "reply is exit code 1, no reply within --timeout is exit code 3."));
    cli.exit_codes({ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("The board, HOST[:PORT]."));
    cli.add_positional(QStringLiteral("CODE"), QStringLiteral("The command code, decimal or 0x.."));
    cli.add_positional(QStringLiteral("HEX"), QStringLiteral("The payload bytes in hexadecimal."), QStringLiteral("[HEX...]"));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    if (pos.size() < 2)
        return cli.usage_error(QStringLiteral("send takes a TARGET and a CODE"));
    const std::optional<BoardAddress> board = cli.board(pos[0]);
    if (!board)
        return int(ExitCode::Usage);
    CustomCommand command;
    try {
        command = parse_custom_command(pos[1], pos.mid(2).join(QLatin1Char(' ')));
    } catch (const std::exception& e) {
        return cli.usage_error(QStringLiteral("Failed to send custom command: ") + QString::fromUtf8(e.what()));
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
