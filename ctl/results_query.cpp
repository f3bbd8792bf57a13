/*
 * Takes a command from its options to the recorded runs they select. add_results_options()
 * declares the options, results_options() turns what was given into a filter, and read_results()
 * opens the database and lists the runs that match. The first two should get the same `names`,
 * since the parser knows only declared options. results_options() also stores the database time
 * limit in timings(), where read_results() finds it, so it has to run first. Failures are printed
 * and come back as an exit code.
 */
#include "ctl/results_query.h"

#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl/output.h"
#include "ctl/station_report.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// "1h", "30m", "2d", "45s" before now, or an ISO 8601 time (a date alone is
// its midnight UTC); invalid otherwise.
static QDateTime parse_time(const QString& text)
{
    static const QRegularExpression relative(QStringLiteral("^(\\d+)([smhd])$"));
    const QRegularExpressionMatch m = relative.match(text.trimmed());
    if (m.hasMatch()) {
        bool ok = false;
        const qint64 n = m.captured(1).toLongLong(&ok);
        // Bounds the bare number before the unit is applied. Even the largest one allowed, taken
        // as days, is about 2.7e14 seconds, so neither the product nor the milliseconds Qt keeps
        // can overflow.
        if (!ok || n > 100LL * 365 * 24 * 3600)
            return {};
        const char unit = m.captured(2).at(0).toLatin1();
        const qint64 seconds = unit == 's' ? n : unit == 'm' ? n * 60 : unit == 'h' ? n * 3600 : n * 86400;
        // Ages count from the moment of parsing, so "90m" is 5400 seconds before now.
        return QDateTime::currentDateTimeUtc().addSecs(-seconds);
    }
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!t.isValid()) {
        const QDate d = QDate::fromString(text.trimmed(), Qt::ISODate);
        if (d.isValid())
            t = QDateTime(d, QTime(0, 0), Qt::UTC);
    }
    return t;
}

// "fail", "fail,error", "motor_test=fail": the run's verdict, or a step's
// (its last try), any of those listed. Nothing and *why for anything else.
static std::optional<VerdictCondition> parse_verdict(const QString& text, QString* why)
{
    VerdictCondition c;
    QString list = text.trimmed();
    // The first '=' splits the text: "motor_test=fail,error" gives the step motor_test and two
    // verdicts. Without one, the step stays empty and the condition is on the run's own verdict.
    const int eq = list.indexOf(QLatin1Char('='));
    if (eq >= 0) {
        c.step = list.left(eq).trimmed();
        list = list.mid(eq + 1);
        if (c.step.isEmpty()) {
            *why = QStringLiteral("no step name before '='");
            return std::nullopt;
        }
    }
    for (const QString& part : list.split(QLatin1Char(','))) {
        const std::optional<Verdict> v = verdict_from_text(part.trimmed().toLower());
        if (!v) {
            *why = QStringLiteral("'%1' is no verdict (pass, fail, error, timeout, unreachable, missing, interrupted, "
                                  "skipped)")
                       .arg(part.trimmed());
            return std::nullopt;
        }
        c.verdicts.push_back(*v);
    }
    return c;
}

void add_results_options(CtlParser& cli, const QStringList& names)
{
    cli.add({QStringLiteral("db"), QStringLiteral("The results database (LIDARCTL_DB, else lidar-results.sqlite)."),
             QStringLiteral("URL")});
    const struct {
        const char* name;
        const char* help;
        const char* value;
    } options[] = {
        {"since",
         "Only runs started at or after TIME: ISO 8601 (2024-05-01T08:00:00Z, 2024-05-01) or an age such "
         "as 30m, 1h, 2d.",
         "TIME"},
        {"until", "Only runs started before TIME (as --since).", "TIME"},
        {"mac", "Only the runs of this board.", "MAC"},
        {"serial", "Only the runs of the board with this serial.", "SERIAL"},
        {"plan", "Only the runs of the plan of this name.", "NAME"},
        {"verdict",
         "Only runs whose verdict is one of those listed (fail,error), or with STEP=: whose step of that "
         "name ended so at its last try (motor_test=fail). May be given again; each must hold.",
         "[STEP=]VERDICT"},
        {"limit", "At most this many runs, the newest.", "N"},
    };
    // A command offers only the options it names; --db and --db-timeout are added whatever the
    // list says.
    for (const auto& o : options)
        if (names.contains(QLatin1String(o.name)))
            cli.add({QLatin1String(o.name), QLatin1String(o.help), QLatin1String(o.value)});
    QCommandLineOption db_timeout(QStringLiteral("db-timeout"), QStringLiteral("Results database time limit."),
                                  QStringLiteral("S"));
    db_timeout.setFlags(QCommandLineOption::HiddenFromHelp);
    cli.add(db_timeout);
}

bool results_options(CtlParser& cli, const QStringList& names, ResultsFilter* filter, int* code)
{
    // Sets the exit code and gives the false to return. The filter may be partly filled by then,
    // so it is of use only after a true result.
    auto refuse = [&](const QString& message) {
        *code = cli.usage_error(message);
        return false;
    };
    const QCommandLineParser& p = cli.parser();
    for (const QString& option : {QStringLiteral("since"), QStringLiteral("until")}) {
        // The names are checked first, because Qt warns when asked about an option that was not
        // declared.
        if (!names.contains(option) || !p.isSet(option))
            continue;
        const QDateTime t = parse_time(p.value(option));
        if (!t.isValid())
            return refuse(QStringLiteral("--%1: expected an ISO 8601 time or an age like 1h or 2d, got '%2'")
                              .arg(option, p.value(option)));
        (option == QLatin1String("since") ? filter->since : filter->until) = t;
    }
    if (names.contains(QLatin1String("verdict"))) {
        for (const QString& text : p.values(QStringLiteral("verdict"))) {
            QString why;
            const std::optional<VerdictCondition> c = parse_verdict(text, &why);
            if (!c)
                return refuse(QStringLiteral("--verdict: %1").arg(why));
            // Each --verdict adds a condition of its own, while the verdicts within one are
            // alternatives.
            filter->verdicts.push_back(*c);
        }
    }
    auto text = [&](const char* name) {
        return names.contains(QLatin1String(name)) ? p.value(QLatin1String(name)) : QString();
    };
    filter->mac = text("mac");
    filter->serial = text("serial");
    filter->plan = text("plan");
    bool ok = true;
    // The upper bound of 1e9 keeps the number within an int.
    if (names.contains(QLatin1String("limit")))
        filter->limit = int(cli.number(QStringLiteral("limit"), 0, 1, 1e9, &ok));
    if (ok)
        timings().results_db_timeout_s =
            cli.number(QStringLiteral("db-timeout"), timings().results_db_timeout_s, 0.1, 3600, &ok);
    if (!ok)
        *code = int(ExitCode::Usage);
    return ok;
}

int read_results(const QString& db_option, const ResultsFilter& filter, Output& out, std::vector<BoardRun>* runs_out)
{
    QString url = db_option;
    if (url.isEmpty())
        url = qEnvironmentVariable("LIDARCTL_DB");  // --db wins over the environment
    // Listing never makes a database: a missing file is most likely a wrong path.
    const QString file = sqlite_results_path(url);
    // An empty path skips this check, and it is left to opening the database to report a failure.
    if (!file.isEmpty() && !QFileInfo::exists(file)) {
        out.error(QString(), QStringLiteral("no results database at %1").arg(file));
        return int(ExitCode::FileError);
    }
    // Read on a thread of its own: a server that stops answering in the middle
    // of a statement cannot be interrupted, and is given up after the time
    // limit (the process then ends without waiting for it).
    struct Reading {
        // Guards the three results below, which the reader fills in and the waiting thread looks
        // at.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        QString error;
        std::vector<BoardRun> runs;
    };
    // Shared by both threads, and the lambda takes its own copies of the address and the filter,
    // so the reader uses nothing from this function's stack.
    const auto reading = std::make_shared<Reading>();
    std::thread reader([reading, url, filter] {
        QString error;
        std::vector<BoardRun> runs;
        if (std::unique_ptr<ResultsDb> db = ResultsDb::open(url, &error))
            runs = db->list(filter, &error);
        // Taken only once the query is over. Held during the query, it would keep the wait below
        // from returning at its time limit.
        std::lock_guard<std::mutex> lk(reading->m);
        reading->error = error;
        reading->runs = std::move(runs);
        reading->done = true;
        reading->cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(reading->m);
        const auto limit = std::chrono::milliseconds(qint64(timings().results_db_timeout_s * 1000));
        // Checking `done` covers a reader that finished before the wait began, as well as wake-ups
        // without cause.
        if (!reading->cv.wait_for(lk, limit, [&] { return reading->done; })) {
            out.error(QString(), QStringLiteral("the results database %1 did not answer within %2 s")
                                     .arg(redacted_url(url))
                                     .arg(timings().results_db_timeout_s));
            // _Exit() does not flush the streams, so results already printed could be lost without
            // this. Returning is no way out: joining could block for good, and destroying a thread
            // that was not joined ends the program through std::terminate().
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(int(ExitCode::FileError));
        }
    }
    // The reader has set `done` and is about to end, so this is short. After it, the results can
    // be read without the lock.
    reader.join();
    // *runs_out is left untouched on failure.
    if (!reading->error.isEmpty()) {
        out.error(QString(), reading->error);
        return int(ExitCode::FileError);
    }
    *runs_out = std::move(reading->runs);
    return 0;
}
