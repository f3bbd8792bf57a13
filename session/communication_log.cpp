#include "session/communication_log.h"

#include "core/clock.h"
#include "core/timings.h"
#include "session/dispatch_codec.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace {

// A refresh hands the waiting lines over in slices of about this much of the
// view's work each.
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

}  // namespace

// Asking the C library for the local time re-reads the time zone each time (a
// file system call per log line): the zone's offset is looked up once a second
// instead (a change of offset always falls on a whole second).
QString log_timestamp()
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

LogLimits& log_limits()
{
    static LogLimits limits;
    return limits;
}

CommunicationLog::CommunicationLog(QObject* parent) : QObject(parent), limit_(std::max(1, log_limits().pane_lines))
{
    qRegisterMetaType<LogLine>("LogLine");
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    connect(refresh_timer_, &QTimer::timeout, this, &CommunicationLog::refresh);
}

CommunicationLog::~CommunicationLog() = default;

void CommunicationLog::set_view(LogView* view)
{
    flush();
    view_ = view;
    shown_ = 0;
}

void CommunicationLog::append(const LogLine& given)
{
    QString text = QLatin1Char('[') + log_timestamp() + QStringLiteral("] ");
    switch (given.level) {
    case Level::Info: text += QStringLiteral("[i] "); break;
    case Level::Warning: text += QStringLiteral("[!] "); break;
    case Level::Error: text += QStringLiteral("[X] "); break;
    case Level::Success: break;
    }
    LogLine line{given.level, one_line(text + given.text)};
    emit line_added(line);
    if (!view_)
        return;

    // Lines wait for the view together: after a quiet spell until this pass
    // of the event loop is done (everything a handler logs goes in as one
    // edit, shown before the next paint), under a stream until the next
    // refresh, so that the view takes one edit per refresh however many
    // lines come.
    pending_.append(std::move(line));
    const int refresh_ms = timings().log_refresh_ms;
    if (refresh_ms <= 0) {
        flush();
        return;
    }
    // A handler that logs faster than the view takes lines (a flood, or a loop
    // that does not return to the event loop) must not pile them up: of the
    // waiting lines only the newest the view keeps can end up in it.
    if (pending_.size() > limit_ + limit_ / 10)
        pending_.remove(0, pending_.size() - limit_);
    if (!refresh_timer_->isActive()) {
        const int64_t since = last_flush_ms_ < 0 ? refresh_ms : monotonic_ms() - last_flush_ms_;
        refresh_timer_->start(since >= refresh_ms ? 0 : int(refresh_ms - since));
    }
}

void CommunicationLog::flush()
{
    refresh_timer_->stop();
    if (pending_.isEmpty() || !view_)
        return;
    hand_over(pending_.constData(), pending_.size());
    pending_.clear();
    last_flush_ms_ = monotonic_ms();
}

// The refresh: the waiting lines go in a slice at a time, each about
// SLICE_NS of work, the next one in the next pass of the event loop, so that
// timers and painting keep their turn while a stream's lines go in.
void CommunicationLog::refresh()
{
    if (pending_.isEmpty() || !view_)
        return;
    const int n = std::min(pending_.size(), lines_per_slice_);
    trimmed_ = false;
    QElapsedTimer took;
    took.start();
    hand_over(pending_.constData(), n);
    const qint64 ns = took.nsecsElapsed();
    pending_.remove(0, n);
    last_flush_ms_ = monotonic_ms();
    if (!trimmed_ && n >= MIN_SLICE_LINES) {
        // Lines per slice follow the measured cost of a line (a slice that
        // also made the view drop old lines says nothing about that).
        const double per_line = double(ns) / n;
        ns_per_line_ = ns_per_line_ > 0 ? 0.75 * ns_per_line_ + 0.25 * per_line : per_line;
        lines_per_slice_ =
            int(std::clamp(double(SLICE_NS) / ns_per_line_, double(MIN_SLICE_LINES), double(MAX_SLICE_LINES)));
    }
    if (!pending_.isEmpty())
        refresh_timer_->start(0);
}

void CommunicationLog::hand_over(const LogLine* lines, int count)
{
    if (count > limit_) {  // more than the view keeps: only the newest go in
        lines += count - limit_;
        count = limit_;
    }
    const int excess = shown_ + count - limit_;
    const int remove = excess > 0 ? std::min(shown_, excess) : 0;
    trimmed_ = remove > 0;
    view_->replace_lines(remove, lines, count);
    shown_ += count - remove;
}

void CommunicationLog::packet(const QString& cmd_name, const PacketInfo& info)
{
    append({Level::Success, packet_line(cmd_name, info)});
}

void CommunicationLog::clear()
{
    pending_.clear();
    refresh_timer_->stop();
    if (view_)
        view_->clear_lines();
    shown_ = 0;
    emit cleared();
    info(QStringLiteral("Log cleared"));
}
