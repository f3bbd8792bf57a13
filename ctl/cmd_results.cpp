// lidarctl results: the board runs the station recorded, newest first.

#include "ctl/cli.h"
#include "ctl/output.h"
#include "ctl/results_query.h"
#include "ctl/station_report.h"
#include "ctl/subcommands.h"

#include <cmath>

static QString limit_text(const std::optional<double>& v)
{
    return v ? QString::number(*v, 'g', 6) : QStringLiteral("-");
}

// "\n    motor_test#2  speed_error_hz = 0.12 Hz  [-0.5, 0.5]  pass" for each
// measurement of the run (the try shown past the first).
static QString measurement_lines(const BoardRun& run)
{
    QString text;
    for (const StepResult& s : run.steps)
        for (const Measurement& m : s.measurements)
            text += QStringLiteral("\n    %1%2  %3 = %4%5  [%6, %7]  %8")
                        .arg(s.name, s.attempt > 1 ? QStringLiteral("#%1").arg(s.attempt) : QString(), m.name,
                             std::isfinite(m.value) ? QString::number(m.value, 'g', 6) : QStringLiteral("not measured"),
                             m.unit.isEmpty() ? QString() : QLatin1Char(' ') + m.unit, limit_text(m.low),
                             limit_text(m.high), verdict_text(m.outcome));
    return text;
}

int run_results(const QStringList& args)
{
    CtlParser cli(
        QStringLiteral("results [--db URL] [--since TIME] [--until TIME] [--mac MAC] [--serial SERIAL] "
                       "[--plan NAME] [--verdict [STEP=]VERDICT[,…]] [--limit N] [--measurements] [--json]"),
        QStringLiteral("Lists the board runs the station recorded, newest first: one line per run\n"
                       "with its verdict and each step's verdict; --json gives every field, the\n"
                       "measurements with their units and limits among them. The filters combine:\n"
                       "a run is listed when it meets all of them.\n\n"
                       "  lidarctl results --verdict motor_test=fail --since 7d   # failed the motor test this week\n\n"
                       "--db takes the same addresses as the station: sqlite:PATH (or a bare\n"
                       "PATH), postgresql://user[:password]@host[:port]/dbname; without it\n"
                       "lidar-results.sqlite in the working directory."));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage, ExitCode::FileError});
    const QStringList filters{QStringLiteral("since"),  QStringLiteral("until"), QStringLiteral("mac"),
                              QStringLiteral("serial"), QStringLiteral("plan"),  QStringLiteral("verdict"),
                              QStringLiteral("limit")};
    add_results_options(cli, filters);
    cli.add({QStringLiteral("measurements"),
             QStringLiteral("Under each run, one line per measurement: step (and try), name, value, unit, limits, "
                            "outcome.")});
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
    const bool measurements = cli.parser().isSet(QStringLiteral("measurements"));
    for (const BoardRun& run : runs)
        out.result(board_run_json(run),
                   measurements ? recorded_run_line(run) + measurement_lines(run) : recorded_run_line(run));
    return 0;
}
