/*
 * Takes one board through a plan, one job at a time, and gathers the results in run_. start()
 * connects, read_identity() asks for a missing MAC or serial number, then next_step(), start_try()
 * and step_done() follow each other until finish() closes the link and emits finished. Control
 * returns to the event loop between these stages, so the time limit or interrupt() can cut in;
 * done_ makes callbacks that come after the end return early. index_ is the plan step in hand and
 * must move past a step once it has its final record, because skip_remaining() records everything
 * from index_ on.
 */
#include "ctl/board_runner.h"

#include "ctl/board_link.h"
#include "ctl/config_job.h"
#include "ctl/info_job.h"
#include "ctl/link_integrity.h"
#include "ctl/motor_test_job.h"
#include "ctl/step_judge.h"
#include "ctl/stream_job.h"
#include "ctl/upgrade_job.h"
#include "session/device_session.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>

// integrity_ and first_reply_ are built from *session_, so the class must declare session_ before
// them. Both exist before start() connects, which lets the reply watch see the link come up.
BoardRunner::BoardRunner(const Plan& plan, const StationSettings& settings, const StationBoard& board,
                         ScanListener* listener, QObject* parent)
    : QObject(parent),
      plan_(plan),
      settings_(settings),
      board_(board),
      listener_(listener),
      session_(new DeviceSession(this)),
      deadline_(new QTimer(this)),
      retry_(new QTimer(this)),
      integrity_(new LinkIntegrity(*session_, this)),
      first_reply_(new FirstReplyWatch(*session_, this))
{
    run_.target = board.address.text();
    run_.ip = board.address.host;
    run_.mac = board.mac;
    run_.serial = board.serial;
    run_.station_host = settings.station_host;
    run_.plan_name = plan.name;
    run_.plan_hash = QString::fromLatin1(plan.hash);
    run_.operator_name = settings.operator_name;
    run_.fixture = settings.fixture;
    run_.slot = board.slot;
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &BoardRunner::time_up);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &BoardRunner::start_try);
    if (settings.show_log) {
        const QByteArray prefix = run_.target.toUtf8();
        connect(&session_->log(), &CommunicationLog::line_added, this, [prefix](const LogLine& line) {
            std::fprintf(stderr, "%s: %s\n", prefix.constData(), line.text.toUtf8().constData());
        });
    }
}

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
    // One limit covers connecting, the identity, the steps and the pauses between tries; it is not
    // restarted.
    deadline_->start(int(settings_.board_time_limit_s * 1000));
    emit progress(QStringLiteral("connecting"));
    const QDateTime connect_started = run_.started;
    connect_board(*session_, board_.address, this, [this, connect_started](bool connected, const QString& error) {
        // The time limit or an interrupt may have ended the run during the connect; a late outcome
        // must not add a second record.
        if (done_)
            return;
        if (connected) {
            connected_ = true;
            read_identity();
            return;
        }
        StepResult c;
        c.name = QStringLiteral("connect");
        c.verdict = Verdict::Unreachable;
        c.message = error;
        c.started = connect_started;
        c.ended = QDateTime::currentDateTimeUtc();
        // This record is extra to the plan: index_ still stands at the first step, so every plan
        // step follows it as skipped.
        run_.steps.push_back(c);
        // Each step not run says why: the cause, not a vaguer echo of it.
        skip_remaining(QStringLiteral("not run: ") + error);
        finish();
    });
}

// Builds the job without starting it, so that the caller can connect to its signals first. The
// step's details are dereferenced unchecked, so kind() must agree with what the step holds.
BoardJob* BoardRunner::make_job(const PlanStep& step)
{
    const double t = settings_.reply_timeout_s;
    switch (step.kind()) {
    case StepKind::Info: return new InfoJob(*session_, t, this);
    case StepKind::Config: return new ConfigGetJob(*session_, t, this);
    case StepKind::MotorTest: return new MotorTestJob(*session_, step.motor()->tolerance_hz, this);
    case StepKind::Stream:
        return new StreamJob(*listener_, board_.address.host, step.stream()->seconds, this, session_, t);
    case StepKind::Upgrade: {
        // The plan names the version expected afterwards; that it may equal
        // the one before (a re-flash) is the plan's to say.
        UpgradeOptions o;
        const UpgradeStep& u = *step.upgrade();
        o.via_bootloader = u.via == UpgradeVia::Bootloader;
        o.reply_timeout_s = t;
        // The reply timeout can only lengthen the wait: over a preset of 10 s, 15 s gives 15 and 2
        // s leaves 10.
        o.verify_timeout_s = std::max(o.verify_timeout_s, t);
        o.allow_same_version = true;
        o.expect_version = u.expect_version;
        return new UpgradeJob(*session_, board_.address, u.file, o, this);
    }
    }
    return nullptr;
}

// Runs again after each answer: the asked flags let each query go out once, even if it failed, so
// at most two jobs run before the plan begins.
void BoardRunner::read_identity()
{
    if (done_)
        return;
    // A step of the plan tells it only when nothing before it can stop the
    // plan: a failure there skips the rest.
    auto in_plan = [this](StepKind kind) {
        // The wanted step is looked for before its own on_fail counts. With a stream step that
        // stops on failure ahead of an info step, the info is asked beforehand; if the stream step
        // lets the plan go on, the info step itself supplies it.
        for (const PlanStep& s : plan_.steps) {
            if (s.kind() == kind)
                return true;
            if (s.on_fail == OnFail::Stop)
                return false;
        }
        return false;
    };
    // Each is asked once, in this order, before the plan's first step.
    std::optional<StepKind> kind;
    // A MAC or serial number that came with the board is not asked for again.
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
        // The job is still emitting its signal, so it may not be deleted on the spot. Clearing the
        // pointer keeps interrupt() and give_up() from deleting it a second time.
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

void BoardRunner::next_step()
{
    if (done_)
        return;
    // An empty plan ends here too, right after the identity.
    if (index_ >= plan_.steps.size()) {
        finish();
        return;
    }
    // Reset here and not in start_try(), which the retry timer enters directly with the raised
    // number.
    attempt_ = 1;
    start_try();
}

void BoardRunner::start_try()
{
    if (done_)
        return;
    const PlanStep& step = plan_.steps[index_];
    StepResult r;
    r.name = step_kind_name(step.kind());
    r.attempt = attempt_;
    r.started = QDateTime::currentDateTimeUtc();
    // The record goes in before the job starts: progress texts take their name from the last
    // record, and step_done() or give_up() fills it in.
    run_.steps.push_back(r);
    // retries counts the extra tries: with 2, the second one reads "try 2 of 3".
    emit progress(attempt_ > 1 ? QStringLiteral("%1 (try %2 of %3)").arg(r.name).arg(attempt_).arg(step.retries + 1)
                               : r.name);
    job_ = make_job(step);
    connect(job_, &BoardJob::progress, this,
            [this](const QString& p) { emit progress(run_.steps.back().name + QStringLiteral(": ") + p); });
    // Connected before start(), so that an outcome given inside that call is not missed.
    connect(job_, &BoardJob::finished, this, &BoardRunner::step_done);
    job_->start();
}

// Judges the outcome, stores it over the record start_try() made, then picks what comes next. The
// order of the tests matters: an interrupt or an error ends the run before retries and on_fail are
// looked at.
void BoardRunner::step_done(const JobOutcome& outcome)
{
    if (done_ || !job_)
        return;
    // A job finishes once; it goes after its signal has returned.
    job_->disconnect(this);
    job_->deleteLater();
    job_ = nullptr;
    const PlanStep& step = plan_.steps[index_];
    StepResult judged = judge_step(step, outcome, settings_.reply_timeout_s);
    // Refers into run_.steps, and appending a record can move the elements: r may not be used
    // after skip_remaining(), give_up() or next_step().
    StepResult& r = run_.steps.back();
    // The judged result replaces the whole record, so the start time and the try number are
    // carried over first.
    judged.started = r.started;
    judged.attempt = r.attempt;
    judged.ended = QDateTime::currentDateTimeUtc();
    // This leaves Unreachable to a failed connect; after that a silent board counts as an error,
    // which ends the run below.
    if (judged.verdict == Verdict::Unreachable) {
        // The link was up when the step began: the board stopped answering.
        judged.verdict = Verdict::Error;
        judged.message = first_reply_->explain(judged.message);
    }
    r = judged;
    // Taken whatever the verdict, and before the branches that finish, so the identity is in the
    // run when finished is emitted.
    note_identity(step.kind(), outcome);
    if (r.verdict == Verdict::Interrupted) {
        ++index_;
        skip_remaining(QStringLiteral("not run: the station was interrupted"));
        finish();
        return;
    }
    if (r.verdict == Verdict::Error) {
        ++index_;
        // job_ is already null, so give_up() leaves this step's record alone, and with no reason
        // passed it gives this step's message as the cause for the skipped ones.
        give_up(Verdict::Error, QString());
        return;
    }
    if (interrupting_) {
        // The step ended on its own while the interrupt was on its way.
        ++index_;
        // interrupt() returns at once while the flag is set, so it is cleared first. With job_
        // null, the second call ends the run itself.
        interrupting_ = false;
        interrupt();
        return;
    }
    // With 2 retries, tries 1 and 2 go round again and try 3 falls through. index_ stays, so
    // start_try() repeats the same step.
    if (r.verdict == Verdict::Fail && attempt_ <= step.retries) {
        // Every try stays recorded; the next one starts after the plan's pause.
        ++attempt_;
        emit progress(QStringLiteral("%1: failed, trying again").arg(r.name));
        retry_->start(int(step.retry_delay_s * 1000));
        return;
    }
    ++index_;
    // With any other on_fail, a step that used up its tries stays recorded as failed and the plan
    // goes on.
    if (r.verdict == Verdict::Fail && step.on_fail == OnFail::Stop) {
        skip_remaining(QStringLiteral("not run: %1 failed").arg(r.name));
        finish();
        return;
    }
    next_step();
}

// With a job running, this only asks it to stop: the run ends when the job's finished signal
// reaches step_done(), and the time limit keeps running until then. Without one, the run ends
// here.
void BoardRunner::interrupt()
{
    if (done_ || interrupting_)
        return;
    interrupting_ = true;
    retry_->stop();
    // Deleting the job also drops its connection, so read_identity() is not entered again.
    delete identity_job_;
    identity_job_ = nullptr;
    if (job_) {
        emit progress(run_.steps.back().name + QStringLiteral(": interrupted, undoing…"));
        job_->interrupt();  // step_done records what it undid
        return;
    }
    // Connecting, or between two steps: nothing of the plan's is under way.
    StepResult r;
    r.name = index_ < plan_.steps.size() ? step_kind_name(plan_.steps[index_].kind()) : QStringLiteral("connect");
    // During the pause before a retry the number is already raised: an interrupt after a failed
    // try 1 is recorded as attempt 2.
    r.attempt = attempt_;
    r.verdict = Verdict::Interrupted;
    r.message = QStringLiteral("interrupted before the step began: nothing to undo");
    r.started = r.ended = QDateTime::currentDateTimeUtc();
    run_.steps.push_back(r);
    // The step just recorded as interrupted must not show up again as skipped.
    ++index_;
    skip_remaining(QStringLiteral("not run: the station was interrupted"));
    finish();
}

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
        // A version read by an earlier info job takes precedence over the one the upgrade reports.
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
    if (done_)
        return;
    const QString why = QStringLiteral("the board's time limit of %1 s ran out").arg(settings_.board_time_limit_s);
    // A running job already has its record, which give_up() marks as timed out; only without one
    // is a record added here.
    if (!job_) {
        // Connecting, reading the identity, or waiting to try a step again:
        // the time ran out there, and the run says where.
        StepResult r;
        // A connected board with no step left can only be at its identity, as happens with an
        // empty plan.
        r.name = !connected_                   ? QStringLiteral("connect")
                 : index_ < plan_.steps.size() ? step_kind_name(plan_.steps[index_].kind())
                                               : QStringLiteral("identity");
        r.attempt = attempt_;
        r.verdict = Verdict::Timeout;
        r.message = why;
        r.started = r.ended = QDateTime::currentDateTimeUtc();
        run_.steps.push_back(r);
        // Before the connection the record stands for the connect, not for a plan step, so index_
        // stays and the first step is still listed as skipped.
        if (connected_ && index_ < plan_.steps.size())
            ++index_;
    }
    give_up(Verdict::Timeout, why);
}

// Ends the run early from the time limit or from a step's error. An empty reason means that the
// last record already holds the cause.
void BoardRunner::give_up(Verdict verdict, const QString& why)
{
    if (done_)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    retry_->stop();
    delete identity_job_;
    identity_job_ = nullptr;
    // Deleting the job means its finished signal can no longer come, so the record is completed
    // here in place of step_done().
    if (job_) {
        // The step under way ends here: its job goes, and with it every
        // exchange it still waited for.
        delete job_;
        job_ = nullptr;
        StepResult& r = run_.steps.back();
        r.verdict = verdict;
        r.message = why;
        r.ended = now;
        ++index_;
    }
    // The given reason comes first, then the last record's message: an error "no reply" makes the
    // later steps read "not run: no reply".
    const QString cause = !why.isEmpty() ? why : run_.steps.empty() ? QString() : run_.steps.back().message;
    skip_remaining(cause.isEmpty() ? QStringLiteral("not run: the board's run ended before this step")
                                   : QStringLiteral("not run: ") + cause);
    finish();
}

// Leaves index_ at the plan's end, so a second call adds nothing.
void BoardRunner::skip_remaining(const QString& why)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (; index_ < plan_.steps.size(); ++index_) {
        StepResult s;
        s.name = step_kind_name(plan_.steps[index_].kind());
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
    // Set before the link is closed, so that callbacks set off by the disconnect return at their
    // own test of done_.
    done_ = true;
    deadline_->stop();
    retry_->stop();
    session_->disconnect_from_device();
    run_.ended = QDateTime::currentDateTimeUtc();
    // Damaged frames fail the board even when every check passed on them;
    // within the plan's allowance they are still reported.
    if (!integrity_->clean()) {
        // This record belongs to no plan step and comes last, covering the whole run from start to
        // end.
        StepResult s = integrity_->step(plan_.limits.max_crc_mismatches, plan_.limits.max_resyncs);
        s.measurements = {
            measurement(QStringLiteral("crc_mismatches"), integrity_->crc_mismatches(), QStringLiteral("frames"), {},
                        double(plan_.limits.max_crc_mismatches)),
            measurement(QStringLiteral("resyncs"), integrity_->resyncs(), QStringLiteral("resyncs"), {},
                        double(plan_.limits.max_resyncs)),
        };
        s.started = run_.started;
        s.ended = run_.ended;
        run_.steps.push_back(s);
    }
    // Emitted last, so that a receiver finds the end time and the link's record in place.
    emit finished();
}
