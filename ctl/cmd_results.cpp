// lidarctl results: the board runs the station recorded, newest first.

#include "ctl/cli.h"
#include "ctl/output.h"
#include "ctl/results_query.h"
#include "ctl/station_report.h"
#include "ctl/subcommands.h"

int run_results(const QStringList& args)
{
    CtlParser cli(QStringLiteral("results [--db URL] [--since TIME] [--until TIME] [--mac MAC] [--serial SERIAL] "
                                 "[--plan NAME] [--verdict [STEP=]VERDICT[,…]] [--limit N] [--json]"),
                  QStringLiteral("Lists the board runs the station recorded, newest first: one line per run\n"
                                 "with its verdict and each step's verdict; --json gives every field, the\n"
                                 "measurements with their units and limits among them. The filters combine:\n"
                                 "a run is listed when it meets all of them.\n\n"
                                 "  lidarctl results --verdict motor_test=fail --since 7d   # failed the motor test this week\n\n"
                                 "--db takes the same addresses as the station: sqlite:PATH (or a bare\n"
                                 "PATH), postgresql://user[:password]@host[:port]/dbname; without it\n"
                                 "lidar-results.sqlite in the working directory."));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage, ExitCode::FileError});
    const QStringList filters{QStringLiteral("since"), QStringLiteral("until"),   QStringLiteral("mac"),
                              QStringLiteral("serial"), QStringLiteral("plan"),   QStringLiteral("verdict"),
                              QStringLiteral("limit")};
    add_results_options(cli, filters);
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (!cli.parser().positionalArguments().isEmpty())
        return cli.usage_error(QStringLiteral("results takes no positional arguments"));
    ResultsFilter filter;
    if (!results_options(cli, filters, &filter, &code))
        return code;

    Output out(cli.json());
    std::vector<BoardRun> runs;
    if (const int failed = read_results(cli.parser().value(QStringLiteral("db")), filter, out, &runs))
        return failed;
    if (!runs.empty() && !out.json())
        out.result(QJsonObject(), recorded_runs_header());
    for (const BoardRun& run : runs)
        out.result(board_run_json(run), recorded_run_line(run));
    return 0;
}
