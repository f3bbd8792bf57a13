#include "app/communication_log.h"

#include "app/dispatch_codec.h"
#include "app/log_pane_layout.h"
#include "app/ui_helpers.h"
#include "core/clock.h"
#include "core/timings.h"

#include <QDateTime>
#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// A refresh adds the waiting lines in slices of about this much work each.
constexpr qint64 SLICE_NS = 6 * 1000 * 1000;
constexpr int MIN_SLICE_LINES = 16;
constexpr int MAX_SLICE_LINES = 4096;

// Each message is exactly one line: a line break inside it (text from a device
// may carry one) shows as a blank, so it can never pose as a log line of its own.
QString one_line(QString text)
{
    for (QChar& ch : text) {
        if (ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::LineSeparator ||
            ch == QChar::ParagraphSeparator)
            ch = QLatin1Char(' ');
    }
    return text;
}

// The local time of day as HH:MM:SS.mmm, milliseconds cut, not rounded: the
// same text as log_timestamp(), for a fraction of its cost. Asking the C
// library for the local time re-reads the time zone each time (a file system
// call per log line); the zone's offset is therefore looked up once a second
// (a change of offset always falls on a whole second).
QString line_timestamp()
{
    thread_local qint64 offset_second = std::numeric_limits<qint64>::min();
    thread_local qint64 offset_ms = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != offset_second) {
        offset_second = second;
        offset_ms = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000).offsetFromUtc()) * 1000;
    }
    constexpr qint64 DAY_MS = 24LL * 3600 * 1000;
    const qint64 ms = ((now + offset_ms) % DAY_MS + DAY_MS) % DAY_MS;
    const int fields[4] = {int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms % 1000)};
    QChar text[12];
    QChar* p = text;
    for (int i = 0; i < 3; ++i) {
        *p++ = QLatin1Char(char('0' + fields[i] / 10));
        *p++ = QLatin1Char(char('0' + fields[i] % 10));
        *p++ = QLatin1Char(i < 2 ? ':' : '.');
    }
    *p++ = QLatin1Char(char('0' + fields[3] / 100));
    *p++ = QLatin1Char(char('0' + fields[3] / 10 % 10));
    *p++ = QLatin1Char(char('0' + fields[3] % 10));
    return QString(text, 12);
}

}  // namespace

LogLimits& log_limits()
{
    static LogLimits limits;
    return limits;
}

// --- the log -------------------------------------------------------------------

CommunicationLog::CommunicationLog()
    : pane_(make_log_pane(9)),
      pane_limit_(std::max(1, log_limits().pane_lines))
{
    pane_->setObjectName(QStringLiteral("log_text"));
    pane_->setMaximumHeight(200);
    // Every line begins with its time stamp and a Latin marker or name, so it
    // runs left to right anyway; saying so spares the layout a search for each
    // line's direction whenever lines move (when the oldest leave the pane).
    // Log lines are Latin text, digits and a few symbols, which need none of
    // the shaping (ligatures, kerning) a font may offer: without it a line is
    // laid out in about half the time. Scripts that need shaping still get it.
    QFont font = pane_->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    pane_->setFont(font);
    QTextOption option = pane_->document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    pane_->document()->setDefaultTextOption(option);
    // One unwrapped row per line, laid out only when painted (see LogPaneLayout).
    pane_->setLineWrapMode(QTextEdit::NoWrap);
    pane_->document()->setDocumentLayout(new LogPaneLayout(pane_->document()));

    // Rows are laid out when first painted, so the pane learns how wide its
    // lines are (and shows its horizontal scroll bar, taking height from the
    // view) after the newest line was scrolled to: a pane at the bottom stays
    // there.
    QScrollBar* vertical = pane_->verticalScrollBar();
    QObject::connect(vertical, &QScrollBar::rangeChanged, pane_, [this, vertical] {
        if (at_bottom_)
            vertical->setValue(vertical->maximum());
    });
    QObject::connect(vertical, &QScrollBar::valueChanged, pane_,
                     [this, vertical](int value) { at_bottom_ = value >= vertical->maximum(); });

    quiet_per_edit_accessibility_events();

    refresh_timer_ = new QTimer(pane_);
    refresh_timer_->setSingleShot(true);
    QObject::connect(refresh_timer_, &QTimer::timeout, pane_, [this] { refresh_pane(); });
}

CommunicationLog::~CommunicationLog()
{
    delete pane_.data();
}

QTextEdit* CommunicationLog::pane()
{
    flush_pane();
    return pane_;
}

void CommunicationLog::append_line(const QString& color, const QString& text)
{
    const QString line = one_line(text);
    if (!pane_)
        return;

    // Lines wait for the pane together: after a quiet spell until this pass
    // of the event loop is done (everything a handler logs goes in as one
    // edit, shown before the next paint), under a stream until the next
    // refresh, so that the pane takes one edit per refresh however many
    // lines come.
    pending_.append({color, line});
    const int refresh = timings().log_refresh_ms;
    if (refresh <= 0) {
        flush_pane();
        return;
    }
    // A handler that logs faster than the pane takes lines (a flood, or a loop
    // that does not return to the event loop) must not pile them up: of the
    // waiting lines only the newest the pane keeps can end up in it.
    if (pending_.size() > pane_limit_ + pane_limit_ / 10)
        pending_.remove(0, pending_.size() - pane_limit_);
    if (refresh_timer_ && !refresh_timer_->isActive()) {
        const int64_t since = last_flush_ms_ < 0 ? refresh : monotonic_ms() - last_flush_ms_;
        refresh_timer_->start(since >= refresh ? 0 : int(refresh - since));
    }
}

// With accessibility on (a screen reader runs), Qt's text edit reports every
// edit of its document to assistive technology with a copy of the whole text
// inserted: under a stream that is a slice of up to thousands of lines per
// refresh, which the screen reader's bridge then sends on, and as much again
// (in blanks) for the lines that leave at the top. The log pane reports
// instead, once per edit, its newest line; assistive tools read the rest of
// the pane on demand as for any text.
void CommunicationLog::quiet_per_edit_accessibility_events()
{
    for (QObject* child : pane_->children()) {
        if (child->inherits("QWidgetTextControl"))
            QObject::disconnect(pane_->document(), SIGNAL(contentsChange(int, int, int)), child,
                                SLOT(_q_contentsChanged(int, int, int)));
    }
}

void CommunicationLog::announce_newest_line()
{
    if (!QAccessible::isActive() || pane_->document()->isEmpty())
        return;
    const QTextBlock last = pane_->document()->lastBlock();
    QAccessibleTextInsertEvent event(pane_, last.position(), last.text());
    QAccessible::updateAccessibility(&event);
}

void CommunicationLog::flush_pane()
{
    if (refresh_timer_)
        refresh_timer_->stop();
    if (pending_.isEmpty() || !pane_)
        return;
    insert_lines(pending_.constData(), pending_.size());
    pending_.clear();
    last_flush_ms_ = monotonic_ms();
}

// The refresh: the waiting lines go in a slice at a time, each about
// SLICE_NS of work, the next one in the next pass of the event loop, so that
// timers and painting keep their turn while a stream's lines go in.
void CommunicationLog::refresh_pane()
{
    if (pending_.isEmpty() || !pane_)
        return;
    const int n = std::min(pending_.size(), lines_per_slice_);
    trimmed_ = false;
    QElapsedTimer took;
    took.start();
    insert_lines(pending_.constData(), n);
    const qint64 ns = took.nsecsElapsed();
    pending_.remove(0, n);
    last_flush_ms_ = monotonic_ms();
    if (!trimmed_ && n >= MIN_SLICE_LINES) {
        // Lines per slice follow the measured cost of a line (a slice that
        // also made room in the pane says nothing about that).
        const double per_line = double(ns) / n;
        ns_per_line_ = ns_per_line_ > 0 ? 0.75 * ns_per_line_ + 0.25 * per_line : per_line;
        lines_per_slice_ = int(std::clamp(double(SLICE_NS) / ns_per_line_, double(MIN_SLICE_LINES), double(MAX_SLICE_LINES)));
    }
    if (!pending_.isEmpty() && refresh_timer_)
        refresh_timer_->start(0);
}

void CommunicationLog::insert_lines(const Line* lines, int count)
{
    QTextDocument* doc = pane_->document();
    if (count > pane_limit_) {  // more than the pane keeps: only the newest go in
        lines += count - pane_limit_;
        count = pane_limit_;
    }
    const int present = doc->isEmpty() ? 0 : doc->blockCount();
    const int excess = present + count - pane_limit_;
    if (excess > 0)
        remove_oldest(std::min(present, excess));

    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    c.beginEditBlock();
    bool first = doc->isEmpty();
    QTextCharFormat format;
    QString format_color;
    for (int i = 0; i < count; ++i) {
        if (lines[i].color != format_color) {
            format_color = lines[i].color;
            format.setForeground(QColor(format_color));
        }
        if (first) {
            c.setCharFormat(format);
            first = false;
        } else {
            c.insertBlock(QTextBlockFormat(), format);
        }
        c.insertText(lines[i].text, format);
    }
    c.endEditBlock();
    announce_newest_line();
    pane_->moveCursor(QTextCursor::End);
    // The newest line in full, from its time stamp on: lines are not wrapped,
    // and the cursor at the end of a long dump would scroll the pane sideways.
    pane_->verticalScrollBar()->setValue(pane_->verticalScrollBar()->maximum());
    pane_->horizontalScrollBar()->setValue(0);
}

void CommunicationLog::remove_oldest(int count)
{
    QTextDocument* doc = pane_->document();
    if (count <= 0)
        return;
    trimmed_ = true;
    if (count >= doc->blockCount()) {
        doc->clear();
        return;
    }
    // Its own edit: together with the lines added after it the whole pane
    // would count as changed and be laid out anew.
    QTextCursor c(doc);
    c.setPosition(doc->findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

void CommunicationLog::info(const QString& message)
{
    append_line(QStringLiteral("#666666"), QStringLiteral("[%1] [i] %2").arg(line_timestamp(), message));
}

void CommunicationLog::error(const QString& message)
{
    append_line(QStringLiteral("#CC0000"), QStringLiteral("[%1] [X] %2").arg(line_timestamp(), message));
}

void CommunicationLog::packet(const QString& cmd_name, const PacketInfo& info)
{
    append_line(QStringLiteral("#00AA00"), QStringLiteral("[%1] ").arg(line_timestamp()) + packet_line(cmd_name, info));
}

void CommunicationLog::clear()
{
    pending_.clear();
    if (refresh_timer_)
        refresh_timer_->stop();
    if (pane_) {
        pane_->clear();
        quiet_per_edit_accessibility_events();
    }
    info(QStringLiteral("Log cleared"));
}

int CommunicationLog::save(const QString& path, QString* error)
{
    flush_pane();
    QByteArray out;
    int lines = 0;
    if (pane_ && !pane_->document()->isEmpty()) {
        const QTextDocument* doc = pane_->document();
        out.reserve(doc->characterCount() + doc->characterCount() / 8);
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            out += b.text().toUtf8();
            out += '\n';
            ++lines;
        }
    }
    // Written beside the target and renamed over it once complete: a failed
    // save never leaves a cut file in place of a good one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return -1;
    }
    return lines;
}
