/*
 * Counts the scan frames that reach a shared listener, from one source or from any, for a set time
 * and reports them as figures. start() checks the address and the listener, has the board start
 * scanning when there is a session, and only then begins watching. From there on_batch() does the
 * counting, one timer reports progress and the other ends the watch. Both end() and interrupt()
 * take the figures before they stop watching, and done_ keeps the result from being given twice.
 */
#include "ctl/stream_job.h"

#include "ctl/scan_listener.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/exchange.h"

#include <QTimer>
#include <arpa/inet.h>
#include <cmath>

StreamJob::StreamJob(ScanListener& listener, QString source_host, double seconds, QObject* parent,
                     DeviceSession* session, double reply_timeout_s)
    : BoardJob(parent),
      listener_(listener),
      source_host_(std::move(source_host)),
      seconds_(seconds),
      session_(session),
      reply_timeout_s_(reply_timeout_s),
      timer_(new QTimer(this)),
      tick_(new QTimer(this)),
      revolution_(RevolutionBuffer::Keep::Count)
{
    // The watch lasts the time asked for: a coarse timer may end it 5 % early
    // or late (150 ms of a 3 s check).
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &StreamJob::end);
    // Progress goes out four times a second; this timer has no part in when the watch ends.
    tick_->setInterval(250);
    connect(tick_, &QTimer::timeout, this, &StreamJob::on_tick);
}

void StreamJob::start()
{
    if (!source_host_.isEmpty()) {
        in_addr a{};
        // inet_pton takes only a dotted IPv4 address, so a host name ends the job here as a usage
        // error.
        if (::inet_pton(AF_INET, source_host_.toLatin1().constData(), &a) != 1) {
            finish(
                JobOutcome::failed(ExitCode::Usage, QStringLiteral("'%1' is not an IPv4 address").arg(source_host_)));
            return;
        }
        source_ip_ = ntohl(a.s_addr);
    }
    // Checked before any command is sent, so a board is not set scanning when nothing could
    // receive its data.
    if (!listener_.is_listening()) {
        finish(JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("not listening for the scan stream")));
        return;
    }
    // With no session there is no board to command: the job just counts whatever arrives, and
    // sends no stop at the end.
    if (!session_) {
        begin_watching();
        return;
    }
    emit progress(QStringLiteral("starting the scan…"));
    // Watching begins in the callback, so the wait for the reply is not counted in the watch time
    // and does not lower the rates.
    exchange(*session_, TcpCommand::LIDAR_SCAN, QByteArray(), reply_timeout_s_, this,
             [this](const std::optional<Reply>& reply, const QString& error) {
                 // interrupt() may have ended the job while this reply was pending; going on would
                 // start a new watch after the stop.
                 if (done_)
                     return;
                 if (!reply) {
                     finish(JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("start scan: ") + error));
                     return;
                 }
                 reply_ms_.append(reply->ms);
                 // Only a reply whose first byte is 0 counts as accepted; an empty payload is
                 // treated as a refusal.
                 if (reply->refused() || reply->payload.isEmpty() || uint8_t(reply->payload[0]) != 0)
                     finish(JobOutcome::failed(ExitCode::CheckFailed,
                                               QStringLiteral("the board refused to start the scan")));
                 else
                     begin_watching();
             });
}

void StreamJob::interrupt()
{
    if (done_)
        return;
    // Both timers stop first, since the wait for the stop reply below returns to the event loop
    // and end() could otherwise run meanwhile.
    tick_->stop();
    timer_->stop();
    // Must come before watching_ is cleared: with neither flag set, figures() takes the elapsed
    // time as 0 and the rates would be lost.
    const QJsonObject data = figures();
    watching_ = false;
    disconnect(&listener_, &ScanListener::batch_received, this, &StreamJob::on_batch);
    if (!session_) {
        finish(JobOutcome::interrupted(QStringLiteral("nothing to undo"), data));
        return;
    }
    done_ = true;  // the start's reply, should it still come, changes nothing now
    exchange(*session_, TcpCommand::LIDAR_STOP, QByteArray(), reply_timeout_s_, this,
             [this, data](const std::optional<Reply>& reply, const QString& error) {
                 // Emitted directly because done_ is already set and finish() would drop the
                 // result. The outcome is interrupted either way; only the text tells whether the
                 // board stopped.
                 emit finished(JobOutcome::interrupted(
                     reply && !reply->refused() ? QStringLiteral("scan stopped")
                                                : QStringLiteral("could not stop the scan: %1")
                                                      .arg(reply ? QStringLiteral("the board refused") : error),
                     data));
             });
}

void StreamJob::begin_watching()
{
    connect(&listener_, &ScanListener::batch_received, this, &StreamJob::on_batch);
    // The listener's drop count runs on across watches, so this job's share is the difference from
    // here.
    dropped_at_start_ = listener_.datagrams_dropped();
    // The flag and the clock must be set before on_tick() below, which reads both through
    // figures().
    watching_ = true;
    clock_.start();
    timer_->start(int(std::lround(seconds_ * 1000.0)));
    tick_->start();
    on_tick();
}

void StreamJob::on_batch(const ScanBatch& batch)
{
    if (!watching_)
        return;
    // Entries are taken in arrival order because scans and status reports share one numbering.
    // With scans 1 and 3 and status 2, feeding all scans first would give the tracker 1, 3, 2.
    for (const ScanBatch::Entry& e : batch.order) {
        if (e.kind == ScanBatch::Kind::Scan) {
            const ScanFrame& f = batch.frames[e.index];
            if (source_ip_ != 0 && f.source_ip != source_ip_)
                continue;
            const int n = batch.point_count(e.index);
            frames_ += 1;
            points_ += uint64_t(n);
            sequence_.add(f.sequence);
            revolution_.add(f, batch.points.constData() + batch.first_point[e.index], n);
            // Each whole revolution replaces the count of the one before, and clearing starts the
            // next; an unfinished one at the end is not reported.
            if (revolution_.complete()) {
                points_per_rev_ = revolution_.size();
                revolution_.clear();
            }
        } else {
            const StatusReport& s = batch.statuses[e.index];
            if (source_ip_ != 0 && s.source_ip != source_ip_)
                continue;
            sequence_.add(s.sequence);  // the board numbers its status frames with its scans
        }
    }
}

QJsonObject StreamJob::figures() const
{
    // The floor of 1 ms keeps the rates from dividing by zero on the first tick; before watching
    // starts the time is 0 and the rates are given as 0. As an example, 300 frames in 3.004 s are
    // 99.87 per second, reported as 99.9.
    const double elapsed = watching_ || done_ ? std::max(clock_.elapsed() / 1000.0, 0.001) : 0.0;
    QJsonObject o;
    o.insert(QStringLiteral("seconds"), std::round(elapsed * 1000.0) / 1000.0);
    o.insert(QStringLiteral("frames"), double(frames_));
    o.insert(QStringLiteral("points"), double(points_));
    o.insert(QStringLiteral("frames_per_s"), elapsed > 0 ? std::round(frames_ / elapsed * 10.0) / 10.0 : 0.0);
    o.insert(QStringLiteral("points_per_s"), elapsed > 0 ? std::round(points_ / elapsed * 10.0) / 10.0 : 0.0);
    o.insert(QStringLiteral("lost"), double(sequence_.lost));
    o.insert(QStringLiteral("dropped"), double(listener_.datagrams_dropped() - dropped_at_start_));
    o.insert(QStringLiteral("points_per_rev"), points_per_rev_);
    if (!reply_ms_.isEmpty())
        o.insert(QStringLiteral("reply_ms"), reply_ms_);
    return o;
}

void StreamJob::on_tick()
{
    const QJsonObject o = figures();
    // A watch of a given length says how much of it is left; one until
    // Ctrl-C (a recording) says so.
    const double left = seconds_ - clock_.elapsed() / 1000.0;
    // The time left is rounded up, so 2.3 s reads as 3, and held at 0 should a tick come late.
    emit progress(QStringLiteral("%1 frames, %2 frames/s, %3 points/s, %4 lost, %5")
                      .arg(frames_)
                      .arg(o.value(QStringLiteral("frames_per_s")).toDouble(), 0, 'f', 1)
                      .arg(o.value(QStringLiteral("points_per_s")).toDouble(), 0, 'f', 1)
                      .arg(sequence_.lost)
                      .arg(seconds_ >= 1e8
                               ? QStringLiteral("Ctrl-C to stop")
                               : QStringLiteral("%1 s left").arg(std::max(0.0, std::ceil(left)), 0, 'f', 0)));
}

void StreamJob::end()
{
    tick_->stop();
    const QJsonObject data = figures();
    watching_ = false;
    disconnect(&listener_, &ScanListener::batch_received, this, &StreamJob::on_batch);
    if (session_)
        session_->send(TcpCommand::LIDAR_STOP);  // the scan was ours to start; stopping it is best effort
    // Status reports do not raise frames_, so a board that sent only those still ends as
    // unreachable.
    if (frames_ == 0) {
        finish(JobOutcome::failed(
            ExitCode::Unreachable,
            QStringLiteral("no scan data arrived on port %1 within %2 s; %3")
                .arg(listener_.port())
                .arg(seconds_)
                .arg(session_ ? QStringLiteral(
                                    "the board was told to scan: check where it sends (lidarctl config get TARGET)")
                              : QStringLiteral(
                                    "a board sends only once told to (stream --start TARGET, or scan start TARGET)")),
            data));
        return;
    }
    // Passing here means only that scans arrived; whether the rate and losses are good enough is
    // for whoever judges the figures.
    finish({ExitCode::Passed, data, QString()});
}

// Only the first outcome gets through; later calls do nothing.
void StreamJob::finish(const JobOutcome& outcome)
{
    if (done_)
        return;
    done_ = true;
    emit finished(outcome);
}
