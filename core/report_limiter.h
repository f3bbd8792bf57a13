#pragma once
// Keeps a flood of one and the same report from drowning a log.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// A stream of bad input repeats the same report thousands of times a
// second. Per text, the first `first_lines` reports of an interval go out as
// they are; the rest are counted and summed up once the interval is over, in
// one line "{text} … and {N} more like it", and from then on once per interval
// for as long as they keep coming. A text that stays away for a whole interval
// starts afresh. At most `max_texts` texts are followed at a time; reports of
// further texts are only counted ("… and {N} more reports of other kinds").
class ReportLimiter {
public:
    explicit ReportLimiter(int first_lines = 5, int64_t interval_ms = 1000, int max_texts = 16);

    // True: report `text` now as it is. False: it was counted for a summary.
    bool admit(const QString& text, int64_t now_ms);
    // The summaries whose interval has ended by `now_ms`, oldest text first.
    QStringList due(int64_t now_ms);
    // Every summary still open, whatever its interval; the limiter starts afresh.
    QStringList flush();

    static QString summary(const QString& text, uint64_t more);
    static QString others_summary(uint64_t more);

private:
    struct Entry {
        QString text;
        int64_t window_start = 0;
        int shown = 0;      // reports let through in this interval
        uint64_t held = 0;  // reports counted in this interval
    };
    int first_lines_;
    int64_t interval_ms_;
    size_t max_texts_;
    std::vector<Entry> entries_;
    Entry others_;  // texts beyond max_texts (text stays empty)
    bool others_open_ = false;
};
