#pragma once
// Writes the station's board runs to the results database on a thread of its
// own, so that a slow write (a busy SQLite file waits up to its busy timeout,
// a server may be far away) never holds up the event loop in which the other
// boards' exchanges and streams are being timed.

#include "station/results_db.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>
#include <memory>

Q_DECLARE_METATYPE(BoardRun)

class ResultsWriterWorker;

class ResultsWriter : public QObject {
    Q_OBJECT
public:
    ResultsWriter();
    ~ResultsWriter() override;

    // Opens the database on the writer's thread and waits for the outcome;
    // false and *error when it cannot be used.
    bool open(const QString& url, QString* error);
    // Queues one run; `recorded` follows, in the order the runs were queued.
    void record(const BoardRun& run);

signals:
    // The run with its number once written (`ok`), or why it was not.
    void recorded(const BoardRun& run, bool ok, const QString& error);

private:
    QThread thread_;
    // Lives on the thread; the database object is made and used there only.
    ResultsWriterWorker* worker_;
};
