#pragma once
// The result of running a plan on one board: what the station records in the
// results database and reports as JUnit.

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// Missing: a board the line expected never answered discovery. Interrupted:
// the station was stopped (Ctrl-C, SIGTERM, SIGHUP) while the step ran.
// Unreachable: the board could not be connected. Error: the board stopped
// answering mid-step. Timeout: the board's time limit ran out.
enum class Verdict {
    Pass,
    Fail,
    Unreachable,
    Skipped,
    Missing,
    Interrupted,
    Error,
    Timeout
};

// "pass", "fail", "unreachable", "skipped", "missing", "interrupted", "error", "timeout"
QString verdict_text(Verdict v);
// The verdict of one of those texts; nothing for any other text.
std::optional<Verdict> verdict_from_text(const QString& text);

// One figure a step measured, with the limits the plan set for it. A figure
// with neither limit is recorded for information and passes.
struct Measurement {
    QString name;  // "speed_error_hz", "frames_per_s", "lost_frames", ...
    double value = 0;
    QString unit;                     // "Hz", "frames/s", "frames", "points", "ms"
    std::optional<double> low, high;  // inclusive limits; none = not limited on that side
    Verdict outcome = Verdict::Pass;  // Pass or Fail
};

struct StepResult {
    QString name;  // the step's kind name ("info", "motor_test", ...) or "connect"
    Verdict verdict = Verdict::Skipped;
    QString message;
    QJsonObject figures;  // measured values, e.g. {"fps": 9.8, "lost": 0}
    std::vector<Measurement> measurements;
    int attempt = 1;  // 1 for the first try; a retried step is recorded once per try
    QDateTime started, ended;
};

struct BoardRun {
    qint64 id = 0;   // the database's number of the run once recorded or listed; 0 before
    QString target;  // host:port
    QString ip, mac, serial, firmware_before, firmware_after;
    QDateTime started, ended;
    QString station_host, plan_name, plan_hash;
    QString operator_name, fixture;  // who ran the line and on which fixture; may be empty
    int slot = 0;                    // the board's slot on the line (1-based); 0 when the line has no slots
    std::vector<StepResult> steps;

    // Interrupted over missing over unreachable over error over timeout over
    // fail over pass; skipped steps count for nothing, and so does a try of a
    // step that was tried again. A run none of whose steps ran (no steps, or
    // all skipped) is skipped, never a pass.
    Verdict verdict() const;
};

// Times as ISO 8601 UTC with milliseconds ("2024-05-01T08:30:00.125Z").
QString station_time_text(const QDateTime& t);
QDateTime station_time_from_text(const QString& text);

QJsonObject to_json(const Measurement& m);
QJsonObject to_json(const StepResult& step);
QJsonObject to_json(const BoardRun& run);
