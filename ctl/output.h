#pragma once
// What lidarctl prints. Results go to stdout, one per board or row: as text,
// or with --json as one JSON object per line (JSON Lines). Errors go to
// stderr, naming the board they concern. On a terminal, long work shows a
// live progress line on stderr; piped, never.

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

private:
    void clear_progress();

    bool json_;
    bool progress_shown_ = false;
    bool terminal_;
};
