#pragma once
// The course of one replay on the Data Stream tab, without its widgets:
// opening a capture (waiting for its first datagram), playing, pausing,
// stepping and seeking, decoding the player's datagrams into batches as the
// receiver hands them over, holding the player while the tab catches up, and
// the totals a seek puts the counters at. The tab shows what it says and
// feeds its batches through the same path as live ones.

#include "core/report_limiter.h"
#include "scan/record/replay_player.h"
#include "scan/udp_client.h"

#include <QObject>
#include <QString>
#include <QVector>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

class ReplayController : public QObject {
    Q_OBJECT
public:
    // A seek rebuilds the view from at most this many datagrams before the
    // new position (the last revolution among them).
    static constexpr int SEEK_LOOKBACK_DATAGRAMS = 2048;
    // Longest open() waits for a recording's first datagram before it
    // reports opening(true) and looks again from the event loop.
    static constexpr int OPENING_WAIT_MS = 40;

    // `busy` tells whether batches handed over are still waiting to be taken.
    explicit ReplayController(std::function<bool()> busy, QObject* parent = nullptr);

    ReplayPlayer& player() { return *player_; }
    bool is_active() const { return active_; }
    const QString& path() const { return path_; }

    // Opens the capture at `path` (its datagrams to `port`): ready() once its
    // first datagram is there (at once or later), log_error() when it
    // cannot be read.
    void open(const QString& path, int port);
    // Plays `recording` from its start; false (and logged) when it holds no
    // datagram at all.
    bool start(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int port);
    // Ends the replay; any summed-up reports still open are reported.
    void close();

    // Play/Pause as the user presses it: pauses a playing (or held) replay,
    // plays a paused one, and one that has finished from its start again.
    void play_pause();
    void step();
    // A factor, or 0 for as fast as possible; kept across recordings.
    void set_speed(double factor);
    double speed() const { return speed_; }
    // Moves to `seconds` and reports moved() with where the counters stand.
    void seek(double seconds);

    // The tab has taken every batch: a hold ends, a finish due is logged.
    void caught_up();
    // A taken batch's points, for the next batch to decode into.
    void recycle_points(QVector<ScanPoint>&& points);

    // Scans and points of the recording's datagrams before `index`.
    struct Totals {
        uint64_t frames = 0;
        uint64_t points = 0;
    };
    Totals totals_before(int index);

    // Where a seek left the replay: the totals before the new position and
    // the scans just before it (at most the last revolution's worth).
    struct Position {
        Totals totals;
        ScanBatch before;
    };

signals:
    // While a capture's first datagram is still looked for.
    void opening(bool on);
    void ready(std::shared_ptr<const ScanRecording> recording, const QString& path, int port);
    // The recording is read to its end (or as far as it could be).
    void loaded();
    void load_progress(double duration_s);
    // Decoded datagrams, in order, and reports of bad ones between them.
    void batch_ready(ScanBatch batch);
    void datagram_error(const QString& message);
    // Whether the replay plays, as far as the user is concerned (a hold for
    // the tab is no pause).
    void playing_changed(bool playing);
    void moved(const ReplayController::Position& position);
    // Played to the end and every batch taken.
    void finished();
    void log_info(const QString& text);
    void log_error(const QString& text);

private:
    void on_player_batch(const ReplayBatch& batch);
    void on_player_state(ReplayPlayer::State state);
    void on_loaded();
    void watch_opening();
    void apply_speed();
    void flush_reports();

    std::function<bool()> busy_;
    ReplayPlayer* player_ = nullptr;
    bool active_ = false;
    // Paused by the tab (not the user) while batches wait.
    bool held_ = false;
    bool finish_due_ = false;  // finished; reported once the tab has taken every batch
    double speed_ = 1.0;
    uint32_t frame_count_ = 0;
    // [i]: the totals of the recording's datagrams before i, decoded as far
    // as a seek has needed them.
    std::vector<Totals> totals_;
    QString path_;
    ReportLimiter reports_;
    QVector<ScanPoint> spare_points_;
    // While opening: the recording, its file and port, and the timer that
    // looks whether its first datagram has come.
    std::shared_ptr<const ScanRecording> opening_;
    QString opening_path_;
    int opening_port_ = 0;
    QTimer* opening_timer_ = nullptr;
};
