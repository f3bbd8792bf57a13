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
    void finish();

    const Plan& plan_;
    StationSettings settings_;
    StationBoard board_;
    ScanListener* listener_;
    DeviceSession* session_;
    QTimer* deadline_;
    LinkIntegrity* integrity_;
    BoardRun run_;
    BoardJob* job_ = nullptr;
    BoardJob* identity_job_ = nullptr;
    bool mac_asked_ = false;
    bool serial_asked_ = false;
    size_t index_ = 0;
    bool done_ = false;
};

// Boards N at a time: as one finishes, the next waiting one starts.
class Station : public QObject {
    Q_OBJECT
public:
    Station(const Plan& plan, const StationSettings& settings, ScanListener* listener, int parallel,
            QObject* parent = nullptr);
    void add_board(const StationBoard& board) { waiting_.push_back(board); }
    void start();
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
