#pragma once
// The communication log as a model: one time-stamped line per message, kept
// to a limit, handed to whatever shows it (the window's log pane) in slices.
//
// Under a fast stream lines arrive faster than a text pane can take them one
// by one (each append re-lays out, scrolls and repaints the pane): lines are
// gathered and go to the view as one edit, after a quiet spell when the
// current pass of the event loop is done, under a stream once per refresh, a
// slice of about 6 ms of the view's work at a time. With no view (a program
// without a window) lines go only to `line_added`.

#include "core/log_line.h"
#include "link/command_frame.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>
#include <cstdint>

class QTimer;

// Sizes of the log. Process-wide like timings(); tests lower them before they
// create a session. The defaults never change for a test's convenience.
struct LogLimits {
    int pane_lines = 100000;  // newest lines the view keeps
};
LogLimits& log_limits();

// What shows the log. It holds the lines it was given, oldest first.
class LogView {
public:
    virtual ~LogView() = default;
    // Removes the `remove_oldest` oldest lines it holds, then adds `count`
    // lines at the end, as one edit.
    virtual void replace_lines(int remove_oldest, const LogLine* lines, int count) = 0;
    virtual void clear_lines() = 0;
};

class CommunicationLog : public QObject {
    Q_OBJECT
public:
    explicit CommunicationLog(QObject* parent = nullptr);
    ~CommunicationLog() override;

    // The view the lines go to (none: they go only to `line_added`). The
    // view must outlive the log or be detached with nullptr first.
    void set_view(LogView* view);

    // Logs one line as "[{time}] {marker} {text}", the marker after the
    // line's level: "[i]" info, "[!]" warning, "[X]" error; a success line
    // (a received packet) has none. Its level goes with it to the view.
    void append(const LogLine& line);
    void append(const QVector<LogLine>& lines)
    {
        for (const LogLine& line : lines)
            append(line);
    }
    void info(const QString& message) { append({Level::Info, message}); }
    void warning(const QString& message) { append({Level::Warning, message}); }
    void error(const QString& message) { append({Level::Error, message}); }
    // The line of a received packet: "← {cmd_name} (seq=…, len=…)".
    void packet(const QString& cmd_name, const PacketInfo& info);
    // Empties the view and says so.
    void clear();

    // Hands every waiting line to the view now.
    void flush();

    // More lines wait for the view than a few of its refreshes take: whoever
    // feeds the log at a rate of its own (the command link) holds back.
    bool view_behind() const { return view_ && pending_.size() > 2 * lines_per_slice_; }
    // Lines the view holds now (at most the limit).
    int shown_lines() const { return shown_; }

signals:
    // Every line as it is logged, before it reaches the view.
    void line_added(const LogLine& line);
    // The log was emptied ("Clear Log"); its "Log cleared" line follows.
    void cleared();

private:
    void refresh();
    void hand_over(const LogLine* lines, int count);

    LogView* view_ = nullptr;
    const int limit_;
    int shown_ = 0;

    // Lines waiting for the next refresh of the view, oldest first.
    QVector<LogLine> pending_;
    QTimer* refresh_timer_ = nullptr;
    int64_t last_flush_ms_ = -1;  // when waiting lines last went in
    int lines_per_slice_ = 256;   // lines a refresh hands over per pass of the event loop
    double ns_per_line_ = 0;      // what a line has cost the view lately
    bool trimmed_ = false;        // the last hand-over made the view drop old lines
};

// The local time of day as HH:MM:SS.mmm, milliseconds cut, not rounded.
QString log_timestamp();
