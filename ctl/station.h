#pragma once
// The station's engine: a plan run on many boards, N at a time, all in one
// event loop, each board by a BoardRunner of its own.

#include "ctl/board_runner.h"

#include <QObject>
#include <QString>
#include <deque>

// The runs of the boards a line expected and did not find: one run per
// missing slot, with one step "discover" whose verdict is missing. `found`
// holds the hosts that were found; `expected` is the line's size and
// `slot_addresses` (may be empty) each slot's address.
std::vector<BoardRun> missing_board_runs(const Plan& plan, const StationSettings& settings, int expected,
                                         const std::vector<QString>& slot_addresses, const QStringList& found,
                                         int port);

// Boards N at a time: as one finishes, the next waiting one starts.
class Station : public QObject {
    Q_OBJECT
public:
    Station(const Plan& plan, const StationSettings& settings, ScanListener* listener, int parallel,
            QObject* parent = nullptr);
    void add_board(const StationBoard& board) { waiting_.push_back(board); }
    void start();
    // Boards not started yet are left alone; the running ones undo what
    // they started and finish as interrupted.
    void interrupt();
    int total() const { return total_; }

signals:
    // A running board's record so far (target, serial once read, start) and
    // what it is doing now: "connecting", "motor_test", "stream: …".
    void board_activity(const BoardRun& run, const QString& activity);
    void board_finished(const BoardRun& run);
    // One line over the whole line: boards done, running, the latest activity.
    void progress(const QString& text);
    void all_finished();

private:
    void start_next();
    void report_progress();

    const Plan& plan_;
    StationSettings settings_;
    ScanListener* listener_;
    int parallel_;
    std::deque<StationBoard> waiting_;
    int running_ = 0;
    int done_ = 0;
    int total_ = 0;
    QString last_progress_;
};
