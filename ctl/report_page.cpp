/*
 * Turns recorded runs into one JSON object of chart figures, and sets that object into an HTML
 * page. report_data() walks over the runs once for the yields, the failing steps and the failures
 * table, then hands the same runs to boards_per_hour() and spread() for the other charts.
 * report_html() takes the finished object and puts it, with the charting library, into the marked
 * places of the built-in page. The runs must come newest first: the failures table keeps the first
 * ones it meets, and spread() takes its limits from the first value.
 */
#include "ctl/report_page.h"

#include "lidar_version.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

// Built into lidarctl at build time (report/embed.cmake): the page and the
// charting library's minified UMD file.
extern const char REPORT_PAGE[];
extern const unsigned long REPORT_PAGE_SIZE;
extern const char REPORT_CHARTJS[];
extern const unsigned long REPORT_CHARTJS_SIZE;

namespace {

// The runs a yield counts: judged ones (neither skipped nor interrupted).
bool judged(const BoardRun& r)
{
    const Verdict v = r.verdict();
    return v != Verdict::Skipped && v != Verdict::Interrupted;
}

// Steps with another verdict, Skipped and Interrupted among them, are passed over when
// report_data() looks for what failed.
bool failure(Verdict v)
{
    return v == Verdict::Fail || v == Verdict::Error || v == Verdict::Timeout || v == Verdict::Unreachable ||
           v == Verdict::Missing;
}

// The steps as the run kept them: each step's last try.
std::vector<const StepResult*> last_tries(const BoardRun& run)
{
    // The pointers lead into run.steps, so they hold only while the run lives and its steps are
    // not changed.
    std::vector<const StepResult*> kept;
    for (const StepResult& s : run.steps) {
        // A try is dropped when the same step name has a higher attempt number. With attempt 1
        // failed and attempt 2 passed, only the second is kept, so a step that recovered is not
        // counted as a failure.
        const bool retried = std::any_of(run.steps.begin(), run.steps.end(), [&s](const StepResult& t) {
            return t.name == s.name && t.attempt > s.attempt;
        });
        if (!retried)
            kept.push_back(&s);
    }
    return kept;
}

QJsonValue number_or_null(std::optional<double> v)
{
    // JSON has no NaN or infinity, so these become null like a missing value.
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue();
}

// Passed and not passed runs per key, with the yield in per cent (null
// where no run counts).
QJsonObject yield_by(const std::map<QString, std::pair<int, int>>& counts)
{
    QJsonArray labels, passed, failed, yield;
    // The map is sorted by key, so days written yyyy-MM-dd come out oldest first, and the "?" of
    // runs without a start time comes after them.
    for (const auto& [key, c] : counts) {
        labels.append(key);
        passed.append(c.first);
        failed.append(c.second);
        const int all = c.first + c.second;
        // Rounded to one decimal: 2 passed of 3 gives 666.67, rounded to 667, so 66.7.
        yield.append(all > 0 ? QJsonValue(std::round(1000.0 * c.first / all) / 10.0) : QJsonValue());
    }
    return {{"labels", labels}, {"passed", passed}, {"failed", failed}, {"yield", yield}};
}

// One measurement's values over the runs, gathered by spread() and drawn up by histogram().
struct Spread {
    std::vector<double> values;
    QString unit;
    std::optional<double> low, high;  // the newest run's limits
};

// A histogram of the values: between 5 and 24 bins of equal width over the
// values and the limits.
QJsonObject histogram(const Spread& s)
{
    QJsonArray labels, counts;
    const int n = int(s.values.size());
    if (n > 0) {
        double lo = *std::min_element(s.values.begin(), s.values.end());
        double hi = *std::max_element(s.values.begin(), s.values.end());
        // The limits widen the range, so that they lie on the axis even when no value comes near
        // them.
        for (const std::optional<double>& limit : {s.low, s.high})
            if (limit && std::isfinite(*limit)) {
                lo = std::min(lo, *limit);
                hi = std::max(hi, *limit);
            }
        // About the square root of the number of values: 100 values give 10 bins, 9 values would
        // give 3 and get 5, and 1000 would give 32 and get 24.
        const int bins = std::clamp(int(std::lround(std::sqrt(double(n)))), 5, 24);
        // When all values are equal and no limit widens the range, the width would be 0 and the
        // divisions below would fail.
        if (hi <= lo)
            hi = lo + 1.0;
        const double width = (hi - lo) / bins;
        // Enough decimals to tell neighbouring bin edges apart: a width of 20 gives 0, 0.5 gives 2
        // and 0.05 gives 3.
        const int decimals = std::clamp(int(std::ceil(-std::log10(width))) + 1, 0, 4);
        std::vector<int> bin_counts(size_t(bins), 0);
        // The largest value can fall exactly on the upper edge, which works out as index `bins`,
        // one past the end; the clamp puts it into the last bin.
        for (double v : s.values)
            ++bin_counts[size_t(std::clamp(int((v - lo) / width), 0, bins - 1))];
        for (int i = 0; i < bins; ++i) {
            labels.append(QStringLiteral("%1 … %2")
                              .arg(lo + i * width, 0, 'f', decimals)
                              .arg(lo + (i + 1) * width, 0, 'f', decimals));
            counts.append(bin_counts[size_t(i)]);
        }
    }
    return {{"labels", labels},
            {"counts", counts},
            {"n", n},
            {"unit", s.unit},
            {"low", number_or_null(s.low)},
            {"high", number_or_null(s.high)}};
}

// Every value of the measurement `name` the runs hold; for runs recorded
// before measurements were, the figure of that name of the step `step`.
Spread spread(const std::vector<BoardRun>& runs, const QString& name, const QString& step, const QString& unit)
{
    Spread s;
    s.unit = unit;
    bool limits_taken = false;
    for (const BoardRun& r : runs) {
        // Every try of a step adds its values here, not just the last one.
        for (const StepResult& st : r.steps) {
            bool measured = false;
            for (const Measurement& m : st.measurements) {
                if (m.name != name || !std::isfinite(m.value))
                    continue;
                measured = true;
                s.values.push_back(m.value);
                if (!m.unit.isEmpty())
                    s.unit = m.unit;
                // The first finite value settles the limits, even when it has none itself, so
                // limits from older runs are not shown in their place.
                if (!limits_taken) {
                    s.low = m.low;
                    s.high = m.high;
                    limits_taken = true;
                }
            }
            // Used only when this step gave no such measurement; a step that holds both would
            // otherwise count its value twice.
            const QJsonValue figure = st.figures.value(name);
            if (!measured && st.name == step && figure.isDouble())
                s.values.push_back(figure.toDouble());
        }
    }
    return s;
}

QString hour_text(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:00"));
}

QJsonObject boards_per_hour(const std::vector<BoardRun>& runs)
{
    std::map<QDateTime, int> hours;
    for (const BoardRun& r : runs) {
        const Verdict v = r.verdict();
        // Interrupted runs do count here, though not in the yields.
        if (v == Verdict::Skipped || v == Verdict::Missing || !r.started.isValid())
            continue;
        const QDateTime t = r.started.toUTC();
        // Cut down to the start of the hour, so runs begun at 14:05 and 14:37 UTC share the key
        // 14:00.
        ++hours[QDateTime(t.date(), QTime(t.time().hour(), 0), Qt::UTC)];
    }
    QJsonArray labels, counts;
    constexpr int MOST = 168;  // a week of hours
    if (!hours.empty()) {
        const QDateTime first = hours.begin()->first, last = hours.rbegin()->first;
        // A difference of 167 hours makes 168 bars, the most allowed; from 168 on, the span is too
        // long to show without gaps.
        if (first.secsTo(last) / 3600 < MOST) {
            // Every hour of the span, the quiet ones too.
            for (QDateTime h = first; h <= last; h = h.addSecs(3600)) {
                labels.append(hour_text(h));
                counts.append(hours.count(h) ? hours[h] : 0);
            }
        } else {
            // The latest hours in which boards were tested.
            auto it = hours.end();
            // Steps back from the end by at most 168 entries. With fewer busy hours than that it
            // starts at the first one, never before it.
            std::advance(it, -std::min<long>(MOST, long(hours.size())));
            for (; it != hours.end(); ++it) {
                labels.append(hour_text(it->first));
                counts.append(it->second);
            }
        }
    }
    return {{"labels", labels}, {"counts", counts}};
}

QString number_text(double v)
{
    return QString::number(v, 'g', 6);
}

// Why a run did not pass: its first failing step's message, and the
// measurements out of their limits.
QString why_text(const StepResult& s)
{
    QStringList parts;
    if (!s.message.isEmpty())
        parts << s.message;
    // Passed measurements are left out. A missing limit shows as a dash, and a value that is not
    // finite as "not measured".
    for (const Measurement& m : s.measurements) {
        if (m.outcome == Verdict::Pass)
            continue;
        // The texts go into one arg() call, which fills the places in a single pass, so a "%2"
        // inside a name is not taken for a place.
        parts << QStringLiteral("%1 %2%3 (limits %4 … %5)")
                     .arg(m.name, std::isfinite(m.value) ? number_text(m.value) : QStringLiteral("not measured"),
                          m.unit.isEmpty() ? QString() : QLatin1Char(' ') + m.unit,
                          m.low ? number_text(*m.low) : QStringLiteral("–"),
                          m.high ? number_text(*m.high) : QStringLiteral("–"));
    }
    return parts.join(QStringLiteral("; "));
}

}  // namespace

QJsonObject report_data(const std::vector<BoardRun>& runs, const ReportScope& scope)
{
    std::map<QString, std::pair<int, int>> per_day, per_plan;
    std::map<QString, int> failed_steps;
    std::set<QString> boards;
    int counted = 0, passed = 0;
    QJsonArray failures;
    for (const BoardRun& r : runs) {  // newest first
        if (!judged(r))
            continue;
        ++counted;
        const bool pass = r.verdict() == Verdict::Pass;
        passed += pass ? 1 : 0;
        // Days are counted in UTC, so a run shortly after local midnight can fall on the day
        // before or after.
        const QString day =
            r.started.isValid() ? r.started.toUTC().toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("?");
        auto& d = per_day[day];
        auto& p = per_plan[r.plan_name.isEmpty() ? QStringLiteral("(no name)") : r.plan_name];
        (pass ? d.first : d.second)++;
        (pass ? p.first : p.second)++;
        // A board tested several times counts once, known by its MAC, else its serial, else its
        // target. Upper case makes one MAC in two spellings the same board. A Missing run counts
        // as not passed but adds no board.
        if (r.verdict() != Verdict::Missing)
            boards.insert(!r.mac.isEmpty() ? r.mac.toUpper() : !r.serial.isEmpty() ? r.serial : r.target);
        if (pass)
            continue;
        // Stays null when the run did not pass but no kept step failed; the table's step and
        // reason are then empty.
        const StepResult* first_failed = nullptr;
        std::set<QString> names;
        for (const StepResult* s : last_tries(r)) {
            if (!failure(s->verdict))
                continue;
            if (!first_failed)
                first_failed = s;
            // The set lets a run count once for a step name, even if that name is kept more than
            // once.
            if (names.insert(s->name).second)
                ++failed_steps[s->name];
        }
        // Only the table stops at its limit; the counts above go on for the older runs.
        if (failures.size() < scope.latest_failures) {
            failures.append(QJsonObject{
                {"started", r.started.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
                {"serial", r.serial},
                {"mac", r.mac},
                {"plan", r.plan_name},
                {"firmware", r.firmware_after.isEmpty() ? r.firmware_before : r.firmware_after},
                {"verdict", verdict_text(r.verdict())},
                {"step", first_failed ? first_failed->name : QString()},
                {"why", first_failed ? why_text(*first_failed) : QString()},
            });
        }
    }

    // Failures by step, most first, with the running share of all of them.
    std::vector<std::pair<QString, int>> pareto(failed_steps.begin(), failed_steps.end());
    // A stable sort keeps steps with equal counts in the name order the map gave them.
    std::stable_sort(pareto.begin(), pareto.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    int total = 0;
    for (const auto& p : pareto)
        total += p.second;
    QJsonArray step_labels, step_counts, cumulative;
    int running = 0;
    // Counts of 6, 3 and 1 give the running shares 60, 90 and 100. The total cannot be 0 here, as
    // each step listed failed at least once.
    for (const auto& p : pareto) {
        running += p.second;
        step_labels.append(p.first);
        step_counts.append(p.second);
        cumulative.append(std::round(1000.0 * running / total) / 10.0);
    }

    // The summary, yields and failures hold judged runs only, while the hours and the two
    // histograms are made from the full list with rules of their own.
    return {
        {"db", scope.db},
        {"version", QStringLiteral(LIDAR_VERSION)},
        {"generated", station_time_text(scope.generated)},
        {"filter", QJsonObject{{"since", station_time_text(scope.since)},
                               {"until", station_time_text(scope.until)},
                               {"plan", scope.plan}}},
        {"summary",
         QJsonObject{{"runs", counted},
                     {"boards", int(boards.size())},
                     {"passed", passed},
                     {"failed", counted - passed},
                     {"yield", counted > 0 ? QJsonValue(std::round(1000.0 * passed / counted) / 10.0) : QJsonValue()}}},
        {"per_day", yield_by(per_day)},
        {"per_plan", yield_by(per_plan)},
        {"pareto", QJsonObject{{"labels", step_labels}, {"counts", step_counts}, {"cumulative", cumulative}}},
        {"per_hour", boards_per_hour(runs)},
        {"speed_error",
         histogram(spread(runs, QStringLiteral("speed_error_hz"), QStringLiteral("motor_test"), QStringLiteral("Hz")))},
        {"frames_per_s",
         histogram(spread(runs, QStringLiteral("frames_per_s"), QStringLiteral("stream"), QStringLiteral("frames/s")))},
        {"failures", failures},
    };
}

QByteArray json_for_script(const QJsonObject& data)
{
    QByteArray json = QJsonDocument(data).toJson(QJsonDocument::Compact);
    // Outside strings JSON has none of these characters, inside them the
    // escapes read the same.
    json.replace('<', "\\u003c").replace('>', "\\u003e").replace('&', "\\u0026");
    return json;
}

QByteArray report_html(const QJsonObject& data)
{
    // A copy, since the text is cut and changed below and the built-in one is const.
    QByteArray library(REPORT_CHARTJS, int(REPORT_CHARTJS_SIZE));
    // The page works offline: no source map is asked for, and nothing in the
    // library can end its <script> element early.
    const int map = library.lastIndexOf("//# sourceMappingURL=");
    if (map >= 0)
        library.truncate(map);
    // In a JavaScript string "<\/script" means the same as "</script", but the HTML parser no
    // longer sees an end tag in it.
    library.replace("</script", "<\\/script").replace("</SCRIPT", "<\\/SCRIPT");
    // Each place is filled once, in the page as written: nothing inserted is
    // looked into again.
    const QByteArray page(REPORT_PAGE, int(REPORT_PAGE_SIZE));
    // Must be listed in the order they stand in the page, because the search only moves forward.
    // If one is not found, filling ends there and the rest of the page is copied as it is.
    const QByteArray places[] = {"/*@CHARTJS@*/", "/*@DATA@*/"};
    const QByteArray fills[] = {library, json_for_script(data)};
    QByteArray html;
    int from = 0;
    for (int i = 0; i < 2; ++i) {
        const int at = page.indexOf(places[i], from);
        if (at < 0)
            break;
        html += page.mid(from, at - from) + fills[i];
        from = at + places[i].size();
    }
    return html + page.mid(from);
}
