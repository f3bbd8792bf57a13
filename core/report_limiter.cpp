/*
 * Decides for each report whether it goes out as it is or is only counted, and turns the counts
 * into summary lines later. admit() opens a text's window at its first report, due() closes the
 * windows that have run out, and flush() empties everything at once. No clock is read here:
 * admit() and due() must get times from the same clock, and a window ends only when due() is
 * called.
 */
#include "core/report_limiter.h"

// Out-of-range settings are raised to the lowest usable value. Zero first lines is allowed: then
// no report goes out as it is, and each text is only counted.
ReportLimiter::ReportLimiter(int first_lines, int64_t interval_ms, int max_texts)
    : first_lines_(first_lines < 0 ? 0 : first_lines),
      interval_ms_(interval_ms < 1 ? 1 : interval_ms),
      max_texts_(size_t(max_texts < 1 ? 1 : max_texts))
{
}

QString ReportLimiter::summary(const QString& text, uint64_t more)
{
    return text + QStringLiteral(" \u2026 and %1 more like it").arg(more);
}

QString ReportLimiter::others_summary(uint64_t more)
{
    return QStringLiteral("\u2026 and %1 more reports of other kinds").arg(more);
}

bool ReportLimiter::admit(const QString& text, int64_t now_ms)
{
    for (Entry& e : entries_) {
        if (e.text != text)
            continue;
        if (e.shown < first_lines_) {
            ++e.shown;
            return true;
        }
        ++e.held;
        return false;
    }
    // Further texts share one count and one window, which opens at the first of them.
    if (entries_.size() >= max_texts_) {
        if (!others_open_) {
            others_open_ = true;
            others_.window_start = now_ms;
        }
        ++others_.held;
        return false;
    }
    Entry e;
    e.text = text;
    e.window_start = now_ms;
    e.shown = first_lines_ > 0 ? 1 : 0;
    e.held = first_lines_ > 0 ? 0 : 1;
    entries_.push_back(std::move(e));
    return first_lines_ > 0;
}

QStringList ReportLimiter::due(int64_t now_ms)
{
    QStringList out;
    for (size_t i = 0; i < entries_.size();) {
        Entry& e = entries_[i];
        // With 5 lines and 1000 ms, 8 reports from time 0 give 5 lines and, at 1000, "and 3 more".
        if (now_ms - e.window_start < interval_ms_) {
            ++i;
            continue;
        }
        if (e.held == 0) {  // quiet for the rest of the interval: the next one starts afresh
            // The next entry moves into this place, so i stays.
            entries_.erase(entries_.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Still coming: summed up once per interval from now on.
        out << summary(e.text, e.held);
        e.held = 0;
        // The allowance counts as used up, so the next interval's reports are all held until a
        // quiet interval removes the entry.
        e.shown = first_lines_;
        e.window_start = now_ms;
        ++i;
    }
    if (others_open_ && now_ms - others_.window_start >= interval_ms_) {
        if (others_.held > 0)
            out << others_summary(others_.held);
        others_ = Entry();
        others_open_ = false;
    }
    return out;
}

QStringList ReportLimiter::flush()
{
    QStringList out;
    for (const Entry& e : entries_) {
        if (e.held > 0)
            out << summary(e.text, e.held);
    }
    if (others_open_ && others_.held > 0)
        out << others_summary(others_.held);
    entries_.clear();
    others_ = Entry();
    others_open_ = false;
    return out;
}
