#include "ctl/results_writer.h"

class ResultsWriterWorker : public QObject {
    Q_OBJECT
public:
    std::unique_ptr<ResultsDb> db;

    bool open(const QString& url, QString* error)
    {
        db = ResultsDb::open(url, error);
        return bool(db);
    }
    void close() { db.reset(); }

    void record(BoardRun run)
    {
        QString why;
        qint64 id = 0;
        const bool ok = db && db->record(run, &why, &id);
        if (!db)
            why = QStringLiteral("the results database is not open");
        if (ok)
            run.id = id;
        emit recorded(run, ok, why);
    }

signals:
    void recorded(const BoardRun& run, bool ok, const QString& error);
};

ResultsWriter::ResultsWriter() : worker_(new ResultsWriterWorker)
{
    qRegisterMetaType<BoardRun>();
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &ResultsWriterWorker::recorded, this, &ResultsWriter::recorded);
    thread_.setObjectName(QStringLiteral("results"));
    thread_.start();
}

ResultsWriter::~ResultsWriter()
{
    // The connection is closed on the thread that made it.
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->close(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

bool ResultsWriter::open(const QString& url, QString* error)
{
    bool ok = false;
    QMetaObject::invokeMethod(
        worker_, [&] { ok = worker_->open(url, error); }, Qt::BlockingQueuedConnection);
    return ok;
}

void ResultsWriter::record(const BoardRun& run)
{
    QMetaObject::invokeMethod(worker_, [w = worker_, run] { w->record(run); }, Qt::QueuedConnection);
}

#include "results_writer.moc"
