#include "ctl/cli.h"
#include "ctl/info_job.h"
#include "ctl/subcommands.h"

int run_info(const QStringList& args)
{
    CtlParser cli(QStringLiteral("info TARGET"), QStringLiteral("Reads a board's versions and product data."));
    cli.exit_codes(
        {ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("The board, HOST[:PORT]."));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const std::optional<BoardAddress> board = cli.target(cli.parser().positionalArguments());
    if (!board)
        return int(ExitCode::Usage);
    return run_on_board(
        *board, cli,
        [&cli](DeviceSession& s, QObject* parent) { return new InfoJob(s, cli.reply_timeout_s(), parent); },
        [](const JobOutcome& o) {
            QStringList lines;
            for (const char* key : {"firmware", "hardware", "bootloader", "protocol", "config", "calibration",
                                    "product_name", "model", "serial", "part_number", "hardware_rev"}) {
                const QString k = QString::fromLatin1(key);
                if (o.data.contains(k))
                    lines << QStringLiteral("%1: %2").arg(k, o.data.value(k).toVariant().toString());
            }
            return lines.join(QLatin1Char('\n'));
        });
}
