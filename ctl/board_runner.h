#pragma once
// The plan on one board: its own session and its own jobs, one per plan step
// (and per try) in the plan's order, so one board's fault (a refusal, a
// silence, a lost link, its time limit) ends that board's run only.

#include "ctl/job.h"
#include "ctl/target.h"
#include "station/plan.h"
#include "station/run_result.h"

#include <QObject>
#include <QString>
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
    bool show_log = false;           // each board's communication log on stderr, prefixed with the board
    QString operator_name, fixture;  // recorded with each run; may be empty
};

// A board to test: where it is, and what discovery already said of it.
struct StationBoard {
    BoardAddress address;
    QString mac;
    QString serial;
    QString firmware;
    int slot = 0;  // its slot on the line (1-based), 0 when the line names none
};

// The plan on one board: connect, then each step's job in turn, a step the
// plan lets try again once per try. Finishes exactly once; its run holds every
// try of every step of the plan (those not reached are skipped) and, when the
// connection failed, a "connect" step first.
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
    // What the board is doing now ("connecting", "motor_test", "stream: 40 frames", ...).
    void progress(const QString& text);
    void finished();

private:
    // The board's MAC and serial, when neither discovery nor a step of the
    // plan will tell them: a run without them could not be found again.
    void read_identity();
    void next_step();
    // Starts a try of the step at index_ (attempt_ says which).
    void start_try();
    BoardJob* make_job(const PlanStep& step);
    void step_done(const JobOutcome& outcome);
    void note_identity(StepKind kind, const JobOutcome& outcome);
    void time_up();
    // The current step (when one runs) ends with `verdict` and `why`, the rest
    // are skipped, and the run finishes.
    void give_up(Verdict verdict, const QString& why);
    // Every step not reached yet is recorded as skipped, with `why`.
    void skip_remaining(const QString& why);
    void finish();

    const Plan& plan_;
    StationSettings settings_;
    StationBoard board_;
    ScanListener* listener_;
    DeviceSession* session_;
    QTimer* deadline_;
    QTimer* retry_;  // the pause before a step's next try
    LinkIntegrity* integrity_;
    FirstReplyWatch* first_reply_;
    BoardRun run_;
    BoardJob* job_ = nullptr;
    BoardJob* identity_job_ = nullptr;
    bool mac_asked_ = false;
    bool serial_asked_ = false;
    size_t index_ = 0;
    int attempt_ = 1;  // the try of the step at index_
    bool connected_ = false;
    bool done_ = false;
    bool interrupting_ = false;
};
