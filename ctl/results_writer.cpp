#include "ctl/results_writer.h"

#include "core/timings.h"

#include <QFile>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

    // A run to write, as ResultsWriter::record() queued it.
    struct Queued {
        quint64 number;
        BoardRun run;
        std::chrono::steady_clock::time_point at;
    };

    // Called on any thread: the run joins the queue, and the writer's thread
    // is woken unless it is on its way already.
    void enqueue(Queued q)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            queue_.push_back(std::move(q));
            if (woken_)
                return;
            woken_ = true;
        }
        QMetaObject::invokeMethod(this, &ResultsWriterWorker::write_queued, Qt::QueuedConnection);
    }

    // Writes what is queued, the runs that finished while the one before was
    // being written together in one transaction, until the queue is empty.
    void write_queued()
    {
        for (;;) {
            std::vector<Queued> batch;
            {
                std::lock_guard<std::mutex> lock(m_);
                while (!queue_.empty() && batch.size() < MAX_BATCH) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                if (batch.empty()) {
                    woken_ = false;
                    return;
                }
            }
            write(batch);
        }
    }

    // Written on the writer's thread only, closed after it ended.
    std::unique_ptr<FILE, int (*)(FILE*)> timings{nullptr, &std::fclose};

signals:
    void recorded(quint64 number, const BoardRun& run, bool ok, const QString& error);

private:
    // Runs in one transaction at most: its time limit is that of one call.
    static constexpr size_t MAX_BATCH = 64;

    void write(std::vector<Queued>& batch)
    {
        std::vector<BoardRun> runs;
        runs.reserve(batch.size());
        for (const Queued& q : batch)
            runs.push_back(q.run);
        const auto begun = std::chrono::steady_clock::now();
        std::vector<ResultsDb::RecordOutcome> outcomes;
        if (db) {
            outcomes = db->record_all(runs);
        } else {
            outcomes.resize(runs.size());
            for (ResultsDb::RecordOutcome& o : outcomes)
                o.error = QStringLiteral("the results database is not open");
        }
        if (timings) {
            // One line a run: its transaction's number and size, how long the
            // run waited for it, how long it took, and its commit.
            using ms = std::chrono::duration<double, std::milli>;
            const auto done = std::chrono::steady_clock::now();
            ++transactions_;
            for (const Queued& q : batch)
                std::fprintf(timings.get(), "%llu %zu %.3f %.3f %.3f\n", transactions_, batch.size(),
                             ms(begun - q.at).count(), ms(done - begun).count(), db ? db->last_commit_ms() : 0.0);
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            BoardRun& run = batch[i].run;
            if (outcomes[i].ok)
                run.id = outcomes[i].id;
            emit recorded(batch[i].number, run, outcomes[i].ok, outcomes[i].error);
        }
    }

    std::mutex m_;
    std::deque<Queued> queue_;  // under m_
    bool woken_ = false;        // under m_: write_queued() is on its way
    unsigned long long transactions_ = 0;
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
    worker_->enqueue({number, run, std::chrono::steady_clock::now()});
}

bool ResultsWriter::write_timings(const QString& path, QString* error)
{
    FILE* f = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!f) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    worker_->timings.reset(f);  // the thread takes no run before open()
    return true;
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
