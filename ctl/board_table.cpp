/*
 * Keeps one row per board in slot order and repaints the rows in place with terminal escape
 * sequences. Calls about a board find its row by target while it has no verdict. Activity only
 * changes the stored row, which the timer's next tick shows, whereas a verdict is drawn at once.
 * The erasing and drawing methods share drawn_, which must match the lines on screen, or the next
 * erase clears the wrong ones.
 */
#include "ctl/board_table.h"

#include "ctl/station_report.h"

#include <QTimer>
#include <algorithm>
#include <climits>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The terminal's size; 80 × 24 when it does not say.
std::pair<int, int> terminal_size(std::FILE* out)
{
    // The call fails when out is no terminal, and a terminal may report 0 columns or rows; both
    // cases fall through to the default.
    winsize w{};
    if (ioctl(fileno(out), TIOCGWINSZ, &w) == 0 && w.ws_col > 0 && w.ws_row > 0)
        return {w.ws_col, w.ws_row};
    return {80, 24};
}

}  // namespace

BoardTable::BoardTable(std::FILE* out, bool colour, QObject* parent)
    : QObject(parent),
      out_(out),
      colour_(colour),
      timer_(new QTimer(this))
{
    timer_->setInterval(250);
    connect(timer_, &QTimer::timeout, this, [this] { draw(); });
}

void BoardTable::insert(Row r)
{
    // After every row of a lower slot; a board without a slot goes last.
    const int key = r.slot > 0 ? r.slot : INT_MAX;
    // upper_bound places a row after those with an equal key, so boards sharing a slot keep the
    // order they were added: a new slot 2 among 1, 2, 3 lands just before 3. It needs rows_ sorted
    // by this key, which holds because rows enter only here.
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), key,
                                     [](int k, const Row& x) { return k < (x.slot > 0 ? x.slot : INT_MAX); });
    rows_.insert(at, std::move(r));
}

void BoardTable::add_board(const QString& target, int slot)
{
    Row r;
    r.target = target;
    r.slot = slot;
    r.activity = QStringLiteral("waiting");
    insert(std::move(r));
}

void BoardTable::add_run(const BoardRun& run)
{
    Row r;
    r.target = run.target;
    r.slot = run.slot;
    r.serial = run.serial;
    r.verdict = run.verdict();
    r.activity = run.steps.empty() ? QString() : run.steps.back().name;
    insert(std::move(r));
}

BoardTable::Row* BoardTable::row(const QString& target)
{
    // A row with a verdict is closed: later news for the same target goes to its next open row, or
    // nowhere.
    for (Row& r : rows_)
        if (r.target == target && !r.verdict)
            return &r;
    return nullptr;
}

void BoardTable::start()
{
    live_ = true;
    draw();
    timer_->start();
}

void BoardTable::activity(const BoardRun& run, const QString& text)
{
    Row* r = row(run.target);
    if (!r)
        return;
    // The clock starts at the first activity, so time spent waiting for a turn is not counted.
    if (!r->started) {
        r->started = true;
        r->since.start();
    }
    if (!run.serial.isEmpty())
        r->serial = run.serial;
    // "stream: 40 frames" → "stream": the step is what the row says.
    r->activity = text.section(QLatin1Char(':'), 0, 0);
}

void BoardTable::finished(const BoardRun& run, bool recorded)
{
    Row* r = row(run.target);
    if (!r)
        return;
    r->serial = run.serial;
    r->verdict = run.verdict();
    r->recorded = recorded;
    // The run's own timestamps replace the row's clock; unless both are valid the time shows as 0.
    r->seconds = run.started.isValid() && run.ended.isValid() ? run.started.msecsTo(run.ended) / 1000.0 : 0;
    // Where it ended: the first step that did not pass; "done" when all did.
    r->activity = QStringLiteral("done");
    for (const StepResult& s : run.steps) {
        if (s.verdict != Verdict::Pass && s.verdict != Verdict::Skipped) {
            r->activity = s.name;
            break;
        }
    }
    if (live_)
        draw();
}

QString BoardTable::row_text(size_t i) const
{
    int label_width = 0;
    for (const Row& r : rows_)
        label_width = std::max(label_width, int(board_label(r.target, r.slot).size()));
    const Row& r = rows_[i];
    const QString label = board_label(r.target, r.slot);
    const double seconds = r.verdict ? r.seconds : r.started ? r.since.elapsed() / 1000.0 : 0;
    QString state = r.verdict   ? verdict_text(*r.verdict).toUpper()
                    : r.started ? QStringLiteral("running")
                                : QStringLiteral("waiting");
    if (!r.recorded)
        state += QStringLiteral(" NOT RECORDED");
    // This form of arg() fills all markers in one pass, so a "%1" inside a serial is not taken for
    // a marker.
    return QStringLiteral("%1  %2  %3 %4  %5")
        .arg(label.leftJustified(label_width), (r.serial.isEmpty() ? QStringLiteral("-") : r.serial).leftJustified(13),
             (r.activity.isEmpty() ? QStringLiteral("-") : r.activity).leftJustified(12),
             QStringLiteral("%1 s").arg(seconds, 0, 'f', 1).rightJustified(7), state);
}

void BoardTable::erase()
{
    // Many terminals take a cursor-up count of 0 as 1, which would clear a line above the table.
    if (drawn_ == 0)
        return;
    // Up to the table's first line, and everything below it cleared.
    std::fprintf(out_, "\033[%dA\r\033[J", drawn_);
    drawn_ = 0;
}

void BoardTable::draw(bool last)
{
    // Each row ends in a newline, so the cursor needs a line of its own: 24 lines allow 23 rows to
    // be redrawn.
    const auto [columns, lines] = terminal_size(out_);
    // A table taller than the screen could not be drawn over; it is drawn
    // once, when it is done.
    if (int(rows_.size()) >= lines && !last)
        return;
    erase();
    QByteArray text;
    for (size_t i = 0; i < rows_.size(); ++i) {
        QString row = row_text(i);
        // A row that wrapped would throw the redraw off by a line.
        if (row.size() >= columns)
            row = row.left(columns - 1);
        // Colour goes in after the cut, since its escape bytes take no columns and must not be
        // split. The last match is used because the word may also occur in an earlier column.
        if (colour_ && rows_[i].verdict) {
            const QString word = verdict_text(*rows_[i].verdict).toUpper();
            const int at = row.lastIndexOf(word);
            if (at >= 0)
                row = row.left(at) + QStringLiteral("\033[%1m").arg(verdict_colour(*rows_[i].verdict)) + word +
                      QStringLiteral("\033[0m") + row.mid(at + word.size());
        }
        text += row.toUtf8() + '\n';
    }
    std::fwrite(text.constData(), 1, size_t(text.size()), out_);
    std::fflush(out_);
    drawn_ = int(rows_.size());
}

void BoardTable::above(const std::function<void()>& write)
{
    if (!live_) {
        write();
        return;
    }
    // Flushed before write() runs, as that may use another stream such as stderr. erase() has also
    // zeroed drawn_, so the draw() that follows leaves the new lines alone.
    erase();
    std::fflush(out_);
    write();
    draw();
}

void BoardTable::stop()
{
    if (!live_)
        return;
    timer_->stop();
    draw(true);
    live_ = false;
    drawn_ = 0;  // what is drawn stays as it is
}
