#include "scan/tab/stream_display.h"

#include "core/clock.h"
#include "core/timings.h"
#include "scan/scan_texts.h"
#include "scan/view/lidar_visualizer.h"
#include "session/device_session.h"

#include <QCheckBox>
#include <QTimer>
#include <algorithm>

StreamDisplay::StreamDisplay(DeviceSession& session, const UdpClient& receiver, LidarVisualizer* view,
                             QCheckBox* auto_update, StreamFigures* figures, ScanDetailsPane* details, QObject* parent)
    : QObject(parent),
      session_(session),
      receiver_(receiver),
      view_(view),
      auto_update_(auto_update),
      figures_(figures),
      details_(details),
      batches_(
          this,
          [this](ScanBatch& batch) {
              show_batch(batch);
              if (on_taken_)
                  on_taken_(std::move(batch.points));
          },
          [] { return timings().scan_ui_slice_ms; })
{
    view_->set_revolution_source(&revolution_);
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    connect(refresh_timer_, &QTimer::timeout, this, &StreamDisplay::flush);
}

StreamDisplay::~StreamDisplay()
{
    // The view outlives revolution_ by a moment.
    view_->set_revolution_source(nullptr);
}

void StreamDisplay::take(ScanBatch batch)
{
    batches_.push(std::move(batch));
}

void StreamDisplay::show_batch(const ScanBatch& batch)
{
    // Counters and sequence follow every record in order. The view and the
    // details end with the batch's last scan and the status reports after it
    // (the scan would replace what came before it before the next paint
    // anyway), so only those are shown, the reports in one edit.
    add_to_revolution(batch);
    int last_scan = -1;
    for (int k = 0; k < batch.order.size(); ++k) {
        const ScanBatch::Entry& e = batch.order[k];
        if (e.kind != ScanBatch::Kind::Scan) {
            stats_.count_status(batch.statuses[e.index].sequence);
            continue;
        }
        stats_.count_scan(batch.frames[e.index].sequence, batch.point_count(e.index));
        last_scan = k;
        // A replay logs its own course (opened, finished with its totals)
        // rather than the stream's line every ten frames: played as fast as
        // possible, a 20 s recording of a 50 000/s stream would write 100 000
        // of them, push the whole session out of the log and take half the
        // replay's time.
        if (stats_.frames() % 10 == 0 && !replaying_)
            session_.log_info(format_frames_received(stats_.frames(), stats_.points()));
    }
    if (last_scan >= 0)
        show_scan(batch.frame(batch.order[last_scan].index));
    // The reports after it go below it, with the details' next rewrite. Of
    // those the pane would keep the newest ones only.
    const int kept = ScanDetailsPane::STATUS_BLOCKS_KEPT;
    const int first = std::max(last_scan + 1, batch.order.size() - kept);
    if (first >= batch.order.size())
        return;
    for (int k = first; k < batch.order.size(); ++k)
        pending_statuses_.push_back(batch.statuses[batch.order[k].index]);
    while (int(pending_statuses_.size()) > kept)
        pending_statuses_.pop_front();
    request_refresh();
}

void StreamDisplay::add_to_revolution(const ScanBatch& batch)
{
    // The revolution is what the view shows: it stays as it is while the view
    // keeps its points.
    if (!auto_update_->isChecked() || view_->frozen())
        return;
    // Only the newest scans of a batch that together sweep one turn can still
    // be seen in the revolution; older ones would be replaced at once. Under a
    // fast stream that spares most of the work.
    int first = batch.frames.size();
    int64_t swept = 0;
    while (first > 0 && swept < RevolutionBuffer::FULL_CIRCLE) {
        --first;
        swept +=
            RevolutionBuffer::sweep_of(batch.points.constData() + batch.first_point[first], batch.point_count(first));
    }
    for (int i = first; i < batch.frames.size(); ++i)
        revolution_.add(batch.frames[i], batch.points.constData() + batch.first_point[i], batch.point_count(i));
}

// New counter texts relayout the whole window, and laying out the details text
// costs a few hundred microseconds (a long status block far more): at
// thousands of records per second that would swamp the UI thread. Counters
// and details are therefore rewritten at most every scan_display_refresh_ms,
// always with the newest values; a slow stream still shows each scan the
// moment it arrives.
void StreamDisplay::show_scan(const ScanFrame& frame)
{
    if (auto_update_->isChecked())
        view_->update_points(frame.points);  // repaints at most once per display frame
    pending_scan_ = frame;
    scan_pending_ = true;
    pending_statuses_.clear();  // the scan replaces them
    request_refresh();
}

void StreamDisplay::request_refresh()
{
    if (refresh_timer_->isActive())
        return;
    const int interval = timings().scan_display_refresh_ms;
    const int64_t now = monotonic_ms();
    if (interval <= 0 || shown_ms_ < 0 || now - shown_ms_ >= interval) {
        flush();
        return;
    }
    refresh_timer_->start(int(std::max<int64_t>(0, interval - (now - shown_ms_))));
}

void StreamDisplay::flush()
{
    if (!scan_pending_ && pending_statuses_.empty())
        return;
    refresh_timer_->stop();
    if (scan_pending_) {
        scan_pending_ = false;
        figures_->show_totals(stats_.frames(), stats_.points());
        details_->show_scan(pending_scan_);
    }
    if (!pending_statuses_.empty()) {
        details_->append_statuses(pending_statuses_);
        pending_statuses_.clear();
    }
    shown_ms_ = monotonic_ms();
    update_live_labels();
}

void StreamDisplay::update_live_labels()
{
    if (const auto rates = stats_.sample_rates(monotonic_ms()))
        figures_->show_rates(*rates);
    // A replay reads a file: the receiver's socket figures are not its own.
    const bool live = !replaying_;
    figures_->show_losses(stats_.lost(), live ? receiver_.datagrams_dropped.load(std::memory_order_relaxed) : 0,
                          live ? receiver_.records_dropped_busy.load(std::memory_order_relaxed) : 0);
    emit live_labels_updated();
}

void StreamDisplay::reset_counters()
{
    stats_.reset(monotonic_ms());
    figures_->zero_totals();
    figures_->zero_live();
}

void StreamDisplay::stop_rates()
{
    stats_.stop_rates();
    figures_->zero_rates();
}

void StreamDisplay::restart_at(uint64_t frames, uint64_t points, const ScanBatch& before)
{
    // Batches of the old position still waiting are not what the new one
    // continues from: counted too, they would count datagrams twice (a seek
    // back) or run ahead of the position.
    batches_.clear();
    scan_pending_ = false;
    pending_statuses_.clear();
    stats_.restart_at(frames, points, monotonic_ms());
    // What came before the new position is no longer what the numbers
    // continue from; the revolution is rebuilt from the scans just before it.
    revolution_.clear();
    add_to_revolution(before);
    if (!before.frames.isEmpty())
        show_scan(before.frame(before.frames.size() - 1));
    else if (auto_update_->isChecked())
        view_->update_points({});
    view_->update();
    flush();
    figures_->show_totals(stats_.frames(), stats_.points());
}

void StreamDisplay::clear_view()
{
    view_->clear();
    revolution_.clear();
}
