#pragma once
// The Data Stream tab: UDP receiver control, counters, live rate and loss,
// the polar view, the details of the latest scan, and the three stream
// commands of the command link.

#include "session/ui_work_queue.h"
#include "scan/replay_player.h"
#include "scan/revolution_buffer.h"
#include "scan/scan_codec.h"
#include "scan/scan_records.h"
#include "scan/udp_client.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class DeviceSession;
class QDateTime;
class PcapRecorder;
class ReplayPanel;
struct DeviceTarget;
class LidarVisualizer;
class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QTimer;
class QVBoxLayout;

class DataStreamTab : public QWidget {
    Q_OBJECT
public:
    explicit DataStreamTab(DeviceSession& session, QWidget* parent = nullptr);
    ~DataStreamTab() override;

    UdpClient& udp_client() { return *udp_client_; }
    uint64_t total_frames() const { return total_frames_; }
    uint64_t total_points() const { return total_points_; }
    // Frames missing from the sequence numbers since the last start.
    uint64_t frames_lost() const { return sequence_.lost; }
    // Status blocks the details pane keeps below a scan, the newest ones.
    static constexpr int STATUS_BLOCKS_KEPT = 100;
    // A seek rebuilds the view from at most this many datagrams before the
    // new position (the last revolution among them).
    static constexpr int SEEK_LOOKBACK_DATAGRAMS = 2048;

    void toggle_udp_listening();
    // Everything one wake of the receiver took: counted exactly as if each
    // record had come on its own, in order, and shown as those would leave
    // the tab (the status reports after the last scan with the details' next
    // rewrite).
    void on_scan_batch_received(const ScanBatch& batch);
    // What the receiver (or a replay) hands over: queued and worked through
    // in slices, each batch as on_scan_batch_received.
    void take_batch(ScanBatch batch);
    // Batches handed over and not worked through yet.
    int waiting_batches() const { return int(batches_.size()); }
    void on_udp_error(const QString& message);
    void clear_visualizer();
    void start_data_stream();
    void stop_data_stream();
    void get_data_once();

    // "Record…" / "Stop Recording": every datagram the receiver takes goes to
    // a pcap file, written off the UI thread.
    void toggle_recording();
    // The file name "Record…" proposes for a recording started at `at`.
    static QString proposed_recording_name(const QDateTime& at);
    bool is_recording() const;
    // The recording of the last "Record…" (null before the first).
    const PcapRecorder* recorder() const { return recorder_.get(); }
    // "Open Recording…": plays a capture through the decoder and this tab as
    // if it came live. Listening stops first; starting to listen closes it.
    void open_recording();
    void close_replay();
    ReplayPlayer& replay_player() { return *player_; }
    bool is_replaying() const { return replay_panel_ != nullptr; }
    // "Export…": the current revolution to CSV, PLY or PCD.
    void export_revolution();
    // "Export Range…" of an open recording.
    void export_replay_range();
    // The revolution the scans shown so far build up: what the view draws
    // with persistence and what "Export…" writes.
    const RevolutionBuffer& revolution() const { return revolution_; }

private:
    // Lays out the widgets (data_stream_tab_widgets.cpp).
    void build();
    // The bookkeeping of one scan of `points` points: counters, sequence, the
    // progress line.
    void count_scan(const ScanFrame& frame, int points);
    // Shows a scan: the view (when "Auto Update" is on), counters and details.
    void show_scan(const ScanFrame& frame);
    // Counters and details are rewritten at most every scan_display_refresh_ms;
    // a scan arriving sooner waits here and the newest one is shown.
    void refresh_scan_display(const ScanFrame& frame);
    // Rewrites counters and details now when the last rewrite is long enough
    // ago, else once it is.
    void request_display_refresh();
    // Shows the pending scan and status reports now.
    void flush_scan_display();
    void on_target_changed(const DeviceTarget& target, bool read_from_device);
    // Rate, loss and drop labels, from the counters as they stand.
    void update_live_labels();
    void reset_live_figures();
    // Appends status blocks below the scan in the details pane, dropping the
    // oldest ones beyond STATUS_BLOCKS_KEPT.
    void append_status_blocks(const QStringList& blocks);
    // Starts or stops the rate/status refresh as listening, recording or a
    // replay need it.
    void update_live_timer();
    void reset_counters();
    // Recording figures and errors.
    void update_recording_label();
    void on_recording_error(const QString& message);
    void stop_recording(const QString& error = QString());
    // A replayed range of datagrams, decoded into a batch like the receiver's.
    void on_replay_batch(const ReplayBatch& batch);
    // Moves the replay to `seconds`: the counters stand at what the recording
    // holds before the new position, and the view and details show the scans
    // just before it, playing or not.
    void seek_replay(double seconds);
    // Scans and points of the open recording's datagrams before `index`.
    struct ReplayTotals {
        uint64_t frames = 0;
        uint64_t points = 0;
    };
    ReplayTotals replay_totals_before(int index);
    void on_replay_state(ReplayPlayer::State state);
    void log_replay_finished();
    // The recording is read to its end (or as far as it could be).
    void on_replay_loaded();
    // An opened recording whose first datagram is still being looked for.
    void watch_opening();
    void start_replay(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int port);
    // Adds the scans of a batch that can still be seen in the last
    // revolution, while the view takes new scans ("Auto Update" on, not
    // frozen).
    void add_to_revolution(const ScanBatch& batch);

    DeviceSession& session_;
    UdpClient* udp_client_ = nullptr;
    uint64_t total_frames_ = 0;
    uint64_t total_points_ = 0;
    ScanFrame pending_scan_;
    bool scan_pending_ = false;  // pending_scan_ is not shown yet
    // Status reports of batches not yet in the details pane (the newest
    // STATUS_BLOCKS_KEPT), after pending_scan_ when that is pending too.
    std::deque<StatusReport> pending_statuses_;
    QTimer* display_timer_ = nullptr;  // the next rewrite, while one is due
    int64_t scan_display_shown_ms_ = -1;
    SequenceTracker sequence_;
    // Counter readings of about the last second, oldest first: the rates.
    struct RateSample {
        int64_t ms;
        uint64_t frames;
        uint64_t points;
    };
    std::deque<RateSample> rate_samples_;
    QTimer* live_timer_ = nullptr;  // keeps the rates current while no scan comes
    // The details pane: the text blocks before the first status block (the
    // scan), and how many blocks each status block after it took, oldest first.
    int status_base_block_ = 0;
    std::deque<int> status_blocks_;
    // Received batches not yet worked through, oldest first.
    // Received batches, worked through in slices of scan_ui_slice_ms. Batches
    // waiting here still count towards the receiver's backlog, which
    // therefore stays bounded.
    UiWorkQueue<ScanBatch> batches_;
    QVector<ScanPoint> spare_points_;  // a handled batch's points, for the replay's next one

    std::shared_ptr<PcapRecorder> recorder_;
    bool recording_drop_logged_ = false;
    QString recording_folder_;  // where the last recording of this run went
    ReplayPlayer* player_ = nullptr;
    ReplayPanel* replay_panel_ = nullptr;
    // The replay is paused by the tab (not the user) while batches wait.
    bool replay_held_ = false;
    bool replay_finish_due_ = false;  // finished; its totals are logged once the tab has taken every batch
    double replay_speed_ = 1.0;  // 0: as fast as possible; kept across recordings
    uint32_t replay_frame_count_ = 0;
    // [i]: the totals of the recording's datagrams before i, decoded as far
    // as a seek has needed them.
    std::vector<ReplayTotals> replay_totals_;
    QString replay_path_;
    ReportLimiter replay_reports_;
    // While "Opening…": the recording, its file and port, and the timer that
    // looks whether its first datagram has come.
    std::shared_ptr<const ScanRecording> opening_;
    QString opening_path_;
    int opening_port_ = 0;
    QTimer* opening_timer_ = nullptr;
    // Accumulated once, here: the view paints it (its revolution source) and
    // "Export…" writes it, so the file holds what the view shows.
    RevolutionBuffer revolution_;

    QSpinBox* udp_port_input_stream_ = nullptr;
    QPushButton* udp_listen_btn_ = nullptr;
    QPushButton* record_btn_ = nullptr;
    QPushButton* open_recording_btn_ = nullptr;
    QPushButton* export_btn_ = nullptr;
    QLabel* recording_label_ = nullptr;
    QLabel* frame_count_label_ = nullptr;
    QLabel* point_count_label_ = nullptr;
    QLabel* frame_rate_label_ = nullptr;
    QLabel* point_rate_label_ = nullptr;
    QLabel* frames_lost_label_ = nullptr;
    QLabel* datagrams_dropped_label_ = nullptr;
    QLabel* ui_dropped_label_ = nullptr;
    LidarVisualizer* lidar_visualizer_ = nullptr;
    QCheckBox* auto_update_checkbox_ = nullptr;
    QSpinBox* max_distance_input_ = nullptr;
    QTextEdit* data_display_ = nullptr;
    QVBoxLayout* controls_col_ = nullptr;
};
