#pragma once
// Plays a recording of the scan stream back as batches of datagrams, for the
// Data Stream tab to decode like live ones (decode_datagram() in scan_codec).
// Widget-free: driven by timers of the thread it lives on.
//
// Pace: as recorded (speed 1), N times faster or slower (speed N), or as fast
// as possible (one batch per turn of the event loop, so pause and seek still
// get through). Pause, step one datagram, seek to a time, loop at the end.

#include "scan/record/pcap_reader.h"
#include "scan/record/scan_recording.h"

#include <QMetaType>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>

// Maps the recording's time onto the wall clock for a replay at a speed.
class ReplayClock {
public:
    void set_speed(double factor) { speed_ = factor > 0 ? factor : 1.0; }
    double speed() const { return speed_; }
    // From now on, recording time `recording_ns` is wall time `wall_ns`.
    void anchor(int64_t recording_ns, int64_t wall_ns)
    {
        rec0_ = recording_ns;
        wall0_ = wall_ns;
    }
    // The wall time at which recording time `recording_ns` is due.
    int64_t due_wall_ns(int64_t recording_ns) const { return wall0_ + int64_t(double(recording_ns - rec0_) / speed_); }
    // Steady clock, nanoseconds.
    static int64_t now_ns();

private:
    double speed_ = 1.0;
    int64_t rec0_ = 0;
    int64_t wall0_ = 0;
};

// Datagrams [first, first + count) of a recording, in order. Copies share
// the recording; nothing is copied per datagram.
struct ReplayBatch {
    std::shared_ptr<const ScanRecording> recording;
    int first = 0;
    int count = 0;
    bool restarted = false;  // the first batch after a loop back to the start
    const char* data(int i) const { return recording->data(first + i); }
    int size(int i) const { return recording->size_of(first + i); }
};
Q_DECLARE_METATYPE(ReplayBatch)

class ReplayPlayer : public QObject {
    Q_OBJECT
public:
    enum class State {
        Empty,
        Paused,
        Playing,
        Finished
    };
    Q_ENUM(State)

    // Most datagrams in one batch when playing as fast as possible.
    static constexpr int FASTEST_BATCH = 1024;
    // Most datagrams in one batch at a given pace (when far behind).
    static constexpr int PACED_BATCH = 4096;
    // While a recording still loads: how often the player looks for more when
    // it has played all there is, and how often it says how far the load got.
    static constexpr int LOAD_WAIT_MS = 2;
    static constexpr int LOAD_REPORT_MS = 100;

    explicit ReplayPlayer(QObject* parent = nullptr);

    // Opens `path` (datagrams to `port`) and stands paused at its start,
    // loading on while it plays. False with *error when it cannot be read at
    // all; a truncated file loads what it holds and notice() says so.
    bool load(const QString& path, int port = PcapReader::DEFAULT_PORT, QString* error = nullptr);
    void set_recording(std::shared_ptr<const ScanRecording> recording);
    std::shared_ptr<const ScanRecording> recording() const { return rec_; }
    // Why the recording ended early, if it did (e.g. "... truncated after packet 17 ...").
    QString notice() const { return rec_ ? rec_->message() : QString(); }

    void set_speed(double factor);
    double speed() const { return clock_.speed(); }
    void set_fastest(bool on);
    bool fastest() const { return fastest_; }
    void set_loop(bool on) { loop_ = on; }

    // Plays from the position; from the start when it stands at the end.
    void play();
    void pause();
    // Plays on from where it was paused: at the end it finishes rather than
    // starting over (a pause of the caller's own, not a user's Play).
    void resume();
    // Hands over the next datagram alone and stays paused; false at the end.
    bool step();
    // Moves to the first datagram at or after `seconds` from the start.
    void seek(double seconds);

    State state() const { return state_; }
    int position() const { return pos_; }  // index of the next datagram
    double position_s() const;
    double duration_s() const { return rec_ ? rec_->duration_s() : 0.0; }

signals:
    void batch_ready(const ReplayBatch& batch);
    // While the recording loads, now and then: its length so far.
    void load_progress(double duration_s);
    // The recording is loaded as far as it could be (see notice()).
    void load_finished();
    void state_changed(ReplayPlayer::State state);
    void finished();

private:
    void tick();
    void watch_load();
    void set_state(State s);
    void schedule();
    void emit_range(int first, int count, bool restarted);

    std::shared_ptr<const ScanRecording> rec_;
    ReplayClock clock_;
    QTimer timer_;
    QTimer load_timer_;
    State state_ = State::Empty;
    int pos_ = 0;
    bool fastest_ = false;
    bool loop_ = false;
    bool restarted_ = false;
    bool anchor_due_ = false;  // playing began before the datagram at pos_ was read
};
