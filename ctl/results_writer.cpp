#include "ctl/results_writer.h"

#include "core/timings.h"

#include <QSemaphore>
#include <QThread>
#include <QTimer>

class ResultsWriterWorker : public QObject {
    Q_OBJECT
public:
    std::unique_ptr<ResultsDb> db;

    bool open(const QString& url, QString* error)
    {
        db = ResultsDb::open(url, error);
        if (db && !db->check_writable(error))
            db.reset();
        return bool(db);
    }
    void close() { db.reset(); }

    void record(quint64 number, BoardRun run)
    {
        QString why;
        qint64 id = 0;
        const bool ok = db && db->record(run, &why, &id);
        if (!db)
            why = QStringLiteral("the results database is not open");
        if (ok)
            run.id = id;
        emit recorded(number, run, ok, why);
    }

signals:
    void recorded(quint64 number, const BoardRun& run, bool ok, const QString& error);
};

ResultsWriter::ResultsWriter() : thread_(new QThread), worker_(new ResultsWriterWorker), deadline_(new QTimer(this))
{
    qRegisterMetaType<BoardRun>();
    worker_->moveToThread(thread_);
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &ResultsWriterWorker::recorded, this, &ResultsWriter::answered);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &ResultsWriter::time_up);
    thread_->setObjectName(QStringLiteral("results"));
    thread_->start();
}

ResultsWriter::~ResultsWriter()
{
    // A thread held inside the database driver cannot be joined: it is left
    // to the end of the process.
    if (stuck_)
        return;
    // The connection is closed on the thread that made it.
    QMetaObject::invokeMethod(
        worker_, [w = worker_] { w->close(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

static int limit_ms()
{
    return int(timings().results_db_timeout_s * 1000);
}

QString ResultsWriter::no_answer_text() const
{
    return QStringLiteral("the results database %1 did not answer within %2 s")
        .arg(url_)
        .arg(timings().results_db_timeout_s);
}

bool ResultsWriter::open(const QString& url, QString* error)
{
    url_ = redacted_url(url);
    struct Outcome {
        QSemaphore done;
        bool ok = false;
        QString error;
    };
    const auto outcome = std::make_shared<Outcome>();
    QMetaObject::invokeMethod(
        worker_,
        [w = worker_, url, outcome] {
            outcome->ok = w->open(url, &outcome->error);
            outcome->done.release();
        },
        Qt::QueuedConnection);
    if (!outcome->done.tryAcquire(1, limit_ms())) {
        stuck_ = true;
        *error = no_answer_text();
        return false;
    }
    *error = outcome->error;
    return outcome->ok;
}

void ResultsWriter::record(const BoardRun& run)
{
    if (stuck_) {
        emit recorded(run, false, no_answer_text());
        return;
    }
    const quint64 number = next_number_++;
    pending_.emplace_back(number, run);
    if (!deadline_->isActive())
        deadline_->start(limit_ms());
    QMetaObject::invokeMethod(
        worker_, [w = worker_, number, run] { w->record(number, run); }, Qt::QueuedConnection);
}

void ResultsWriter::answered(quint64 number, const BoardRun& run, bool ok, const QString& error)
{
    // An answer after the writer gave up was already reported as not recorded.
    if (pending_.empty() || pending_.front().first != number)
        return;
    pending_.pop_front();
    // The next run is being written from now on.
    if (pending_.empty())
        deadline_->stop();
    else
        deadline_->start(limit_ms());
    emit recorded(run, ok, error);
}

void ResultsWriter::time_up()
{
    stuck_ = true;
    std::deque<std::pair<quint64, BoardRun>> given_up;
    given_up.swap(pending_);
    for (const auto& p : given_up)
        emit recorded(p.second, false, no_answer_text());
}

#include "results_writer.moc"
