#include "ctl/station_report.h"

#include <iterator>

#include "ctl/exit_codes.h"
#include "station/results_db.h"

#include <QStringList>

QJsonObject board_run_json(const BoardRun& run)
{
    QJsonObject o = to_json(run);
    if (run.id > 0)
        o.insert(QStringLiteral("id"), run.id);
    o.insert(QStringLiteral("board"), run.target);
    o.insert(QStringLiteral("ok"), run.verdict() == Verdict::Pass);
    return o;
}

static QString or_dash(const QString& s)
{
    return s.isEmpty() ? QStringLiteral("-") : s;
}

static QString steps_text(const BoardRun& run)
{
    QStringList parts;
    for (const StepResult& s : run.steps) {
        QString p = s.name + QLatin1Char('=') + verdict_text(s.verdict);
        if (s.verdict != Verdict::Pass && s.verdict != Verdict::Skipped && !s.message.isEmpty())
            p += QStringLiteral(" (%1)").arg(s.message);
        parts << p;
    }
    return parts.join(QStringLiteral("  "));
}

QString board_run_line(const BoardRun& run)
{
    const double seconds = run.started.isValid() && run.ended.isValid() ? run.started.msecsTo(run.ended) / 1000.0 : 0;
    return QStringLiteral("%1 %2 %3 %4 %5 s  %6")
        .arg(run.target, or_dash(run.mac), or_dash(run.serial), verdict_text(run.verdict()).toUpper())
        .arg(seconds, 0, 'f', 1)
        .arg(steps_text(run));
}

// The columns of `results`, as kubectl lays out its tables; the steps come
// last, being of any length.
static QString recorded_row(const QStringList& cells)
{
    static const int widths[] = {5, 20, 17, 16, 15, 12, 12, 12, 12};
    QString row;
    for (int i = 0; i < cells.size(); ++i)
        row += i < int(std::size(widths)) ? cells[i].leftJustified(widths[i]) + QStringLiteral("  ") : cells[i];
    return row.trimmed();
}

QString recorded_runs_header()
{
    return recorded_row({QStringLiteral("ID"), QStringLiteral("STARTED"), QStringLiteral("MAC"), QStringLiteral("SERIAL"),
                         QStringLiteral("IP"), QStringLiteral("FIRMWARE"), QStringLiteral("VERDICT"), QStringLiteral("PLAN"),
                         QStringLiteral("STATION"), QStringLiteral("STEPS")});
}

QString recorded_run_line(const BoardRun& run)
{
    return recorded_row({QStringLiteral("#%1").arg(run.id), station_time_text(run.started), or_dash(run.mac),
                         or_dash(run.serial), or_dash(run.ip),
                         or_dash(run.firmware_after.isEmpty() ? run.firmware_before : run.firmware_after),
                         verdict_text(run.verdict()).toUpper(), or_dash(run.plan_name), or_dash(run.station_host),
                         steps_text(run)});
}

int board_run_exit_code(const BoardRun& run)
{
    switch (run.verdict()) {
    case Verdict::Pass: return int(ExitCode::Passed);
    case Verdict::Unreachable:
    case Verdict::Error:
    case Verdict::Timeout:
    case Verdict::Missing: return int(ExitCode::Unreachable);
    case Verdict::Interrupted: return int(ExitCode::Interrupted);
    case Verdict::Fail:
    case Verdict::Skipped: break;
    }
    return int(ExitCode::CheckFailed);
}

QString sqlite_results_path(const QString& url)
{
    return results_sqlite_path(url);
}
