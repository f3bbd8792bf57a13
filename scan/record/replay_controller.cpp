#include "scan/record/replay_controller.h"

#include "core/clock.h"
#include "scan/scan_codec.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>

ReplayController::ReplayController(std::function<bool()> busy, QObject* parent)
    : QObject(parent),
      busy_(std::move(busy))
{
    player_ = new ReplayPlayer(this);
    connect(player_, &ReplayPlayer::batch_ready, this, &ReplayController::on_player_batch);
    connect(player_, &ReplayPlayer::state_changed, this, &ReplayController::on_player_state);
    connect(player_, &ReplayPlayer::load_finished, this, &ReplayController::on_loaded);
    connect(player_, &ReplayPlayer::load_progress, this, [this](double duration_s) {
        if (active_)
            emit load_progress(duration_s);
    });
}

void ReplayController::open(const QString& path, int port)
{
    QString error;
    // The file is read on a thread of its own from its first packet on.
    auto recording = ScanRecording::open(path, port, &error);
    if (!recording) {
        emit log_error(QStringLiteral("Replay: ") + error);
        return;
    }
    // A capture's first datagram is mostly there at once; one behind a long
    // stretch of other packets is waited for with the window responsive.
    QElapsedTimer waited;
    waited.start();
    while (recording->empty() && recording->loading() && waited.elapsed() < OPENING_WAIT_MS)
        QThread::usleep(200);
    opening_ = std::move(recording);
    opening_path_ = path;
    opening_port_ = port;
    if (!opening_->empty() || !opening_->loading()) {
        watch_opening();
        return;
    }
    emit opening(true);
    if (!opening_timer_) {
        opening_timer_ = new QTimer(this);
        opening_timer_->setInterval(20);
        connect(opening_timer_, &QTimer::timeout, this, &ReplayController::watch_opening);
    }
    opening_timer_->start();
}

void ReplayController::watch_opening()
{
    if (opening_ && opening_->empty() && opening_->loading())
        return;
    const bool waited = opening_timer_ && opening_timer_->isActive();
    if (waited) {
        opening_timer_->stop();
        emit opening(false);
    }
    const auto recording = std::move(opening_);
    opening_.reset();
    if (!recording)
        return;
    if (recording->empty() && recording->complete()) {
        emit log_error(
            QStringLiteral("Replay: %1 holds no UDP datagrams to port %2").arg(opening_path_).arg(opening_port_));
        return;
    }
    emit ready(recording, opening_path_, opening_port_);
}

bool ReplayController::start(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int)
{
    if (!recording)
        return false;
    active_ = true;
    frame_count_ = 0;
    totals_.assign(1, Totals());
    reports_ = ReportLimiter();
    held_ = false;
    finish_due_ = false;
    path_ = path;
    player_->set_recording(recording);
    apply_speed();
    if (!recording->loading())
        on_loaded();
    player_->play();
    return true;
}

void ReplayController::on_loaded()
{
    const auto recording = player_->recording();
    if (!active_ || !recording)
        return;
    emit loaded();
    emit log_info(QStringLiteral("Replaying %1: %2 datagrams, %3 s")
                      .arg(path_)
                      .arg(recording->size())
                      .arg(recording->duration_s(), 0, 'f', 1));
    // A truncated file plays up to its last whole packet.
    if (!recording->complete())
        emit log_error(QStringLiteral("Replay: ") + recording->message());
}

void ReplayController::close()
{
    if (!active_)
        return;
    active_ = false;
    player_->set_recording(nullptr);
    held_ = false;
    finish_due_ = false;
    flush_reports();
}

void ReplayController::flush_reports()
{
    for (const QString& line : reports_.flush())
        emit datagram_error(line);
}

void ReplayController::play_pause()
{
    if (held_) {  // playing as far as the user knows: the press pauses
        held_ = false;
        emit playing_changed(false);
        return;
    }
    if (player_->state() == ReplayPlayer::State::Playing) {
        player_->pause();
        return;
    }
    if (player_->state() == ReplayPlayer::State::Finished)
        seek(0.0);  // from the start again, counted from 0
    player_->play();
}

void ReplayController::step()
{
    held_ = false;
    player_->step();
}

void ReplayController::set_speed(double factor)
{
    speed_ = factor;
    apply_speed();
}

void ReplayController::apply_speed()
{
    player_->set_fastest(speed_ <= 0);
    if (speed_ > 0)
        player_->set_speed(speed_);
}

void ReplayController::on_player_state(ReplayPlayer::State state)
{
    if (!active_ || held_)
        return;  // a hold of the tab's own is no pause of the user's
    emit playing_changed(state == ReplayPlayer::State::Playing);
    if (state != ReplayPlayer::State::Finished)
        return;
    flush_reports();
    // Its last batches may still wait for the tab.
    finish_due_ = busy_();
    if (!finish_due_)
        emit finished();
}

void ReplayController::caught_up()
{
    if (finish_due_) {
        finish_due_ = false;
        emit finished();
    }
    if (!held_)
        return;
    // The tab has caught up with the replay: it goes on.
    held_ = false;
    player_->resume();  // at the end it finishes rather than starting over
}

void ReplayController::recycle_points(QVector<ScanPoint>&& points)
{
    // The next batch decodes into this one's points: a fresh block each time
    // would fault in its pages all over again.
    if (points.isDetached() && points.capacity() > spare_points_.capacity())
        spare_points_ = std::move(points);
}

// The same road as a batch from the receiver: decode_datagram into a
// ScanBatch, handed over in order with the reports of bad datagrams.
void ReplayController::on_player_batch(const ReplayBatch& rb)
{
    ScanBatch batch;
    batch.points = std::move(spare_points_);
    batch.points.resize(0);
    batch.order.reserve(rb.count);
    batch.frames.reserve(rb.count);
    batch.first_point.reserve(rb.count);
    batch.points.reserve(rb.count * UNIFIED_MAX_POINTS_PER_FRAME);
    DecodedDatagram out;
    out.shared_points = &batch.points;
    const int64_t now = monotonic_ms();
    for (const QString& line : reports_.due(now))
        emit datagram_error(line);
    for (int i = 0; i < rb.count; ++i) {
        const int first_point = batch.points.size();
        switch (decode_datagram(rb.data(i), rb.size(i), frame_count_, out)) {
        case DatagramKind::Scan: batch.add_decoded(std::move(out.frame), first_point); break;
        case DatagramKind::Status: batch.add(std::move(out.status)); break;
        case DatagramKind::Error:
            if (reports_.admit(out.error, now)) {
                if (!batch.empty())
                    emit batch_ready(std::move(batch));  // what came before the report is handled before it
                batch = ScanBatch();
                out.shared_points = &batch.points;
                emit datagram_error(out.error);
            }
            break;
        case DatagramKind::Ignored: break;
        }
    }
    if (!batch.empty())
        emit batch_ready(std::move(batch));
    // Played faster than the tab takes it: the player waits for the tab
    // instead of the queue growing.
    if (busy_() && player_->state() == ReplayPlayer::State::Playing) {
        held_ = true;
        player_->pause();
    }
}

ReplayController::Totals ReplayController::totals_before(int index)
{
    const auto recording = player_->recording();
    if (totals_.empty())
        totals_.assign(1, Totals());
    if (!recording)
        return totals_.front();
    index = std::min(index, recording->size());
    DecodedDatagram out;
    while (int(totals_.size()) <= index) {
        const int i = int(totals_.size()) - 1;
        Totals t = totals_.back();
        uint32_t number = uint32_t(t.frames);
        if (decode_datagram(recording->data(i), recording->size_of(i), number, out) == DatagramKind::Scan) {
            t.frames += 1;
            t.points += uint64_t(out.frame.points.size());
        }
        totals_.push_back(t);
    }
    return totals_[size_t(index)];
}

void ReplayController::seek(double seconds)
{
    if (!active_)
        return;
    player_->seek(seconds);
    const int pos = player_->position();
    // The counters stand where the recording does: a replay to its end counts
    // each scan of the file once, however it was stepped and sought.
    Position p;
    p.totals = totals_before(pos);
    frame_count_ = uint32_t(p.totals.frames);
    // The scans just before the new position, for the view to start from.
    const auto recording = player_->recording();
    const int first = std::max(0, pos - SEEK_LOOKBACK_DATAGRAMS);
    DecodedDatagram out;
    out.shared_points = &p.before.points;
    uint32_t number = uint32_t(totals_before(first).frames);
    for (int i = first; recording && i < pos; ++i) {
        const int first_point = p.before.points.size();
        if (decode_datagram(recording->data(i), recording->size_of(i), number, out) == DatagramKind::Scan)
            p.before.add_decoded(std::move(out.frame), first_point);
    }
    emit moved(p);
    // A hold of the tab's own waited for the batches the move dropped.
    if (held_) {
        held_ = false;
        player_->resume();  // at the end it finishes rather than starting over
    }
}
