#pragma once
// The communication log: one time-stamped, coloured line per message, in a
// read-only pane that the window places below the tabs.
//
// Under a fast stream lines arrive faster than a text pane can take them one
// by one (each append re-lays out, scrolls and repaints the pane): lines are
// gathered and go in as one edit, after a quiet spell when the current pass
// of the event loop is done, under a stream once per refresh. Reading the
// pane through pane() first adds what is waiting. The pane keeps the newest
// lines up to a limit; the tool writes no file of its own, only what the user
// saves on purpose (`save`).

#include "link/command_frame.h"

#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QVector>
#include <cstdint>

class QTextEdit;
class QTimer;

// Sizes of the log. Process-wide like timings(); tests lower them before they
// create a session. The defaults never change for a test's convenience.
struct LogLimits {
    int pane_lines = 100000;  // newest lines the pane keeps
};
LogLimits& log_limits();

class CommunicationLog {
public:
    CommunicationLog();
    ~CommunicationLog();
    CommunicationLog(const CommunicationLog&) = delete;
    CommunicationLog& operator=(const CommunicationLog&) = delete;

    // The pane, with every line written so far in it.
    QTextEdit* pane();

    void info(const QString& message);
    void error(const QString& message);
    // The line of a received packet: "← {cmd_name} (seq=…, len=…)".
    void packet(const QString& cmd_name, const PacketInfo& info);
    // Empties the pane and says so.
    void clear();
    // Writes the lines the pane holds (those still waiting for it included)
    // to `path` as plain text, one line each with its time stamp, as shown.
    // The file is replaced only once it was written whole; on failure the
    // reason is in *error and an existing file at `path` is left as it was.
    // Returns the number of lines written, or -1.
    int save(const QString& path, QString* error);

    // More lines wait for the pane than a few of its refreshes take: whoever
    // feeds the log at a rate of its own (the command link) holds back.
    bool pane_behind() const { return pane_ && pending_.size() > 2 * lines_per_slice_; }

    // Adds the gathered lines to the pane now.
    void flush_pane();

private:
    struct Line {
        QString color;
        QString text;
    };
    void append_line(const QString& color, const QString& text);
    void refresh_pane();
    void insert_lines(const Line* lines, int count);
    void remove_oldest(int count);
    void quiet_per_edit_accessibility_events();
    void announce_newest_line();

    // The window takes the pane into its layout; whoever goes first deletes it.
    QPointer<QTextEdit> pane_;
    const int pane_limit_;

    // Lines waiting for the next refresh of the pane, oldest first.
    QVector<Line> pending_;
    QPointer<QTimer> refresh_timer_;  // owned by the pane, goes with it
    int64_t last_flush_ms_ = -1;      // when waiting lines last went in
    int lines_per_slice_ = 256;       // lines a refresh adds per pass of the event loop
    double ns_per_line_ = 0;          // what adding a line has cost lately
    bool trimmed_ = false;            // the last insert made room in the pane
    bool at_bottom_ = true;           // the pane shows its newest line
};
