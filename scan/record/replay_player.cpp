/*
 * Plays a recording back by moving an index through its datagrams and emitting them as batches on
 * the thread the player lives on. Playing is a loop: schedule() arms a one-shot timer for the
 * datagram at pos_, and tick() emits what is due, moves pos_ on and schedules again. ReplayClock
 * turns recording time into wall time, so it is anchored afresh whenever playing starts, jumps or
 * changes pace. The recording may grow while it plays: pos_ at size() means the end only once
 * loading() is false.
 */
#include "scan/record/replay_player.h"

#include "core/clock.h"

#include <algorithm>
#include <chrono>

int64_t ReplayClock::now_ns()
{
    return monotonic_ns();
}

ReplayPlayer::ReplayPlayer(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<ReplayBatch>("ReplayBatch");
    qRegisterMetaType<ReplayPlayer::State>("ReplayPlayer::State");
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ReplayPlayer::tick);
    load_timer_.setInterval(LOAD_REPORT_MS);
    connect(&load_timer_, &QTimer::timeout, this, &ReplayPlayer::watch_load);
}

// A failed open returns before set_recording(), so the recording already in place stays with its
// position and state.
bool ReplayPlayer::load(const QString& path, int port, QString* error)
{
    auto rec = ScanRecording::open(path, port, error);
    if (!rec)
        return false;
    set_recording(std::move(rec));
    return true;
}

void ReplayPlayer::set_recording(std::shared_ptr<const ScanRecording> recording)
{
    timer_.stop();
    load_timer_.stop();
    rec_ = std::move(recording);
    pos_ = 0;
    restarted_ = false;
    anchor_due_ = false;
    set_state(rec_ ? State::Paused : State::Empty);
    if (rec_ && rec_->loading())
        load_timer_.start();
}

// Polled only for a recording still loading when set_recording() took it; one already loaded by
// then gets no load_finished() from here.
void ReplayPlayer::watch_load()
{
    if (!rec_) {
        load_timer_.stop();
        return;
    }
    if (rec_->loading()) {
        emit load_progress(rec_->duration_s());
        return;
    }
    load_timer_.stop();
    emit load_progress(rec_->duration_s());
    emit load_finished();
}

void ReplayPlayer::set_state(State s)
{
    if (s == state_)
        return;
    state_ = s;
    emit state_changed(s);
}

void ReplayPlayer::set_speed(double factor)
{
    // Keep the datagram that is due next where it is in wall time terms.
    clock_.set_speed(factor);
    if (state_ == State::Playing && rec_ && pos_ < rec_->size()) {
        // Without a new anchor the time already played would be rescaled: 10 s in at speed 1, a
        // switch to 2 would make everything up to 20 s due at once.
        clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
        schedule();
    }
}

void ReplayPlayer::set_fastest(bool on)
{
    fastest_ = on;
    if (state_ == State::Playing && rec_ && pos_ < rec_->size()) {
        clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
        schedule();
    }
}

double ReplayPlayer::position_s() const
{
    if (!rec_ || rec_->empty())
        return 0.0;
    // At the end pos_ equals size(), one past the last datagram, so the last one's time is given.
    return rec_->offset_s(std::min(pos_, rec_->size() - 1));
}

void ReplayPlayer::play()
{
    if (!rec_ || (rec_->empty() && !rec_->loading()) || state_ == State::Playing)
        return;
    if (pos_ >= rec_->size() && !rec_->loading())
        pos_ = 0;  // played to the end before: from the start again
    // A recording whose first datagram is still being read starts when it comes.
    anchor_due_ = pos_ >= rec_->size();
    if (!anchor_due_)
        clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
    set_state(State::Playing);
    schedule();
}

void ReplayPlayer::resume()
{
    if (!rec_ || state_ != State::Paused)
        return;
    anchor_due_ = pos_ >= rec_->size();
    // Wall time ran on during the pause; the old anchor would make the datagrams of that stretch
    // due together.
    if (!anchor_due_)
        clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
    set_state(State::Playing);
    schedule();
}

void ReplayPlayer::pause()
{
    if (state_ != State::Playing)
        return;
    timer_.stop();
    set_state(State::Paused);
}

bool ReplayPlayer::step()
{
    if (!rec_ || pos_ >= rec_->size())
        return false;
    timer_.stop();
    set_state(State::Paused);
    const int i = pos_++;
    emit_range(i, 1, false);
    return true;
}

void ReplayPlayer::seek(double seconds)
{
    if (!rec_)
        return;
    pos_ = rec_->index_at(seconds);
    if (state_ == State::Playing) {
        if (pos_ < rec_->size()) {
            anchor_due_ = false;
            clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
            schedule();
        } else {
            tick();  // sought past the end: finish (or loop)
        }
    } else if (state_ == State::Finished && pos_ < rec_->size()) {
        // ReplayController::play_pause() rewinds a Finished replay to 0, which would lose the
        // position just sought.
        set_state(State::Paused);
    }
}

void ReplayPlayer::schedule()
{
    if (state_ != State::Playing || !rec_)
        return;
    if (pos_ >= rec_->size() && rec_->loading()) {
        timer_.start(LOAD_WAIT_MS);  // played all there is so far
        return;
    }
    if (fastest_ || pos_ >= rec_->size()) {
        timer_.start(0);
        return;
    }
    const int64_t wait_ns = clock_.due_wall_ns(rec_->time_ns(pos_)) - ReplayClock::now_ns();
    // Whole milliseconds, rounded up: waking early would only wake again.
    const int64_t ms = wait_ns <= 0 ? 0 : (wait_ns + 999999) / 1000000;
    // The cap keeps the value within int; after a longer gap tick() finds nothing due and
    // schedules again.
    timer_.start(int(std::min<int64_t>(ms, 24 * 3600 * 1000)));
}

void ReplayPlayer::emit_range(int first, int count, bool restarted)
{
    ReplayBatch b;
    b.recording = rec_;
    b.first = first;
    b.count = count;
    b.restarted = restarted;
    emit batch_ready(b);
}

void ReplayPlayer::tick()
{
    if (state_ != State::Playing || !rec_)
        return;
    const int n = rec_->size();
    if (pos_ >= n && rec_->loading()) {
        schedule();  // more is on its way
        return;
    }
    if (anchor_due_ && pos_ < n) {
        anchor_due_ = false;
        clock_.anchor(rec_->time_ns(pos_), ReplayClock::now_ns());
    }
    if (pos_ >= n) {
        if (loop_ && n > 0) {
            pos_ = 0;
            // Kept until a batch really goes out, which then carries the mark.
            restarted_ = true;
            clock_.anchor(rec_->time_ns(0), ReplayClock::now_ns());
        } else {
            set_state(State::Finished);
            emit finished();
            return;
        }
    }
    int end;
    if (fastest_) {
        end = std::min(n, pos_ + FASTEST_BATCH);
    } else {
        const int64_t now = ReplayClock::now_ns();
        const int limit = std::min(n, pos_ + PACED_BATCH);
        end = pos_;
        // At speed 2, datagrams recorded at 0, 10 and 20 ms are due 0, 5 and 10 ms after the
        // anchor: a tick at 5 ms sends two, and schedule() waits 5 ms for the third.
        while (end < limit && clock_.due_wall_ns(rec_->time_ns(end)) <= now)
            ++end;
    }
    if (end > pos_) {
        const int first = pos_;
        const bool restarted = restarted_;
        pos_ = end;  // before the emit: a listener may pause or seek from inside it
        restarted_ = false;
        emit_range(first, end - first, restarted);
    }
    // If a listener paused or removed the recording during the emit, schedule() returns without
    // arming the timer.
    schedule();
}
