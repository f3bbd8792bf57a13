/*
 * Turns finished board runs into what an operator or script reads: JSON objects, text lines, table
 * rows, a closing summary and exit codes. The functions keep no state between calls and take a
 * run's overall result from run.verdict(), so the outputs agree on whether a board passed. The
 * live line and the recorded row share the same step text and put it last, because its length is
 * unbounded. The summary counts verdicts first, then walks the runs in slot order to explain the
 * steps that went wrong.
 */
#include "ctl/station_report.h"

#include <iterator>

#include "ctl/exit_codes.h"
#include "station/results_db.h"

#include <QStringList>

#include <algorithm>
#include <climits>

QJsonObject board_run_json(const BoardRun& run)
{
    QJsonObject o = to_json(run);
    // A run without a positive number gets no "id" key at all, so a reader must test for the key
    // rather than compare it with 0.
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

// Messages are shown only for steps that ran and did not pass, for example "info=pass  config=fail
// (mask ...)". Two spaces separate the steps because a message may itself contain single spaces.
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
    // A run lacking either time shows 0.0 s instead of a meaningless difference; 4230 ms becomes
    // 4.23 and prints as 4.2. The step text is filled in last because a message could contain
    // something like "%1", which a later arg() would replace.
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
    // There are nine widths for ten cells: the last cell, the steps, is not padded. Padding never
    // cuts a cell, so "#42" fills 5 characters plus the 2 of the gap, while a cell longer than its
    // width pushes the rest of its row to the right.
    static const int widths[] = {5, 20, 17, 16, 15, 12, 12, 12, 12};
    QString row;
    for (int i = 0; i < cells.size(); ++i)
        row += i < int(std::size(widths)) ? cells[i].leftJustified(widths[i]) + QStringLiteral("  ") : cells[i];
    return row.trimmed();
}

QString recorded_runs_header()
{
    return recorded_row({QStringLiteral("ID"), QStringLiteral("STARTED"), QStringLiteral("MAC"),
                         QStringLiteral("SERIAL"), QStringLiteral("IP"), QStringLiteral("FIRMWARE"),
                         QStringLiteral("VERDICT"), QStringLiteral("PLAN"), QStringLiteral("STATION"),
                         QStringLiteral("STEPS")});
}

QString recorded_run_line(const BoardRun& run)
{
    // The cells must keep the order of recorded_runs_header(). The firmware shown is the one the
    // board ended with, or the earlier reading when no later one is known.
    return recorded_row(
        {QStringLiteral("#%1").arg(run.id), station_time_text(run.started), or_dash(run.mac), or_dash(run.serial),
         or_dash(run.ip), or_dash(run.firmware_after.isEmpty() ? run.firmware_before : run.firmware_after),
         verdict_text(run.verdict()).toUpper(), or_dash(run.plan_name), or_dash(run.station_host), steps_text(run)});
}

std::vector<BoardRun> in_slot_order(std::vector<BoardRun> runs)
{
    // A slot of 0 or less sorts as INT_MAX, behind the real slots, so slots 3, 0, 1, 0 come out as
    // 1, 3, 0, 0. Stability keeps the two unslotted boards in their given order.
    std::stable_sort(runs.begin(), runs.end(), [](const BoardRun& a, const BoardRun& b) {
        const int sa = a.slot > 0 ? a.slot : INT_MAX;
        const int sb = b.slot > 0 ? b.slot : INT_MAX;
        return sa < sb;
    });
    return runs;
}

// A target of "slot 3" with slot 3 stays "slot 3" instead of becoming "slot 3 slot 3".
QString board_label(const QString& target, int slot)
{
    // A board missing from a line without slot addresses is named by its slot already.
    return slot > 0 && !target.startsWith(QLatin1String("slot ")) ? QStringLiteral("slot %1 %2").arg(slot).arg(target)
                                                                  : target;
}

int verdict_colour(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return 32;
    case Verdict::Interrupted:
    case Verdict::Skipped: return 33;
    default: return 31;
    }
}

static QString painted(const QString& text, int colour, bool on)
{
    // The trailing reset keeps the bold colour from running on into the text after it.
    return on ? QStringLiteral("\033[1;%1m%2\033[0m").arg(colour).arg(text) : text;
}

QString station_summary(const std::vector<BoardRun>& runs, int not_recorded, double seconds, bool colour)
{
    int passed = 0, failed = 0, unreachable = 0, error = 0, timeout = 0, missing = 0, interrupted = 0;
    for (const BoardRun& run : runs) {
        // Each run adds to exactly one counter. A verdict added to the enum needs a case here, or
        // its runs count in the total but in none of the figures.
        switch (run.verdict()) {
        case Verdict::Pass: ++passed; break;
        case Verdict::Unreachable: ++unreachable; break;
        case Verdict::Error: ++error; break;
        case Verdict::Timeout: ++timeout; break;
        case Verdict::Missing: ++missing; break;
        case Verdict::Interrupted: ++interrupted; break;
        case Verdict::Fail:
        case Verdict::Skipped: ++failed; break;  // a run of which no step ran did not pass
        }
    }
    QStringList counts{QStringLiteral("%1 passed").arg(passed), QStringLiteral("%1 failed").arg(failed)};
    if (unreachable > 0)
        counts << QStringLiteral("%1 unreachable").arg(unreachable);
    if (error > 0)
        counts << QStringLiteral("%1 error%2").arg(error).arg(error == 1 ? "" : "s");
    if (timeout > 0)
        counts << QStringLiteral("%1 timed out").arg(timeout);
    counts << QStringLiteral("%1 missing").arg(missing) << QStringLiteral("%1 interrupted").arg(interrupted);
    if (not_recorded > 0)
        counts << QStringLiteral("%1 not recorded").arg(not_recorded);
    const QString line = QStringLiteral("%1 board%2: %3 in %4 s")
                             .arg(runs.size())
                             .arg(runs.size() == 1 ? "" : "s")
                             .arg(counts.join(QStringLiteral(", ")))
                             .arg(seconds, 0, 'f', 1);
    QStringList lines{painted(line, passed == int(runs.size()) && not_recorded == 0 ? 32 : 31, colour)};
    for (const BoardRun& run : in_slot_order(runs)) {
        for (size_t i = 0; i < run.steps.size(); ++i) {
            const StepResult& s = run.steps[i];
            if (s.verdict == Verdict::Pass || s.verdict == Verdict::Skipped)
                continue;
            // A step tried again shows its last try.
            const bool retried_later = std::any_of(run.steps.begin() + long(i) + 1, run.steps.end(),
                                                   [&s](const StepResult& o) { return o.name == s.name; });
            if (retried_later)
                continue;
            // A first try shows the bare name; a third shows as "motor_test (try 3)".
            const QString step = s.attempt > 1 ? QStringLiteral("%1 (try %2)").arg(s.name).arg(s.attempt) : s.name;
            QString who = board_label(run.target, run.slot);
            if (!run.serial.isEmpty())
                who += QLatin1Char(' ') + run.serial;
            lines << QStringLiteral("%1 %2: %3: %4")
                         .arg(painted(verdict_text(s.verdict).toUpper(), verdict_colour(s.verdict), colour), who, step,
                              s.message.isEmpty() ? QStringLiteral("-") : s.message);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

int board_run_exit_code(const BoardRun& run)
{
    // Error and Timeout share the Unreachable code, since in neither case did the board give a
    // result to judge.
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
