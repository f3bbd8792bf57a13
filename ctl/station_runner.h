#pragma once
// The station's engine: a plan run on many boards, N at a time, all in one
// event loop. Each board has its own session and its own jobs, one per plan
// step in the plan's order, so one board's fault (a refusal, a silence, a
// lost link, its time limit) ends that board's run only.

#include "ctl/job.h"
#include "ctl/target.h"
#include "station/plan.h"
#include "station/run_result.h"

#include <QObject>
#include <QString>
#include <deque>
#include <optional>

class DeviceSession;
class LinkIntegrity;
class FirstReplyWatch;
class QTimer;
class ScanListener;

struct StationSettings {
    double reply_timeout_s = 2.0;
    double board_time_limit_s = 120.0;
    QString station_host;
    bool show_log = false;  // each board's communication log on stderr, prefixed with the board
};

// A board to test: where it is, and what discovery already said of it.
struct StationBoard {
    BoardAddress address;
    QString mac;
    QString serial;
    QString firmware;
};

// The runs of the boards a line expected and did not find: one run per
// missing slot, with one step "discover" whose verdict is missing. `found`
// holds the hosts that were found; `expected` is the line's size and
// `slot_addresses` (may be empty) each slot's address.
std::vector<BoardRun> missing_board_runs(const Plan& plan, const StationSettings& settings, int expected,
                                         const std::vector<QString>& slot_addresses, const QStringList& found,
                                         int port);

// Judges one step's job outcome against the plan's expectations. Public for
// the reports and for reading: the station's whole rule book is here.
StepResult judge_step(const PlanStep& step, const JobOutcome& outcome);

// The plan on one board: connect, then each step's job in turn. Finishes
// exactly once; its run holds every step of the plan (those not reached are
// skipped) and, when the connection failed, a "connect" step first.
class BoardRunner : public QObject {
    Q_OBJECT
public:
    // `listener` serves the stream step (it may be null when the plan has none).
    BoardRunner(const Plan& plan, const StationSettings& settings, const StationBoard& board, ScanListener* listener,
                QObject* parent = nullptr);
    ~BoardRunner() override;
    void start();
    // The station was asked to stop: the step under way undoes what it
    // started on the board and is recorded as interrupted, the rest skipped.
    void interrupt();
    const BoardRun& run() const { return run_; }

signals:
    void progress(const QString& text);
    void finished();

private:
    // The board's MAC and serial, when neither discovery nor a step of the
    // plan will tell them: a run without them could not be found again.
    void read_identity();
    void next_step();
    BoardJob* make_job(const PlanStep& step);
    void step_done(const JobOutcome& outcome);
    void note_identity(StepKind kind, const JobOutcome& outcome);
    void time_up();
    // The current step (when one runs) ends as unreachable with `why`, the rest
    // are skipped, and the run finishes.
    void give_up(const QString& why);
    // Every step not reached yet is recorded as skipped, with `why`.
    void skip_remaining(const QString& why);
    void finish();

    const Plan& plan_;
    StationSettings settings_;
    StationBoard board_;
    ScanListener* listener_;
    DeviceSession* session_;
    QTimer* deadline_;
    LinkIntegrity* integrity_;
    FirstReplyWatch* first_reply_;
    BoardRun run_;
    BoardJob* job_ = nullptr;
    BoardJob* identity_job_ = nullptr;
    bool mac_asked_ = false;
    bool serial_asked_ = false;
    size_t index_ = 0;
    bool done_ = false;
    bool interrupting_ = false;
};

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
    void board_finished(const BoardRun& run);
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
