// The Data Stream tab: UDP receiver control, counters, live rate and loss,
// the polar view, the details of the latest scan, and the three stream
// commands of the command link.

#include "scan/data_stream_tab.h"

#include "session/device_session.h"
#include "ui/flow_layout.h"
#include "ui/ui_helpers.h"
#include "core/clock.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "scan/lidar_visualizer.h"
#include "scan/pcap_recorder.h"
#include "scan/replay_panel.h"
#include "scan/scan_codec.h"
#include "scan/scan_view_controls.h"
#include "scan/scan_export.h"
#include "scan/udp_client.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
// How often the rate and loss labels are brought up to date while listening,
// also when no scan arrives (the rates then fall to 0).
constexpr int LIVE_LABELS_MS = 250;
// The rates are averaged over about this long.
constexpr int64_t RATE_WINDOW_MS = 1000;
// Most characters of status blocks one rewrite of the details adds.
constexpr int STATUS_TEXT_PER_REWRITE = 16 * 1024;

// Replaces the whole text of a pane in one edit. (setPlainText empties the
// pane first: its scroll bar goes and comes back, and each time the whole
// window is laid out anew, many times a second under a fast stream.)
void replace_plain(QTextEdit* pane, const QString& text)
{
    QTextCursor c(pane->document());
    c.beginEditBlock();
    c.select(QTextCursor::Document);
    c.setCharFormat(QTextCharFormat());
    c.insertText(text);
    c.endEditBlock();
}

// A number label's new text. The label keeps its fixed size unless the number
// no longer fits; then it grows, with room for three more digits.
void set_number(QLabel* label, uint64_t value)
{
    const QString text = QString::number(value);
    if (label->text() == text)
        return;
    const QFontMetrics fm = label->fontMetrics();
    const int needed = fm.horizontalAdvance(text);
    if (needed > label->width())
        label->setFixedWidth(needed + fm.horizontalAdvance(QStringLiteral("000")));
    label->setText(text);
}

}  // namespace

DataStreamTab::DataStreamTab(DeviceSession& session, QWidget* parent)
    : QWidget(parent),
      session_(session),
      batches_(this,
               [this](ScanBatch& batch) {
                   on_scan_batch_received(batch);
                   // The replay decodes its next batch into this one's points: a
                   // fresh block each time would fault in its pages all over again.
                   if (batch.points.isDetached() && batch.points.capacity() > spare_points_.capacity())
                       spare_points_ = std::move(batch.points);
               },
               [] { return timings().scan_ui_slice_ms; })
{
    batches_.set_on_caught_up([this] {
        if (replay_finish_due_) {
            replay_finish_due_ = false;
            log_replay_finished();
        }
        if (!replay_held_)
            return;
        // The tab has caught up with the replay: it goes on.
        replay_held_ = false;
        if (player_->state() == ReplayPlayer::State::Paused)
            player_->play();
    });
    udp_client_ = new UdpClient(this);
    // Scans and status reports arrive a wake's worth at a time; the batch is
    // walked in order through the same steps as a single record.
    connect(udp_client_, &UdpClient::batch_received, this, &DataStreamTab::take_batch);
    connect(udp_client_, &UdpClient::error_occurred, this, &DataStreamTab::on_udp_error);
    connect(&session_, &DeviceSession::target_reported, this, &DataStreamTab::on_target_changed);

    build();
    lidar_visualizer_->set_revolution_source(&revolution_);
    // Space and . on the view drive a replay as its Play/Pause and Step do.
    connect(lidar_visualizer_, &LidarVisualizer::play_pause_requested, this, [this] {
        if (replay_panel_)
            replay_panel_->play_btn->click();
    });
    connect(lidar_visualizer_, &LidarVisualizer::step_requested, this, [this] {
        if (replay_panel_)
            replay_panel_->step_btn->click();
    });

    player_ = new ReplayPlayer(this);
    connect(player_, &ReplayPlayer::batch_ready, this, &DataStreamTab::on_replay_batch);
    connect(player_, &ReplayPlayer::state_changed, this, &DataStreamTab::on_replay_state);
    connect(player_, &ReplayPlayer::load_finished, this, &DataStreamTab::on_replay_loaded);
    connect(player_, &ReplayPlayer::load_progress, this, [this](double duration_s) {
        if (replay_panel_)
            replay_panel_->set_duration(duration_s);
    });

    display_timer_ = new QTimer(this);
    display_timer_->setSingleShot(true);
    connect(display_timer_, &QTimer::timeout, this, &DataStreamTab::flush_scan_display);

    live_timer_ = new QTimer(this);
    live_timer_->setInterval(LIVE_LABELS_MS);
    connect(live_timer_, &QTimer::timeout, this, &DataStreamTab::update_live_labels);
}

DataStreamTab::~DataStreamTab()
{
    udp_client_->stop_listening();
    udp_client_->wait();
    udp_client_->set_recorder(nullptr);
    if (recorder_) {
        recorder_->disconnect(this);
        recorder_->stop();  // the file is complete before the window goes
    }
    // The view, a child, outlives revolution_ by a moment.
    lidar_visualizer_->set_revolution_source(nullptr);
}

void DataStreamTab::on_target_changed(const DeviceTarget& target, bool read_from_device)
{
    // A configuration read names the port the device sends its scans to: the
    // box shows it, whatever was typed since, so the next listen is where they
    // come. A pick names only the command link's address.
    if (!read_from_device)
        return;
    udp_port_input_stream_->setValue(std::max(target.scan_port, udp_port_input_stream_->minimum()));
}

void DataStreamTab::toggle_udp_listening()
{
    if (udp_client_->is_running) {
        udp_client_->stop_listening();
        udp_listen_btn_->setText(QStringLiteral("Start UDP Listening"));
        update_live_timer();
        rate_samples_.clear();
        frame_rate_label_->setText(QStringLiteral("0"));
        point_rate_label_->setText(QStringLiteral("0"));
        session_.log_info(QStringLiteral("UDP listening stopped"));
        return;
    }
    // Live data and a replay never mix in the counters: listening closes the replay.
    if (is_replaying())
        close_replay();
    const int port = udp_port_input_stream_->value();
    if (!udp_client_->start_listening(port))
        return;  // the receiver has reported why
    udp_listen_btn_->setText(QStringLiteral("Stop UDP Listening"));
    reset_counters();
    update_live_timer();
    session_.log_info(QStringLiteral("UDP listening started on port %1").arg(port));
}

void DataStreamTab::reset_counters()
{
    total_frames_ = 0;
    total_points_ = 0;
    frame_count_label_->setText(QStringLiteral("0"));
    point_count_label_->setText(QStringLiteral("0"));
    reset_live_figures();
    // The view, and with it the revolution it draws, keeps what it shows
    // until new scans sweep over it.
}

void DataStreamTab::update_live_timer()
{
    const bool needed = udp_client_->is_running || is_recording() || is_replaying();
    if (needed && !live_timer_->isActive())
        live_timer_->start();
    else if (!needed)
        live_timer_->stop();
}

void DataStreamTab::take_batch(ScanBatch batch)
{
    batches_.push(std::move(batch));
}

void DataStreamTab::on_scan_batch_received(const ScanBatch& batch)
{
    // Counters and sequence follow every record in order. The view and the
    // details end with the batch's last scan and the status reports after it
    // (the scan would replace what came before it before the next paint
    // anyway), so only those are shown, the reports in one edit.
    add_to_revolution(batch);
    int last_scan = -1;
    for (int k = 0; k < batch.order.size(); ++k) {
        const ScanBatch::Entry& e = batch.order[k];
        if (e.kind == ScanBatch::Kind::Scan) {
            count_scan(batch.frames[e.index], batch.point_count(e.index));
            last_scan = k;
        } else {
            sequence_.add(batch.statuses[e.index].sequence);  // the device numbers status frames with its scans
        }
    }
    if (last_scan >= 0)
        show_scan(batch.frame(batch.order[last_scan].index));
    // The reports after it go below it, with the details' next rewrite. Of
    // those the pane would keep the newest ones only.
    const int first = std::max(last_scan + 1, batch.order.size() - STATUS_BLOCKS_KEPT);
    if (first >= batch.order.size())
        return;
    for (int k = first; k < batch.order.size(); ++k)
        pending_statuses_.push_back(batch.statuses[batch.order[k].index]);
    while (int(pending_statuses_.size()) > STATUS_BLOCKS_KEPT)
        pending_statuses_.pop_front();
    request_display_refresh();
}

void DataStreamTab::add_to_revolution(const ScanBatch& batch)
{
    // The revolution is what the view shows: it stays as it is while the view
    // keeps its points.
    if (!auto_update_checkbox_->isChecked() || lidar_visualizer_->frozen())
        return;
    // Only the newest scans of a batch that together sweep one turn can still
    // be seen in the revolution; older ones would be replaced at once. Under a
    // fast stream that spares most of the work.
    int first = batch.frames.size();
    int64_t swept = 0;
    while (first > 0 && swept < RevolutionBuffer::FULL_CIRCLE) {
        --first;
        swept += RevolutionBuffer::sweep_of(batch.points.constData() + batch.first_point[first], batch.point_count(first));
    }
    for (int i = first; i < batch.frames.size(); ++i)
        revolution_.add(batch.frames[i], batch.points.constData() + batch.first_point[i], batch.point_count(i));
}

void DataStreamTab::count_scan(const ScanFrame& frame, int points)
{
    total_frames_ += 1;
    total_points_ += uint64_t(points);
    sequence_.add(frame.sequence);
    // A replay logs its own course (opened, finished with its totals) rather
    // than the stream's line every ten frames: played as fast as possible, a
    // 20 s recording of a 50 000/s stream would write 100 000 of them, push
    // the whole session out of the log and take half the replay's time.
    if (total_frames_ % 10 == 0 && !is_replaying())
        session_.log_info(format_frames_received(total_frames_, total_points_));
}

void DataStreamTab::show_scan(const ScanFrame& frame)
{
    if (auto_update_checkbox_->isChecked())
        lidar_visualizer_->update_points(frame.points);  // repaints at most once per display frame
    refresh_scan_display(frame);
}

// New counter texts relayout the whole window, and laying out the details text
// costs a few hundred microseconds (a long status block far more): at
// thousands of records per second that would swamp the UI thread. Counters
// and details are therefore rewritten at most every scan_display_refresh_ms,
// always with the newest values; a slow stream still shows each scan the
// moment it arrives.
void DataStreamTab::refresh_scan_display(const ScanFrame& frame)
{
    pending_scan_ = frame;
    scan_pending_ = true;
    pending_statuses_.clear();  // the scan replaces them
    request_display_refresh();
}

void DataStreamTab::request_display_refresh()
{
    if (display_timer_->isActive())
        return;
    const int interval = timings().scan_display_refresh_ms;
    const int64_t now = monotonic_ms();
    if (interval <= 0 || scan_display_shown_ms_ < 0 || now - scan_display_shown_ms_ >= interval) {
        flush_scan_display();
        return;
    }
    display_timer_->start(int(std::max<int64_t>(0, interval - (now - scan_display_shown_ms_))));
}

void DataStreamTab::flush_scan_display()
{
    if (!scan_pending_ && pending_statuses_.empty())
        return;
    display_timer_->stop();
    if (scan_pending_) {
        scan_pending_ = false;
        set_number(frame_count_label_, total_frames_);
        set_number(point_count_label_, total_points_);
        replace_plain(data_display_, format_scan_details(pending_scan_));
        status_blocks_.clear();
    }
    if (!pending_statuses_.empty()) {
        // Laying out text costs about a microsecond a character: a rewrite
        // adds the newest reports up to a budget (at least one), so that it
        // stays short whatever a flood of long reports brings. The ones left
        // out were replaced by newer ones before anyone could read them.
        QStringList blocks;
        int chars = 0;
        for (auto it = pending_statuses_.rbegin(); it != pending_statuses_.rend(); ++it) {
            QString text = format_status_update(*it);
            if (!blocks.isEmpty() && chars + text.size() > STATUS_TEXT_PER_REWRITE)
                break;
            chars += text.size();
            blocks.prepend(std::move(text));
        }
        pending_statuses_.clear();
        append_status_blocks(blocks);
    }
    scan_display_shown_ms_ = monotonic_ms();
    update_live_labels();
}

void DataStreamTab::update_live_labels()
{
    const int64_t now = monotonic_ms();
    rate_samples_.push_back({now, total_frames_, total_points_});
    // Keep one reading at least RATE_WINDOW_MS old as the base, drop older ones.
    while (rate_samples_.size() > 2 && now - rate_samples_[1].ms >= RATE_WINDOW_MS)
        rate_samples_.pop_front();
    const RateSample& base = rate_samples_.front();
    const int64_t span = now - base.ms;
    if (span > 0 && total_frames_ >= base.frames && total_points_ >= base.points) {
        set_number(frame_rate_label_, (total_frames_ - base.frames) * 1000 / uint64_t(span));
        set_number(point_rate_label_, (total_points_ - base.points) * 1000 / uint64_t(span));
    }
    set_number(frames_lost_label_, sequence_.lost);
    // A replay reads a file: the receiver's socket figures are not its own.
    const bool live = !is_replaying();
    set_number(datagrams_dropped_label_, live ? udp_client_->datagrams_dropped.load(std::memory_order_relaxed) : 0);
    set_number(ui_dropped_label_, live ? udp_client_->records_dropped_busy.load(std::memory_order_relaxed) : 0);
    if (recorder_ && recorder_->is_recording())
        update_recording_label();
    if (replay_panel_)
        replay_panel_->show_position(player_->position_s());
}

void DataStreamTab::reset_live_figures()
{
    sequence_.reset();
    rate_samples_.clear();
    rate_samples_.push_back({monotonic_ms(), 0, 0});
    for (QLabel* l : {frame_rate_label_, point_rate_label_, frames_lost_label_, datagrams_dropped_label_,
                      ui_dropped_label_})
        l->setText(QStringLiteral("0"));
}

void DataStreamTab::on_udp_error(const QString& message)
{
    session_.log_error(QStringLiteral("UDP: ") + message);
}

void DataStreamTab::clear_visualizer()
{
    lidar_visualizer_->clear();
    revolution_.clear();
    session_.log_info(QStringLiteral("Visualizer cleared"));
}

void DataStreamTab::start_data_stream()
{
    if (session_.send(TcpCommand::START_STREAM))
        session_.log_info(QStringLiteral("Starting TCP data stream..."));
}

void DataStreamTab::stop_data_stream()
{
    if (session_.send(TcpCommand::STOP_STREAM))
        session_.log_info(QStringLiteral("Stopping TCP data stream..."));
}

void DataStreamTab::get_data_once()
{
    if (session_.send(TcpCommand::GET_DATA))
        session_.log_info(QStringLiteral("Requesting data via TCP..."));
}
