#pragma once
// The window's view of the communication log: a read-only pane of coloured,
// time-stamped lines below the tabs. The log (session/communication_log.h)
// decides which lines it holds and when they come; the pane lays them out,
// keeps its newest line in view and saves what it holds on request.

#include "session/communication_log.h"

#include <QTextEdit>

class LogPane : public QTextEdit, public LogView {
public:
    // Shows `log` from now on; detaches itself when it goes.
    explicit LogPane(CommunicationLog& log, QWidget* parent = nullptr);
    ~LogPane() override;

    // Writes the lines the pane holds (those still waiting for it included)
    // to `path` as plain text, one line each with its time stamp, as shown.
    // The file is replaced only once it was written whole; on failure the
    // reason is in *error and an existing file at `path` is left as it was.
    // Returns the number of lines written, or -1.
    int save(const QString& path, QString* error);

    void replace_lines(int remove_oldest, const LogLine* lines, int count) override;
    void clear_lines() override;

private:
    void remove_oldest(int count);
    void quiet_per_edit_accessibility_events();
    void announce_newest_line();

    CommunicationLog& log_;
    bool at_bottom_ = true;  // the pane shows its newest line
};
