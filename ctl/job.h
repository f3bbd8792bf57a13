#pragma once
// One piece of lidarctl's work on one board, over that board's session: read
// the versions, run the motor test, watch the stream... A job is started
// once and finishes exactly once; the same jobs serve the single-board
// subcommands and every step of the station.

#include "ctl/exit_codes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

struct JobOutcome {
    ExitCode code = ExitCode::Passed;
    QJsonObject data;  // what the job found: fields and figures
    QString error;     // why, when the code is not Passed

    static JobOutcome failed(ExitCode code, const QString& error, const QJsonObject& data = QJsonObject())
    {
        return {code, data, error};
    }
    // A job stopped by a signal; `undone` says what it put back on the board
    // (also in the data as "undone").
    static JobOutcome interrupted(const QString& undone, QJsonObject data = QJsonObject())
    {
        data.insert(QStringLiteral("undone"), undone);
        return {ExitCode::Interrupted, data, QStringLiteral("interrupted: ") + undone};
    }
};

class BoardJob : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;
    // The program was asked to stop: the job undoes on the board what it
    // started, within its reply time limit, and finishes with
    // JobOutcome::interrupted. A job that changes nothing on the board
    // finishes at once; whatever it still waited for is ignored.
    virtual void interrupt() { emit finished(JobOutcome::interrupted(QStringLiteral("nothing to undo"))); }

signals:
    // A short text for the live progress line.
    void progress(const QString& text);
    void finished(const JobOutcome& outcome);
};
