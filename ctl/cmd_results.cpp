// lidarctl results: the board runs the station recorded, newest first.

#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl/station_report.h"
#include "ctl/subcommands.h"
#include "station/results_db.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

// "1h", "30m", "2d", "45s" before now, or an ISO 8601 time; invalid otherwise.
static QDateTime parse_since(const QString& text)
{
    static const QRegularExpression relative(QStringLiteral("^(\\d+)([smhd])$"));
    const QRegularExpressionMatch m = relative.match(text.trimmed());
    if (m.hasMatch()) {
        bool ok = false;
        const qint64 n = m.captured(1).toLongLong(&ok);
        if (!ok || n > 100LL * 365 * 24 * 3600)
            return {};
        const char unit = m.captured(2).at(0).toLatin1();
        const qint64 seconds = unit == 's' ? n : unit == 'm' ? n * 60 : unit == 'h' ? n * 3600 : n * 86400;
        return QDateTime::currentDateTimeUtc().addSecs(-seconds);
    }
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    return t;
}

int run_results(const QStringList& args)
{
    CtlParser cli(QStringLiteral("results [--db URL] [--since TIME] [--mac MAC] [--limit N] [--json]"),
                  QStringLiteral("Lists the board runs the station recorded, newest first: one line per run\n"
                                 "with its verdict and each step's verdict.\n\n"
                                 "--db takes the same addresses as the station: sqlite:PATH (or a bare\n"
                                 "PATH), postgresql://user[:password]@host[:port]/dbname; without it\n"
                                 "lidar-results.sqlite in the working directory."));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage, ExitCode::FileError});
    cli.add({QStringLiteral("db"), QStringLiteral("The results database (LIDARCTL_DB, else lidar-results.sqlite)."), QStringLiteral("URL")});
    cli.add({QStringLiteral("since"),
             QStringLiteral("Only runs started at or after TIME: ISO 8601 (2024-05-01T08:00:00Z) or an age "
                            "such as 30m, 1h, 2d."),
             QStringLiteral("TIME")});
    cli.add({QStringLiteral("mac"), QStringLiteral("Only the runs of this board."), QStringLiteral("MAC")});
    cli.add({QStringLiteral("limit"), QStringLiteral("At most this many runs, the newest."), QStringLiteral("N")});
    // For tests: the results database's time limit (results_db_timeout_s).
    QCommandLineOption db_timeout(QStringLiteral("db-timeout"), QStringLiteral("Results database time limit."),
                                  QStringLiteral("S"));
    db_timeout.setFlags(QCommandLineOption::HiddenFromHelp);
    cli.add(db_timeout);
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (!cli.parser().positionalArguments().isEmpty())
        return cli.usage_error(QStringLiteral("results takes no positional arguments"));

    ResultsFilter filter;
    if (cli.parser().isSet(QStringLiteral("since"))) {
        filter.since = parse_since(cli.parser().value(QStringLiteral("since")));
        if (!filter.since.isValid())
            return cli.usage_error(QStringLiteral("--since: expected an ISO 8601 time or an age like 1h or 2d, got '%1'")
                                       .arg(cli.parser().value(QStringLiteral("since"))));
    }
    filter.mac = cli.parser().value(QStringLiteral("mac"));
    bool ok = true;
    filter.limit = int(cli.number(QStringLiteral("limit"), 0, 1, 1e9, &ok));
    if (ok)
        timings().results_db_timeout_s =
            cli.number(QStringLiteral("db-timeout"), timings().results_db_timeout_s, 0.1, 3600, &ok);
    if (!ok)
        return int(ExitCode::Usage);

    Output out(cli.json());
    QString url = cli.parser().value(QStringLiteral("db"));
    if (url.isEmpty())
        url = qEnvironmentVariable("LIDARCTL_DB");  // --db wins over the environment
    // Listing never makes a database: a missing file is most likely a wrong path.
    const QString file = sqlite_results_path(url);
    if (!file.isEmpty() && !QFileInfo::exists(file)) {
        out.error(QString(), QStringLiteral("no results database at %1").arg(file));
        return int(ExitCode::FileError);
    }
    // Read on a thread of its own: a server that stops answering in the middle
    // of a statement cannot be interrupted, and is given up after the time
    // limit (the process then ends without waiting for it).
    struct Reading {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        QString error;
        std::vector<BoardRun> runs;
    };
    const auto reading = std::make_shared<Reading>();
    std::thread reader([reading, url, filter] {
        QString error;
        std::vector<BoardRun> runs;
        if (std::unique_ptr<ResultsDb> db = ResultsDb::open(url, &error))
            runs = db->list(filter, &error);
        std::lock_guard<std::mutex> lk(reading->m);
        reading->error = error;
        reading->runs = std::move(runs);
        reading->done = true;
        reading->cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(reading->m);
        const auto limit = std::chrono::milliseconds(qint64(timings().results_db_timeout_s * 1000));
        if (!reading->cv.wait_for(lk, limit, [&] { return reading->done; })) {
            out.error(QString(), QStringLiteral("the results database %1 did not answer within %2 s")
                                     .arg(redacted_url(url))
                                     .arg(timings().results_db_timeout_s));
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(int(ExitCode::FileError));
        }
    }
    reader.join();
    const QString error = reading->error;
    const std::vector<BoardRun> runs = std::move(reading->runs);
    if (!error.isEmpty()) {
        out.error(QString(), error);
        return int(ExitCode::FileError);
    }
    if (!runs.empty() && !out.json())
        out.result(QJsonObject(), recorded_runs_header());
    for (const BoardRun& run : runs)
        out.result(board_run_json(run), recorded_run_line(run));
    return 0;
}
