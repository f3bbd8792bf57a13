#pragma once
// The communication log: one time-stamped, coloured line per message, in a
// read-only pane that the window places below the tabs, and the same lines in
// a session log file.
//
// Under a fast stream lines arrive faster than a text pane can take them one
// by one (each append re-lays out, scrolls and repaints the pane): lines are
// gathered and go in as one edit, after a quiet spell when the current pass
// of the event loop is done, under a stream once per refresh. Reading the
// pane through pane() first adds what is waiting. The pane keeps the newest lines up to a limit; every line, also
// those that left the pane, is written by a thread of its own to a plain-text
// file under the user's state directory ($XDG_STATE_HOME/lidar-test-tool/,
// else ~/.local/state/lidar-test-tool/), rotated by size. The file is a
// record only: nothing ever reads it back.

#include "link/command_frame.h"

#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class QTextEdit;
class QTimer;

// Sizes of the log. Process-wide like timings(); tests lower them before they
// create a session. The defaults never change for a test's convenience.
struct LogLimits {
    int pane_lines = 100000;                   // newest lines the pane keeps
    int64_t file_bytes = 100LL * 1024 * 1024;  // a session log file is closed and a new one begun at this size
    int files_kept = 10;                       // newest session log files kept in the directory
};
LogLimits& log_limits();

// Where session log files go: $XDG_STATE_HOME/lidar-test-tool when that
// variable holds an absolute path, else ~/.local/state/lidar-test-tool.
QString session_log_directory();

// Appends lines to session log files from a thread of its own. Files are
// named session-{yyyyMMdd-HHmmss-zzz}-{pid}-{part}.log; a line never spans two
// files; at each new file the oldest files beyond `files_kept` are removed.
class SessionLogFile {
public:
    SessionLogFile(const QString& directory, int64_t max_bytes, int files_kept);
    ~SessionLogFile();  // writes what is queued, then closes
    SessionLogFile(const SessionLogFile&) = delete;
    SessionLogFile& operator=(const SessionLogFile&) = delete;

    // Queues one line (without its line break). Cheap; never blocks on the disk.
    void write(const QString& line);
    // Returns once every line queued so far is written (or could not be).
    void flush();
    QString directory() const { return directory_; }
    // Why the file could not be written; empty while all is well.
    QString error() const;
    // Set (once) when writing failed; from then on lines are dropped.
    std::atomic<bool> failed_flag{false};

private:
    void run();
    bool open_next_file();
    void prune_old_files();
    void fail(const QString& what);

    const QString directory_;
    const int64_t max_bytes_;
    const int files_kept_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable written_;
    QVector<QString> queue_;
    uint64_t queued_ = 0;   // lines handed in so far
    uint64_t handled_ = 0;  // lines written (or given up on) so far
    bool stopping_ = false;
    QString error_;
    std::thread thread_;

    // Writer thread only.
    int fd_ = -1;
    int64_t size_ = 0;
    int part_ = 0;
    QString base_name_;
    QString current_path_;
    bool failed_ = false;
};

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
    // Empties the pane and says so; the session log file keeps every line.
    void clear();

    // More lines wait for the pane than a few of its refreshes take: whoever
    // feeds the log at a rate of its own (the command link) holds back.
    bool pane_behind() const { return pane_ && pending_.size() > 2 * lines_per_slice_; }

    // Adds the gathered lines to the pane now.
    void flush_pane();
    // Waits until the session log file holds every line so far (tests, quit).
    void flush_file();
    QString file_directory() const;

private:
    struct Line {
        QString color;
        QString text;
    };
    void append_line(const QString& color, const QString& text);
    void refresh_pane();
    void insert_lines(const Line* lines, int count);
    void remove_oldest(int count);

    // The window takes the pane into its layout; whoever goes first deletes it.
    QPointer<QTextEdit> pane_;
    std::unique_ptr<SessionLogFile> file_;
    bool file_error_reported_ = false;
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
