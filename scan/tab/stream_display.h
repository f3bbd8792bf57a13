#pragma once
// How the Data Stream tab shows a stream, live or replayed: every batch
// handed over is queued and worked through in slices, counted in the
// stream's figures, added to the revolution the view draws and "Export…"
// writes, and shown in the view, the counters and the details pane, those
// rewritten at most every scan_display_refresh_ms.

#include "scan/revolution_buffer.h"
#include "scan/stream_statistics.h"
#include "scan/tab/scan_details_pane.h"
#include "scan/tab/stream_figures.h"
#include "scan/udp_client.h"
#include "session/ui_work_queue.h"

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>

class DeviceSession;
class LidarVisualizer;
class QCheckBox;
class QTimer;

class StreamDisplay : public QObject {
    Q_OBJECT
public:
    // The widgets belong to the tab, and outlive the display.
    StreamDisplay(DeviceSession& session, const UdpClient& receiver, LidarVisualizer* view, QCheckBox* auto_update,
                  StreamFigures* figures, ScanDetailsPane* details, QObject* parent = nullptr);
    ~StreamDisplay() override;

    const StreamStatistics& statistics() const { return stats_; }
    const RevolutionBuffer& revolution() const { return revolution_; }

    // Queued and worked through in slices, each as show_batch.
    void take(ScanBatch batch);
    int waiting() const { return int(batches_.size()); }
    // Every batch taken: after the last of a run of them.
    void set_on_caught_up(std::function<void()> f) { batches_.set_on_caught_up(std::move(f)); }
    // A taken batch's points, handed back for the next one to decode into.
    void set_on_taken(std::function<void(QVector<ScanPoint>&&)> f) { on_taken_ = std::move(f); }

    // Counted exactly as if each record had come on its own, in order, and
    // shown as those would leave the tab (the status reports after the last
    // scan with the details' next rewrite).
    void show_batch(const ScanBatch& batch);
    // A replay's figures are its own: no progress line, no socket drops.
    void set_replaying(bool on) { replaying_ = on; }
    // Counters back to 0; the view keeps what it shows.
    void reset_counters();
    // The stream stopped: rates to 0.
    void stop_rates();
    // Batches waiting are dropped; the figures stand at `frames` and
    // `points`, and the view and details show the scans of `before`.
    void restart_at(uint64_t frames, uint64_t points, const ScanBatch& before);
    // Empties the view and the revolution.
    void clear_view();
    // Rate, loss and drop labels, from the figures as they stand.
    void update_live_labels();

signals:
    // The live labels were brought up to date.
    void live_labels_updated();

private:
    void add_to_revolution(const ScanBatch& batch);
    void show_scan(const ScanFrame& frame);
    void request_refresh();
    void flush();

    DeviceSession& session_;
    const UdpClient& receiver_;
    LidarVisualizer* view_;
    QCheckBox* auto_update_;
    StreamFigures* figures_;
    ScanDetailsPane* details_;
    StreamStatistics stats_;
    bool replaying_ = false;
    std::function<void(QVector<ScanPoint>&&)> on_taken_;
    // Received batches, worked through in slices of scan_ui_slice_ms. Batches
    // waiting here still count towards the receiver's backlog, which
    // therefore stays bounded.
    UiWorkQueue<ScanBatch> batches_;
    ScanFrame pending_scan_;
    bool scan_pending_ = false;  // pending_scan_ is not shown yet
    // Status reports not yet in the details pane (the newest
    // STATUS_BLOCKS_KEPT), after pending_scan_ when that is pending too.
    std::deque<StatusReport> pending_statuses_;
    QTimer* refresh_timer_ = nullptr;  // the next rewrite, while one is due
    int64_t shown_ms_ = -1;
    // Accumulated once, here: the view paints it (its revolution source) and
    // "Export…" writes it, so the file holds what the view shows.
    RevolutionBuffer revolution_;
};
