/*
 * Runs a queue of boards with a limited number at a time, and writes up the slots where no board
 * was found. start() fills the free places; after that the finished signal of each runner frees a
 * place and pulls the next board from the queue. Boards have to be added before start(), which
 * fixes the total shown in the progress line.
 */
#include "ctl/station.h"

#include <QDateTime>
#include <QStringList>
#include <QTimer>

// With slot addresses, each one not among the found hosts gives a run with its own slot number.
// Without them a gap cannot be placed: 2 boards found of 4 expected gives runs for slots 3 and 4,
// with no IP.
std::vector<BoardRun> missing_board_runs(const Plan& plan, const StationSettings& settings, int expected,
                                         const std::vector<QString>& slot_addresses, const QStringList& found, int port)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto run_for = [&](const QString& target, const QString& ip, int slot_number, const QString& slot) {
        BoardRun run;
        run.target = target;
        run.ip = ip;
        run.slot = slot_number;
        run.station_host = settings.station_host;
        run.plan_name = plan.name;
        run.plan_hash = QString::fromLatin1(plan.hash);
        run.operator_name = settings.operator_name;
        run.fixture = settings.fixture;
        run.started = run.ended = now;
        StepResult s;
        s.name = QStringLiteral("discover");
        s.verdict = Verdict::Missing;
        s.message = QStringLiteral("%1: no board found there; the line expects %2 boards, %3 found")
                        .arg(slot)
                        .arg(expected)
                        .arg(found.size());
        s.figures.insert(QStringLiteral("slot"), slot);
        s.started = s.ended = now;
        run.steps.push_back(s);
        return run;
    };
    std::vector<BoardRun> runs;
    if (!slot_addresses.empty()) {
        for (size_t i = 0; i < slot_addresses.size(); ++i) {
            const QString& a = slot_addresses[i];
            if (found.contains(a))
                continue;
            runs.push_back(run_for(QStringLiteral("%1:%2").arg(a).arg(port), a, int(i + 1),
                                   QStringLiteral("slot %1 (%2)").arg(i + 1).arg(a)));
        }
        return runs;
    }
    // Only the count is known: the slots after the boards that answered.
    for (int i = int(found.size()); i < expected; ++i)
        runs.push_back(
            run_for(QStringLiteral("slot %1").arg(i + 1), QString(), i + 1, QStringLiteral("slot %1").arg(i + 1)));
    return runs;
}

// The plan is held by reference and must outlive the station; the settings are copied. A parallel
// count below 1 becomes 1, since with 0 start() would start no board.
Station::Station(const Plan& plan, const StationSettings& settings, ScanListener* listener, int parallel,
                 QObject* parent)
    : QObject(parent),
      plan_(plan),
      settings_(settings),
      listener_(listener),
      parallel_(qMax(1, parallel))
{
}

void Station::start()
{
    total_ = int(waiting_.size());
    // No runner will ever finish here, so the signal is posted: it comes after start() has
    // returned, once the caller's event loop runs.
    if (waiting_.empty()) {
        QTimer::singleShot(0, this, &Station::all_finished);
        return;
    }
    while (running_ < parallel_ && !waiting_.empty())
        start_next();
}

void Station::interrupt()
{
    // Emptied first, so that a runner finishing during its interrupt finds no board to start.
    waiting_.clear();
    for (BoardRunner* r : findChildren<BoardRunner*>(QString(), Qt::FindDirectChildrenOnly))
        r->interrupt();
}

void Station::start_next()
{
    const StationBoard board = waiting_.front();
    waiting_.pop_front();
    auto* runner = new BoardRunner(plan_, settings_, board, listener_, this);
    ++running_;
    connect(runner, &BoardRunner::progress, this, [this, runner](const QString& p) {
        last_progress_ = runner->run().target + QStringLiteral(": ") + p;
        emit board_activity(runner->run(), p);
        report_progress();
    });
    // With 3 boards, 2 at a time: the first finish starts the third board, the second finds the
    // queue empty and one still running, the third brings running_ to 0 and ends the station. The
    // runner is deleted later because this code runs inside its own signal.
    connect(runner, &BoardRunner::finished, this, [this, runner] {
        --running_;
        ++done_;
        emit board_finished(runner->run());
        runner->deleteLater();
        if (!waiting_.empty())
            start_next();
        else if (running_ == 0)
            emit all_finished();
        report_progress();
    });
    runner->start();
}

void Station::report_progress()
{
    emit progress(
        QStringLiteral("%1/%2 boards done, %3 running — %4").arg(done_).arg(total_).arg(running_).arg(last_progress_));
}
