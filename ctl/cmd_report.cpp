// lidarctl report: the line's recorded runs as one HTML file of charts and a
// table, readable offline.

#include "ctl/cli.h"
#include "ctl/output.h"
#include "ctl/report_page.h"
#include "ctl/results_query.h"
#include "ctl/subcommands.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>

int run_report(const QStringList& args)
{
    CtlParser cli(QStringLiteral("report [--db URL] [--since TIME] [--until TIME] [--plan NAME] --html FILE"),
                  QStringLiteral("Writes the recorded station runs as one HTML file that any browser opens\n"
                                 "offline: the yield per day and per plan, failures by step, the spread of\n"
                                 "the motor's speed error and of the stream's frames/s, boards tested per\n"
                                 "hour, and the latest failures with their serials. Times are UTC.\n\n"
                                 "  lidarctl report --db postgresql://qa@db/results --since 7d --html week.html"));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage, ExitCode::FileError});
    const QStringList filters{QStringLiteral("since"), QStringLiteral("until"), QStringLiteral("plan")};
    add_results_options(cli, filters);
    cli.add({QStringLiteral("html"), QStringLiteral("The file to write (replaced when it exists)."),
             QStringLiteral("FILE")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (!cli.parser().positionalArguments().isEmpty())
        return cli.usage_error(QStringLiteral("report takes no positional arguments"));
    const QString file = cli.parser().value(QStringLiteral("html"));
    if (file.isEmpty())
        return cli.usage_error(QStringLiteral("--html FILE is needed: the file the report is written to"));
    ResultsFilter filter;
    if (!results_options(cli, filters, &filter, &code))
        return code;

    Output out(cli.json());
    const QString db = cli.parser().value(QStringLiteral("db"));
    std::vector<BoardRun> runs;
    if (const int failed = read_results(db, filter, out, &runs))
        return failed;

    ReportScope scope;
    const QString url = db.isEmpty() ? qEnvironmentVariable("LIDARCTL_DB") : db;
    scope.db = url.isEmpty() ? QStringLiteral("lidar-results.sqlite") : redacted_url(url);
    scope.since = filter.since;
    scope.until = filter.until;
    scope.plan = filter.plan;
    scope.generated = QDateTime::currentDateTimeUtc();
    const QJsonObject data = report_data(runs, scope);

    // Written whole or not at all: a failed write leaves what was there.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(report_html(data)) < 0 || !f.commit()) {
        out.error(QString(), QStringLiteral("cannot write the report %1: %2").arg(file, f.errorString()));
        return int(ExitCode::FileError);
    }
    const QJsonObject summary = data.value(QStringLiteral("summary")).toObject();
    const QJsonValue yield = summary.value(QStringLiteral("yield"));
    out.result(
        QJsonObject{{QStringLiteral("ok"), true},
                    {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                    {QStringLiteral("summary"), summary}},
        QStringLiteral("report written to %1: %2 runs of %3 boards, yield %4")
            .arg(file)
            .arg(summary.value(QStringLiteral("runs")).toInt())
            .arg(summary.value(QStringLiteral("boards")).toInt())
            .arg(yield.isDouble() ? QStringLiteral("%1 %").arg(yield.toDouble(), 0, 'f', 1) : QStringLiteral("-")));
    return 0;
}
