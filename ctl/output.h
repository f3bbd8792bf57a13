#pragma once
// What lidarctl prints. Results go to stdout, one per board or row: as text,
// or with --json as one JSON object per line (JSON Lines). Errors go to
// stderr, naming the board they concern. Whenever stderr is a terminal, long
// work shows a live progress line there (stdout may be piped meanwhile). On a
// terminal, PASS, FAIL and WARN are coloured, unless NO_COLOR is set.

#include <QJsonObject>
#include <QString>

class Output {
public:
    explicit Output(bool json);

    bool json() const { return json_; }
    // One result: its JSON object, or `text` (one or more lines) without --json.
    void result(const QJsonObject& object, const QString& text);
    // "lidarctl: {board}: {message}" (without a board: "lidarctl: {message}").
    void error(const QString& board, const QString& message);
    // Replaces the progress line (terminal only); an empty text clears it.
    void progress(const QString& text);
    // One line of the communication log (--log) on stderr, above the
    // progress line rather than at its end.
    void log_line(const QString& text);
    // `text` with its verdict words coloured when stdout is a terminal and
    // NO_COLOR is not set (as it stands otherwise).
    QString paint(const QString& text) const;
    // Whether stdout takes colour: a terminal, NO_COLOR not set, TERM not "dumb".
    bool colour() const { return colour_; }

private:
    void clear_progress();

    bool json_;
    bool progress_shown_ = false;
    bool terminal_;  // stderr is a terminal: progress is shown
    bool colour_;    // stdout is a terminal and NO_COLOR is not set
    QString progress_text_;
};
