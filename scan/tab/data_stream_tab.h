#pragma once
// The Data Stream tab: UDP receiver control, counters, live rate and loss,
// the polar view, the details of the latest scan, recording, replay and
// export, and the three stream commands of the command link. The figures,
// the recording and the replay are kept by widget-free parts
// (StreamStatistics, RecordingController, ReplayController); the tab lays
// out the widgets that show them and feeds every batch, live or replayed,
// through one path.

#include "scan/record/replay_controller.h"
#include "scan/record/scan_export.h"
#include "scan/tab/scan_details_pane.h"
#include "scan/tab/stream_display.h"
#include "scan/udp_client.h"

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

class DeviceSession;
class LidarVisualizer;
class PcapRecorder;
class QCheckBox;
class QDateTime;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;
class RecordingController;
class RecordingLabel;
class ReplayPanel;
struct DeviceTarget;

class DataStreamTab : public QWidget {
    Q_OBJECT
public:
    explicit DataStreamTab(DeviceSession& session, QWidget* parent = nullptr);
    ~DataStreamTab() override;

    UdpClient& udp_client() { return *udp_client_; }
    uint64_t total_frames() const { return display_->statistics().frames(); }
    uint64_t total_points() const { return display_->statistics().points(); }
    // Frames missing from the sequence numbers since the last start.
    uint64_t frames_lost() const { return display_->statistics().lost(); }
    static constexpr int STATUS_BLOCKS_KEPT = ScanDetailsPane::STATUS_BLOCKS_KEPT;
    static constexpr int SEEK_LOOKBACK_DATAGRAMS = ReplayController::SEEK_LOOKBACK_DATAGRAMS;

    void toggle_udp_listening();
    // Everything one wake of the receiver took: counted exactly as if each
    // record had come on its own, in order, and shown as those would leave
    // the tab (the status reports after the last scan with the details' next
    // rewrite).
    void on_scan_batch_received(const ScanBatch& batch) { display_->show_batch(batch); }
    // What the receiver (or a replay) hands over: queued and worked through
    // in slices, each batch as on_scan_batch_received.
    void take_batch(ScanBatch batch);
    // Batches handed over and not worked through yet.
    int waiting_batches() const { return display_->waiting(); }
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
    const PcapRecorder* recorder() const;
    // "Open Recording…": plays a capture through the decoder and this tab as
    // if it came live. Listening stops first; starting to listen closes it.
    void open_recording();
    void close_replay();
    ReplayPlayer& replay_player() { return replay_.player(); }
    bool is_replaying() const { return replay_panel_ != nullptr; }
    // "Export…": the current revolution to a file of one of the export formats.
    void export_revolution();
    // "Export Range…" of an open recording.
    void export_replay_range();
    // The revolution the scans shown so far build up: what the view draws
    // with persistence and what "Export…" writes.
    const RevolutionBuffer& revolution() const { return display_->revolution(); }

private:
    void build();
    void on_target_changed(const DeviceTarget& target, bool read_from_device);
    // Starts or stops the rate/status refresh as listening, recording or a
    // replay need it.
    void update_live_timer();
    // Recording figures and errors.
    void update_recording_label();
    void stop_recording(const QString& error = QString());
    void start_replay(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int port);

    DeviceSession& session_;
    UdpClient* udp_client_ = nullptr;
    RecordingController* recording_ = nullptr;
    ReplayController replay_;
    std::unique_ptr<StreamFigures> figures_;
    std::unique_ptr<ScanDetailsPane> details_;
    std::unique_ptr<StreamDisplay> display_;
    QTimer* live_timer_ = nullptr;  // keeps the rates current while no scan comes

    ReplayPanel* replay_panel_ = nullptr;
    QSpinBox* udp_port_input_stream_ = nullptr;
    QPushButton* udp_listen_btn_ = nullptr;
    QPushButton* record_btn_ = nullptr;
    QPushButton* open_recording_btn_ = nullptr;
    QPushButton* export_btn_ = nullptr;
    RecordingLabel* recording_label_ = nullptr;
    LidarVisualizer* lidar_visualizer_ = nullptr;
    QCheckBox* auto_update_checkbox_ = nullptr;
    QSpinBox* max_distance_input_ = nullptr;
    QVBoxLayout* controls_col_ = nullptr;
};
