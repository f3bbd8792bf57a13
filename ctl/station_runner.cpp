/*
 * Takes boards through a plan's steps, several boards at a time, and turns what each job reports
 * into recorded verdicts. A Station queues the boards and keeps at most parallel_ BoardRunners
 * going; each runner connects, reads a missing MAC or serial, then runs one job per step and has
 * judge_step() compare the data with the plan. Control moves by Qt signals, so progress lives in
 * members: index_ is the next step to settle, job_ the one under way, and done_ stops late
 * callbacks. Success, failure, time limit and interrupt all end in finish(), which emits finished
 * once.
 */
#include "ctl/station_runner.h"

#include "ctl/link_integrity.h"

#include "ctl/board_link.h"
#include "ctl/config_job.h"
#include "ctl/info_job.h"
#include "ctl/motor_test_job.h"
#include "ctl/stream_job.h"
#include "ctl/upgrade_job.h"
#include "session/device_session.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

// Gives a JSON value as text for a mismatch message. A key the board did not report reads as
// "nothing", giving for example "mac nothing, expected ...".
QString value_text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isUndefined() || v.isNull())
        return QStringLiteral("nothing");
    return v.toVariant().toString();
}

// Adds "key VALUE, expected EXPECTED" to `wrong` when the board's value differs.
void expect_text(const QJsonObject& data, const char* key, const std::optional<QString>& expected,
                 Qt::CaseSensitivity cs, QStringList& wrong)
{
    // An unset expectation means the plan does not check this value, so even a missing key passes.
    if (!expected)
        return;
    const QJsonValue v = data.value(QLatin1String(key));
    if (!v.isString() || v.toString().compare(*expected, cs) != 0)
        wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1String(key), value_text(v), *expected);
}

void expect_int(const QJsonObject& data, const char* key, const std::optional<int>& expected, QStringList& wrong)
{
    if (!expected)
        return;
    const QJsonValue v = data.value(QLatin1String(key));
    // The value must be a JSON number: a port sent as the string "6000" is a mismatch even when
    // 6000 is expected.
    if (!v.isDouble() || v.toInt() != *expected)
        wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1String(key), value_text(v)).arg(*expected);
}

QStringList check_info(const InfoCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "firmware", c.firmware, Qt::CaseInsensitive, wrong);
    expect_text(d, "hardware", c.hardware, Qt::CaseInsensitive, wrong);
    return wrong;
}

QStringList check_config(const ConfigCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "ip", c.ip, Qt::CaseSensitive, wrong);
    expect_text(d, "mask", c.mask, Qt::CaseSensitive, wrong);
    expect_text(d, "gateway", c.gateway, Qt::CaseSensitive, wrong);
    expect_int(d, "tcp_port", c.tcp_port, wrong);
    expect_text(d, "remote_ip", c.remote_ip, Qt::CaseSensitive, wrong);
    expect_int(d, "remote_port", c.remote_port, wrong);
    // Hex digits may come in either case, so 02:4c:49:44:00:01 matches 02:4C:49:44:00:01. The
    // addresses above are compared exactly as written.
    expect_text(d, "mac", c.mac, Qt::CaseInsensitive, wrong);
    return wrong;
}

QStringList check_stream(const StreamCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    const double fps = d.value(QStringLiteral("frames_per_s")).toDouble();
    // A missing rate reads as 0 and so fails any positive minimum. The negated >= also fails a
    // NaN, which a plain < would let through.
    if (c.min_fps && !(fps >= *c.min_fps))
        wrong << QStringLiteral("%1 frames/s, expected at least %2").arg(fps, 0, 'f', 1).arg(*c.min_fps);
    const qint64 lost = qint64(d.value(QStringLiteral("lost")).toDouble());
    if (c.max_lost && lost > *c.max_lost)
        wrong << QStringLiteral("%1 lost, expected at most %2").arg(lost).arg(*c.max_lost);
    const qint64 per_rev = qint64(d.value(QStringLiteral("points_per_rev")).toDouble());
    if (c.points_per_rev && per_rev != *c.points_per_rev)
        wrong << QStringLiteral("%1 points per revolution, expected %2").arg(per_rev).arg(*c.points_per_rev);
    return wrong;
}

QStringList check_upgrade(const UpgradeStep& u, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "firmware_after", u.expect_version, Qt::CaseInsensitive, wrong);
    return wrong;
}

}  // namespace

// Works in two stages: a job that did not pass settles the verdict by its exit code alone, and
// only a passed job has its data held against the plan. The figures are kept in both cases. Start
// and end times are left for the caller, which knows when the step ran.
StepResult judge_step(const PlanStep& step, const JobOutcome& outcome)
{
    StepResult r;
    r.name = step_kind_name(step.kind);
    r.figures = outcome.data;
    switch (outcome.code) {
    case ExitCode::Passed: break;
    case ExitCode::Interrupted:
        // What the job put back on the board (the verdict already says it was interrupted).
        r.verdict = Verdict::Interrupted;
        // What was undone matters most to the operator, so it is preferred; the job's error is
        // used only when nothing was reported as undone.
        r.message = outcome.data.value(QStringLiteral("undone")).toString();
        if (r.message.isEmpty())
            r.message = outcome.error;
        return r;
    case ExitCode::Unreachable:
        r.verdict = Verdict::Unreachable;
        r.message = outcome.error;
        return r;
    default:
        // A refusal, a failed check inside the job, or an image that could
        // not be read: the board did not pass this step.
        r.verdict = Verdict::Fail;
        r.message = outcome.error;
        return r;
    }
    // The member belonging to the step's kind must be set, since it is dereferenced unchecked.
    // Each check lists all its mismatches, not just the first, and they are joined with "; " into
    // one message.
    QStringList wrong;
    switch (step.kind) {
    case StepKind::Info: wrong = check_info(*step.info, outcome.data); break;
    case StepKind::Config: wrong = check_config(*step.config, outcome.data); break;
    case StepKind::MotorTest: break;  // the job applied the plan's tolerance
    case StepKind::Stream: wrong = check_stream(*step.stream, outcome.data); break;
    case StepKind::Upgrade: wrong = check_upgrade(*step.upgrade, outcome.data); break;
    }
    r.verdict = wrong.isEmpty() ? Verdict::Pass : Verdict::Fail;
    r.message = wrong.join(QStringLiteral("; "));
    return r;
}

// Builds one run per empty place, each with a single "discover" step marked Missing. With slot
// addresses, a slot is missing when its address is not in `found`, compared as exact text: three
// addresses with the first and third found give one run, for slot 2. With only a count, the boards
// found are taken to fill the first slots: 8 expected and 6 found give slots 7 and 8, and 8 or
// more found give none.
std::vector<BoardRun> missing_board_runs(const Plan& plan, const StationSettings& settings, int expected,
                                         const std::vector<QString>& slot_addresses, const QStringList& found,
                                         int port)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto run_for = [&](const QString& target, const QString& ip, const QString& slot) {
        BoardRun run;
        run.target = target;
        run.ip = ip;
        run.station_host = settings.station_host;
        run.plan_name = plan.name;
        run.plan_hash = QString::fromLatin1(plan.hash);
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
            runs.push_back(run_for(QStringLiteral("%1:%2").arg(a).arg(port), a,
                                   QStringLiteral("slot %1 (%2)").arg(i + 1).arg(a)));
        }
        return runs;
    }
    // Only the count is known: the slots after the boards that answered.
    for (int i = int(found.size()); i < expected; ++i)
        runs.push_back(run_for(QStringLiteral("slot %1").arg(i + 1), QString(), QStringLiteral("slot %1").arg(i + 1)));
    return runs;
}

// ---- one board ----------------------------------------------------------------

BoardRunner::BoardRunner(const Plan& plan, const StationSettings& settings, const StationBoard& board,
                         ScanListener* listener, QObject* parent)
    : QObject(parent), plan_(plan), settings_(settings), board_(board), listener_(listener),
      session_(new DeviceSession(this)), deadline_(new QTimer(this)), integrity_(new LinkIntegrity(*session_, this)),
      first_reply_(new FirstReplyWatch(*session_, this))
{
    // Filled in before any contact, so a board that never answers still leaves a run that says
    // which board and plan it was. Values the board reports later replace these in
    // note_identity().
    run_.target = board.address.text();
    run_.ip = board.address.host;
    run_.mac = board.mac;
    run_.serial = board.serial;
    run_.station_host = settings.station_host;
    run_.plan_name = plan.name;
    run_.plan_hash = QString::fromLatin1(plan.hash);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &BoardRunner::time_up);
    // Boards running in parallel share stderr, so each line carries its board's target. The prefix
    // is copied into the lambda and needs nothing from run_ later.
    if (settings.show_log) {
        const QByteArray prefix = run_.target.toUtf8();
        connect(&session_->log(), &CommunicationLog::line_added, this, [prefix](const LogLine& line) {
            std::fprintf(stderr, "%s: %s\n", prefix.constData(), line.text.toUtf8().constData());
        });
    }
}

// The jobs are children of this object, but QObject would delete them only after this body has
// run, when the session is already disconnected under them.
BoardRunner::~BoardRunner()
{
    // The jobs may hold the session's signals; they go first.
    delete job_;
    job_ = nullptr;
    delete identity_job_;
    identity_job_ = nullptr;
    session_->disconnect_from_device();
}

void BoardRunner::start()
{
    run_.started = QDateTime::currentDateTimeUtc();
    // One limit covers the whole run, connecting and identity reading included; it is not
    // restarted per step. A limit of 90 s becomes 90000 ms.
    deadline_->start(int(settings_.board_time_limit_s * 1000));
    emit progress(QStringLiteral("connecting"));
    const QDateTime connect_started = run_.started;
    connect_board(*session_, board_.address, this, [this, connect_started](bool connected, const QString& error) {
        // The time limit or an interrupt may have ended the run while the connection was pending;
        // going on would add steps to a run already handed over.
        if (done_)
            return;
        if (connected) {
            read_identity();
            return;
        }
        StepResult c;
        c.name = QStringLiteral("connect");
        c.verdict = Verdict::Unreachable;
        c.message = error;
        c.started = connect_started;
        c.ended = QDateTime::currentDateTimeUtc();
        run_.steps.push_back(c);
        // Each step not run says why: the cause, not a vaguer echo of it.
        skip_remaining(QStringLiteral("not run: ") + error);
        finish();
    });
}

BoardJob* BoardRunner::make_job(const PlanStep& step)
{
    const double t = settings_.reply_timeout_s;
    switch (step.kind) {
    case StepKind::Info: return new InfoJob(*session_, t, this);
    case StepKind::Config: return new ConfigGetJob(*session_, t, this);
    case StepKind::MotorTest: return new MotorTestJob(*session_, step.motor->tolerance_hz, this);
    case StepKind::Stream:
        // listener_ is dereferenced here, so a plan with a stream step needs a station built with
        // a listener.
        return new StreamJob(*listener_, board_.address.host, step.stream->seconds, this, session_, t);
    case StepKind::Upgrade:
    {
        // The plan names the version expected afterwards; that it may equal
        // the one before (a re-flash) is the plan's to say.
        UpgradeOptions o;
        o.via_bootloader = step.upgrade->via == UpgradeVia::Bootloader;
        o.reply_timeout_s = t;
        // Raises the wait for the upgraded board to at least the station's reply timeout, so a
        // slow line given a longer timeout gets it here too.
        o.verify_timeout_s = std::max(o.verify_timeout_s, t);
        o.allow_same_version = true;
        o.expect_version = step.upgrade->expect_version;
        return new UpgradeJob(*session_, board_.address, step.upgrade->file, o, this);
    }
    }
    return nullptr;
}

// Fills in a MAC or serial still unknown after discovery, then goes on to the plan. A value that
// one of the plan's own steps will read is not asked for twice: with a config step in the plan,
// only the serial can be asked for here. The function is called again after each answer, and the
// two asked flags are what stop it repeating a question the board answered without the value.
void BoardRunner::read_identity()
{
    if (done_)
        return;
    auto in_plan = [this](StepKind kind) {
        for (const PlanStep& s : plan_.steps)
            if (s.kind == kind)
                return true;
        return false;
    };
    // Each is asked once, in this order, before the plan's first step.
    std::optional<StepKind> kind;
    if (!mac_asked_ && run_.mac.isEmpty() && !in_plan(StepKind::Config))
        kind = StepKind::Config;
    else if (!serial_asked_ && run_.serial.isEmpty() && !in_plan(StepKind::Info))
        kind = StepKind::Info;
    if (!kind) {
        next_step();
        return;
    }
    (*kind == StepKind::Config ? mac_asked_ : serial_asked_) = true;
    emit progress(QStringLiteral("reading the board's identity"));
    if (*kind == StepKind::Config)
        identity_job_ = new ConfigGetJob(*session_, settings_.reply_timeout_s, this);
    else
        identity_job_ = new InfoJob(*session_, settings_.reply_timeout_s, this);
    connect(identity_job_, &BoardJob::finished, this, [this, k = *kind](const JobOutcome& outcome) {
        // This runs inside the job's own signal, so the job is deleted later, not at once.
        // Clearing the pointer first lets the next call store a new job in it.
        identity_job_->disconnect(this);
        identity_job_->deleteLater();
        identity_job_ = nullptr;
        // Whatever it gave, the plan's steps follow; a board that has gone
        // silent shows there.
        note_identity(k, outcome);
        read_identity();
    });
    identity_job_->start();
}

// Starts the step at index_, or ends the run when none is left. The step's result is added before
// its job starts, because the progress handler and step_done() both take the last entry of
// run_.steps to be the step under way.
void BoardRunner::next_step()
{
    if (done_)
        return;
    if (index_ >= plan_.steps.size()) {
        finish();
        return;
    }
    const PlanStep& step = plan_.steps[index_];
    StepResult r;
    r.name = step_kind_name(step.kind);
    r.started = QDateTime::currentDateTimeUtc();
    run_.steps.push_back(r);
    emit progress(r.name);
    job_ = make_job(step);
    connect(job_, &BoardJob::progress, this, [this](const QString& p) {
        emit progress(run_.steps.back().name + QStringLiteral(": ") + p);
    });
    connect(job_, &BoardJob::finished, this, &BoardRunner::step_done);
    job_->start();
}

void BoardRunner::step_done(const JobOutcome& outcome)
{
    if (done_ || !job_)
        return;
    // A job finishes once; it goes after its signal has returned.
    job_->disconnect(this);
    job_->deleteLater();
    job_ = nullptr;
    const PlanStep& step = plan_.steps[index_];
    StepResult judged = judge_step(step, outcome);
    // This refers to the entry next_step() added; its start time is carried over before the judged
    // result replaces it. Adding to run_.steps may move the entries, so `r` must not be used after
    // skip_remaining() or another call that appends.
    StepResult& r = run_.steps.back();
    judged.started = r.started;
    judged.ended = QDateTime::currentDateTimeUtc();
    if (judged.verdict == Verdict::Unreachable)
        judged.message = first_reply_->explain(judged.message);
    r = judged;
    note_identity(step.kind, outcome);
    // Moves on before the outcomes below are handled, so that skip_remaining() begins with the
    // following step and does not record this one twice.
    ++index_;
    if (r.verdict == Verdict::Interrupted) {
        skip_remaining(QStringLiteral("not run: the station was interrupted"));
        finish();
        return;
    }
    if (r.verdict == Verdict::Unreachable) {
        // The step already holds its own message, and job_ is null, so give_up() changes nothing
        // in it. The empty reason makes it reuse that message as the cause for the skipped steps.
        give_up(QString());
        return;
    }
    // The flag is cleared because interrupt() returns at once while it is set. With job_ now null,
    // that call takes the branch for a board between steps and ends the run there.
    if (interrupting_) {
        // The step ended on its own while the interrupt was on its way.
        interrupting_ = false;
        interrupt();
        return;
    }
    next_step();
}

// With a job under way this only asks it to stop, and the run ends later through step_done(), once
// the job has undone its changes. Without one the run ends at once, with the next step recorded as
// Interrupted and the others as Skipped. An identity read is simply dropped, being no step of the
// plan.
void BoardRunner::interrupt()
{
    if (done_ || interrupting_)
        return;
    interrupting_ = true;
    delete identity_job_;
    identity_job_ = nullptr;
    if (job_) {
        emit progress(run_.steps.back().name + QStringLiteral(": interrupted, undoing…"));
        job_->interrupt();  // step_done records what it undid
        return;
    }
    // Connecting, or between two steps: nothing of the plan's is under way.
    StepResult r;
    r.name = index_ < plan_.steps.size() ? step_kind_name(plan_.steps[index_].kind) : QStringLiteral("connect");
    r.verdict = Verdict::Interrupted;
    r.message = QStringLiteral("interrupted before the step began: nothing to undo");
    r.started = r.ended = QDateTime::currentDateTimeUtc();
    run_.steps.push_back(r);
    ++index_;
    skip_remaining(QStringLiteral("not run: the station was interrupted"));
    finish();
}

// Gathers what the board says of itself from any job, passed or not. An empty or missing value
// never overwrites a known one. firmware_before keeps the first version seen and firmware_after
// the latest: info reading 1.2, then an upgrade to 1.3, leaves 1.2 before and 1.3 after.
void BoardRunner::note_identity(StepKind kind, const JobOutcome& outcome)
{
    const QJsonObject& d = outcome.data;
    auto text = [&d](const char* key) { return d.value(QLatin1String(key)).toString(); };
    switch (kind) {
    case StepKind::Info:
        if (!text("serial").isEmpty())
            run_.serial = text("serial");
        if (!text("firmware").isEmpty()) {
            if (run_.firmware_before.isEmpty())
                run_.firmware_before = text("firmware");
            run_.firmware_after = text("firmware");
        }
        break;
    case StepKind::Config:
        if (!text("mac").isEmpty())
            run_.mac = text("mac");
        break;
    case StepKind::Upgrade:
        if (run_.firmware_before.isEmpty())
            run_.firmware_before = text("firmware_before");
        if (!text("firmware_after").isEmpty())
            run_.firmware_after = text("firmware_after");
        break;
    case StepKind::MotorTest:
    case StepKind::Stream: break;
    }
}

void BoardRunner::time_up()
{
    give_up(QStringLiteral("the board's time limit of %1 s ran out").arg(settings_.board_time_limit_s));
}

// Ends the run without waiting for the board. If the time limit strikes in the second of three
// steps, the first keeps its result, the second becomes Unreachable with `why`, and the third is
// Skipped with "not run: " and the same reason. Deleting the job outright means no undo is waited
// for, unlike interrupt().
void BoardRunner::give_up(const QString& why)
{
    if (done_)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    delete identity_job_;
    identity_job_ = nullptr;
    if (job_) {
        // The step under way ends here: its job goes, and with it every
        // exchange it still waited for.
        delete job_;
        job_ = nullptr;
        StepResult& r = run_.steps.back();
        r.verdict = Verdict::Unreachable;
        r.message = why;
        r.ended = now;
        ++index_;
    }
    const QString cause = !why.isEmpty() ? why : run_.steps.empty() ? QString() : run_.steps.back().message;
    skip_remaining(cause.isEmpty() ? QStringLiteral("not run: the board's run ended before this step")
                                   : QStringLiteral("not run: ") + cause);
    finish();
}

// Records a result for each step from index_ on and leaves index_ at the end of the plan, so a
// second call adds nothing.
void BoardRunner::skip_remaining(const QString& why)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (; index_ < plan_.steps.size(); ++index_) {
        StepResult s;
        s.name = step_kind_name(plan_.steps[index_].kind);
        s.verdict = Verdict::Skipped;
        s.message = why;
        s.started = s.ended = now;
        run_.steps.push_back(s);
    }
}

void BoardRunner::finish()
{
    if (done_)
        return;
    // Set before disconnecting, so a callback set off by the disconnect finds the run over and
    // does not start another step or finish twice.
    done_ = true;
    deadline_->stop();
    session_->disconnect_from_device();
    run_.ended = QDateTime::currentDateTimeUtc();
    // Damaged frames fail the board even when every check passed on them;
    // within the plan's allowance they are still reported.
    if (!integrity_->clean()) {
        // Comes last because the whole session's traffic must be over before it is counted. Its
        // times span the run, as the damage belongs to no single step.
        StepResult s = integrity_->step(plan_.limits.max_crc_mismatches, plan_.limits.max_resyncs);
        s.started = run_.started;
        s.ended = run_.ended;
        run_.steps.push_back(s);
    }
    emit finished();
}

// ---- the line -----------------------------------------------------------------

Station::Station(const Plan& plan, const StationSettings& settings, ScanListener* listener, int parallel,
                 QObject* parent)
    : QObject(parent), plan_(plan), settings_(settings), listener_(listener), parallel_(qMax(1, parallel))
{
}

// The total is fixed here because the queue shrinks as boards start. With no boards, all_finished
// is sent from the event loop, after start() has returned, so the caller can begin waiting for it
// first.
void Station::start()
{
    total_ = int(waiting_.size());
    if (waiting_.empty()) {
        QTimer::singleShot(0, this, &Station::all_finished);
        return;
    }
    while (running_ < parallel_ && !waiting_.empty())
        start_next();
}

// The queue is emptied first; otherwise each runner that ends here would start the next board.
// Boards still waiting get no run. A runner may finish during the loop, but it is deleted only
// later, so the pointers in the list stay valid, and one already finished ignores the call.
void Station::interrupt()
{
    waiting_.clear();
    for (BoardRunner* r : findChildren<BoardRunner*>(QString(), Qt::FindDirectChildrenOnly))
        r->interrupt();
}

// Each runner that ends starts the next board, which keeps the line full without a scheduler. With
// 5 boards and parallel_ 2, start() launches two and leaves three; each finish takes one more
// until the queue is empty, and the last runner to end brings running_ to 0 and emits
// all_finished.
void Station::start_next()
{
    const StationBoard board = waiting_.front();
    waiting_.pop_front();
    auto* runner = new BoardRunner(plan_, settings_, board, listener_, this);
    ++running_;
    connect(runner, &BoardRunner::progress, this, [this, runner](const QString& p) {
        last_progress_ = runner->run().target + QStringLiteral(": ") + p;
        report_progress();
    });
    connect(runner, &BoardRunner::finished, this, [this, runner] {
        --running_;
        ++done_;
        emit board_finished(runner->run());
        // The runner is still emitting its signal and must outlive this handler; its run was
        // handed to the listeners just above.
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
    // The text reads like "3/8 boards done, 2 running — " followed by the latest message from
    // whichever board spoke last.
    emit progress(QStringLiteral("%1/%2 boards done, %3 running — %4").arg(done_).arg(total_).arg(running_).arg(last_progress_));
}
