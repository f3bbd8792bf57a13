#pragma once
// Writes the station's board runs to the results database on a thread of its
// own, so that a slow write (a busy SQLite file waits up to its busy timeout,
// a server may be far away) never holds up the event loop in which the other
// boards' exchanges and streams are being timed. The runs that finish while
// one is being written go together in the next transaction (each all or
// nothing on its own, ResultsDb::record_all): boards that finish together
// wait for one commit, not for one each.
//
// Every call to the database has a time limit (results_db_timeout_s): a
// server that stops answering in the middle of a statement (a link that went
// silent, a failover) cannot be interrupted from outside the database driver,
// so the writer then gives up on it: the run it was writing and every later
// one are reported as not recorded, at once, and stuck() says that its thread
// is still held (the process must end without waiting for it).

#include "station/results_db.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>

Q_DECLARE_METATYPE(BoardRun)

class QThread;
class QTimer;
class ResultsWriterWorker;

class ResultsWriter : public QObject {
    Q_OBJECT
public:
    ResultsWriter();
    ~ResultsWriter() override;

    // Opens the database on the writer's thread and checks that a run can be
    // written there (rows written and rolled back); false and *error when it
    // cannot be used or does not answer within the time limit.
    bool open(const QString& url, QString* error);
    // Queues one run; `recorded` follows, in the order the runs were queued.
    void record(const BoardRun& run);
    // For benchmarks: one line per run written to `path` as its write ends,
    // "TRANSACTION RUNS QUEUED WRITE COMMIT": the number of the transaction
    // that wrote it and how many runs it wrote, then in milliseconds how long
    // the run waited for it, the whole transaction, and its commit alone.
    // False and *error when the file cannot be made. Before open().
    bool write_timings(const QString& path, QString* error);
    // The database stopped answering and the writer's thread is still held
    // by it.
    bool stuck() const { return stuck_; }

signals:
    // The run with its number once written (`ok`), or why it was not.
    void recorded(const BoardRun& run, bool ok, const QString& error);

private:
    void answered(quint64 number, const BoardRun& run, bool ok, const QString& error);
    void time_up();
    QString no_answer_text() const;

    QThread* thread_;
    // Lives on the thread; the database object is made and used there only.
    ResultsWriterWorker* worker_;
    QTimer* deadline_;
    std::deque<std::pair<quint64, BoardRun>> pending_;
    quint64 next_number_ = 0;
    bool stuck_ = false;
    QString url_;  // as shown: without its password
};
