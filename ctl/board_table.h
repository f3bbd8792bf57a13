#pragma once
// The station's live view on a terminal: one line per board, in slot order,
// redrawn in place as docker compose shows its services — the slot or
// address, the serial once read, the step under way, the time it has run,
// then its verdict. Used only when stdout is a terminal and not --json.

#include "station/run_result.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

class BoardTable : public QObject {
    Q_OBJECT
public:
    // Draws on `out` (a terminal), colouring verdicts when `colour`.
    BoardTable(std::FILE* out, bool colour, QObject* parent = nullptr);

    // A board waiting its turn; rows keep slot order, boards without a slot
    // after those with one, in the order added.
    void add_board(const QString& target, int slot);
    // A board that is done before it began (missing from the line).
    void add_run(const BoardRun& run);
    // Starts drawing, and redraws a few times a second for the elapsed times.
    void start();
    void activity(const BoardRun& run, const QString& text);
    void finished(const BoardRun& run, bool recorded);
    // Writes `write`'s lines (a message on stderr, say) above the table, which is
    // drawn again below them.
    void above(const std::function<void()>& write);
    // The last drawing: every row as it ended; nothing is redrawn after.
    void stop();

    // One row as drawn (without colour): exposed for its layout.
    QString row_text(size_t i) const;
    size_t rows() const { return rows_.size(); }

private:
    struct Row {
        QString target;
        int slot = 0;
        QString serial;
        QString activity;  // the step under way, or where it ended
        QElapsedTimer since;
        double seconds = 0;  // once ended
        std::optional<Verdict> verdict;
        bool started = false;
        bool recorded = true;
    };
    Row* row(const QString& target);
    void insert(Row r);
    // Redraws every row; a table taller than the screen only when `last`.
    void draw(bool last = false);
    void erase();

    std::FILE* out_;
    bool colour_;
    QTimer* timer_;
    std::vector<Row> rows_;
    int drawn_ = 0;  // lines on screen now
    bool live_ = false;
};
