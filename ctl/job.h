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
};

class BoardJob : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;

signals:
    // A short text for the live progress line.
    void progress(const QString& text);
    void finished(const JobOutcome& outcome);
};
