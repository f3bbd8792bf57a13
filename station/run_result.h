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
enum class Verdict { Pass, Fail, Unreachable, Skipped, Missing, Interrupted };

// "pass", "fail", "unreachable", "skipped", "missing", "interrupted"
QString verdict_text(Verdict v);
// The verdict of one of those texts; nothing for any other text.
std::optional<Verdict> verdict_from_text(const QString& text);

struct StepResult {
    QString name;  // the step's kind name ("info", "motor_test", ...) or "connect"
    Verdict verdict = Verdict::Skipped;
    QString message;
    QJsonObject figures;  // measured values, e.g. {"fps": 9.8, "lost": 0}
    QDateTime started, ended;
};

struct BoardRun {
    qint64 id = 0;  // the database's number of the run once recorded or listed; 0 before
    QString target;  // host:port
    QString ip, mac, serial, firmware_before, firmware_after;
    QDateTime started, ended;
    QString station_host, plan_name, plan_hash;
    std::vector<StepResult> steps;

    // Interrupted over missing over unreachable over fail over pass; skipped
    // steps count for nothing. A run none of whose steps ran (no steps, or all
    // skipped) is skipped, never a pass.
    Verdict verdict() const;
};

// Times as ISO 8601 UTC with milliseconds ("2024-05-01T08:30:00.125Z").
QString station_time_text(const QDateTime& t);
QDateTime station_time_from_text(const QString& text);

QJsonObject to_json(const StepResult& step);
QJsonObject to_json(const BoardRun& run);
