// The Data Stream tab's recording, replay and export: "Record…" hands the
// receiver's datagrams to a pcap file, "Open Recording…" plays one through the
// tab's own batch path, "Export…" writes the current revolution or a time
// range of the open recording.

#include "scan/data_stream_tab.h"
#include "scan/lidar_visualizer.h"

#include "session/device_session.h"
#include "ui/ui_helpers.h"
#include "core/clock.h"
#include "core/timings.h"
#include "scan/pcap_recorder.h"
#include "scan/replay_panel.h"
#include "scan/scan_codec.h"
#include "scan/scan_export.h"
#include "scan/udp_client.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// A byte count as the recording figures show it.
QString file_size_text(uint64_t bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

}  // namespace

// --- recording ----------------------------------------------------------------

QString DataStreamTab::proposed_recording_name(const QDateTime& at)
{
    return QStringLiteral("scan-%1.pcap").arg(at.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

bool DataStreamTab::is_recording() const
{
    return recorder_ && recorder_->is_recording();
}

void DataStreamTab::toggle_recording()
{
    if (recorder_ && recorder_->is_recording()) {
        stop_recording();
        return;
    }
    // A new name each time, where the last one went (in memory only: the
    // tool keeps no settings between runs).
    const QString folder = recording_folder_.isEmpty() ? QDir::homePath() : recording_folder_;
    const QString proposed = QDir(folder).filePath(proposed_recording_name(QDateTime::currentDateTime()));
    QString path = session_.dialogs().save_file(this, QStringLiteral("Record Scan Stream"),
                                                QStringLiteral("Packet captures (*.pcap);;All files (*)"), proposed);
    if (path.isEmpty())
        return;
    recording_folder_ = QFileInfo(path).absolutePath();
    auto recorder = std::make_shared<PcapRecorder>();
    // Both come from the writer's thread: queued to this one.
    connect(recorder.get(), &PcapRecorder::error_occurred, this, &DataStreamTab::on_recording_error);
    connect(recorder.get(), &PcapRecorder::datagrams_dropped, this, [this](quint64) { update_recording_label(); });
    QString error;
    if (!recorder->start(path, &error)) {
        session_.log_error(QStringLiteral("Recording failed: ") + error);
        recording_label_->setStyleSheet(QStringLiteral("color: red;"));
        recording_label_->setText(QStringLiteral("Recording failed"));
        recording_label_->setToolTip(error);
        recording_label_->show();
        return;
    }
    if (recorder_)
        recorder_->disconnect(this);
    recorder_ = std::move(recorder);
    recording_drop_logged_ = false;
    udp_client_->set_recorder(recorder_);
    record_btn_->setText(QStringLiteral("Stop Recording"));
    recording_label_->setStyleSheet(QString());
    recording_label_->setToolTip(recorder_->path());
    recording_label_->show();
    update_recording_label();
    update_live_timer();
    session_.log_info(QStringLiteral("Recording the scan stream to %1").arg(recorder_->path()));
    if (!udp_client_->is_running)
        session_.log_info(QStringLiteral("Recording: nothing arrives until UDP listening starts"));
}

void DataStreamTab::stop_recording(const QString& error)
{
    if (!recorder_)
        return;
    udp_client_->set_recorder(nullptr);
    recorder_->stop();  // writes what is queued and closes the file
    record_btn_->setText(QStringLiteral("Record\u2026"));
    update_recording_label();
    const QString figures = QStringLiteral("%1 packets, %2, %3 dropped")
                                .arg(recorder_->packets_written())
                                .arg(file_size_text(recorder_->bytes_written()))
                                .arg(recorder_->packets_dropped());
    if (error.isEmpty())
        session_.log_info(QStringLiteral("Recording stopped: %1 (%2)").arg(recorder_->path(), figures));
    else
        session_.log_error(QStringLiteral("Recording failed: %1 (%2 kept in %3)").arg(error, figures, recorder_->path()));
    update_live_timer();
}

void DataStreamTab::on_recording_error(const QString& message)
{
    if (!recorder_ || sender() != recorder_.get())
        return;  // an earlier recording's
    stop_recording(message);
    recording_label_->setStyleSheet(QStringLiteral("color: red;"));
    recording_label_->setText(QStringLiteral("Recording failed: ") + message);
    recording_label_->setToolTip(message);
}

void DataStreamTab::update_recording_label()
{
    if (!recorder_)
        return;
    const uint64_t dropped = recorder_->packets_dropped();
    const bool running = recorder_->is_recording();
    const QString text = QStringLiteral("%1 %2: %3, %4 packets, %5 dropped")
                             .arg(running ? QStringLiteral("Recording") : QStringLiteral("Recorded"))
                             .arg(QFileInfo(recorder_->path()).fileName())
                             .arg(file_size_text(recorder_->bytes_written()))
                             .arg(recorder_->packets_written())
                             .arg(dropped);
    if (recording_label_->text() != text)
        recording_label_->setText(text);
    // Datagrams the disk could not take are never lost silently.
    if (dropped > 0) {
        recording_label_->setStyleSheet(QStringLiteral("color: red;"));
        if (!recording_drop_logged_) {
            recording_drop_logged_ = true;
            session_.log_error(QStringLiteral("Recording: datagrams dropped, the disk does not keep up (%1 so far)")
                                   .arg(dropped));
        }
    }
}

// --- replay -------------------------------------------------------------------

namespace {
// Longest the window waits for a recording's first datagram before it shows
// "Opening…" and looks again from its event loop.
constexpr int OPENING_WAIT_MS = 40;
}  // namespace

void DataStreamTab::open_recording()
{
    const QString path = session_.dialogs().open_file(
        this, QStringLiteral("Open Recording"), QStringLiteral("Packet captures (*.pcap *.pcapng *.cap);;All files (*)"));
    if (path.isEmpty())
        return;
    const int port = udp_port_input_stream_->value();
    QString error;
    // The file is read on a thread of its own from its first packet on.
    auto recording = ScanRecording::open(path, port, &error);
    if (!recording) {
        session_.log_error(QStringLiteral("Replay: ") + error);
        return;
    }
    // A capture's first datagram is mostly there at once; one behind a long
    // stretch of other packets is waited for with the window responsive.
    QElapsedTimer waited;
    waited.start();
    while (recording->empty() && recording->loading() && waited.elapsed() < OPENING_WAIT_MS)
        QThread::usleep(200);
    if (!recording->empty() || !recording->loading()) {
        start_replay(recording, path, port);
        return;
    }
    opening_ = recording;
    opening_path_ = path;
    opening_port_ = port;
    open_recording_btn_->setText(QStringLiteral("Opening\u2026"));
    open_recording_btn_->setEnabled(false);
    if (!opening_timer_) {
        opening_timer_ = new QTimer(this);
        opening_timer_->setInterval(20);
        connect(opening_timer_, &QTimer::timeout, this, &DataStreamTab::watch_opening);
    }
    opening_timer_->start();
}

void DataStreamTab::watch_opening()
{
    if (opening_ && opening_->empty() && opening_->loading())
        return;
    opening_timer_->stop();
    open_recording_btn_->setText(QStringLiteral("Open Recording\u2026"));
    open_recording_btn_->setEnabled(true);
    const auto recording = std::move(opening_);
    opening_.reset();
    if (recording)
        start_replay(recording, opening_path_, opening_port_);
}

void DataStreamTab::start_replay(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int port)
{
    if (recording->empty() && recording->complete()) {
        session_.log_error(QStringLiteral("Replay: %1 holds no UDP datagrams to port %2").arg(path).arg(port));
        return;
    }
    // A replay and live data never mix: the receiver stops first. A running
    // recording has nothing left to take and ends with it.
    if (udp_client_->is_running)
        toggle_udp_listening();
    if (is_recording())
        stop_recording();
    if (is_replaying())
        close_replay();

    const QString name = QFileInfo(path).fileName();
    replay_panel_ = new ReplayPanel(name, recording->duration_s());
    replay_panel_->set_speed(replay_speed_);
    controls_col_->insertWidget(1, replay_panel_);  // below the receiver
    connect(replay_panel_->play_btn, &QPushButton::clicked, this, [this] {
        if (replay_held_) {  // playing as far as the user knows: the click pauses
            replay_held_ = false;
            replay_panel_->set_playing(false);
            return;
        }
        if (player_->state() == ReplayPlayer::State::Playing) {
            player_->pause();
            return;
        }
        if (player_->state() == ReplayPlayer::State::Finished)
            seek_replay(0.0);  // from the start again, counted from 0
        player_->play();
    });
    connect(replay_panel_->step_btn, &QPushButton::clicked, this, [this] {
        replay_held_ = false;
        player_->step();
        replay_panel_->show_position(player_->position_s());
    });
    connect(replay_panel_->speed_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] {
        replay_speed_ = replay_panel_->speed();
        player_->set_fastest(replay_speed_ <= 0);
        if (replay_speed_ > 0)
            player_->set_speed(replay_speed_);
    });
    connect(replay_panel_->position_slider, &QSlider::valueChanged, this,
            [this](int ms) { seek_replay(ms / 1000.0); });
    connect(replay_panel_->export_range_btn, &QPushButton::clicked, this, &DataStreamTab::export_replay_range);
    connect(replay_panel_->close_btn, &QPushButton::clicked, this, &DataStreamTab::close_replay);
    record_btn_->setEnabled(false);

    reset_counters();
    replay_frame_count_ = 0;
    replay_totals_.assign(1, ReplayTotals());
    replay_reports_ = ReportLimiter();
    replay_held_ = false;
    replay_finish_due_ = false;
    player_->set_recording(recording);
    player_->set_fastest(replay_speed_ <= 0);
    if (replay_speed_ > 0)
        player_->set_speed(replay_speed_);
    update_live_timer();
    replay_path_ = path;
    replay_panel_->set_loading(recording->loading());
    if (!recording->loading())
        on_replay_loaded();
    player_->play();
}

void DataStreamTab::on_replay_loaded()
{
    const auto recording = player_->recording();
    if (!replay_panel_ || !recording)
        return;
    replay_panel_->set_duration(recording->duration_s());
    replay_panel_->set_loading(false);
    session_.log_info(QStringLiteral("Replaying %1: %2 datagrams, %3 s")
                          .arg(replay_path_)
                          .arg(recording->size())
                          .arg(recording->duration_s(), 0, 'f', 1));
    if (!recording->complete()) {
        // A truncated file plays up to its last whole packet.
        session_.log_error(QStringLiteral("Replay: ") + recording->message());
        replay_panel_->set_notice(recording->message());
    }
}

void DataStreamTab::close_replay()
{
    if (!replay_panel_)
        return;
    player_->set_recording(nullptr);
    replay_held_ = false;
    replay_finish_due_ = false;
    replay_panel_->deleteLater();
    replay_panel_->hide();
    replay_panel_ = nullptr;
    record_btn_->setEnabled(true);
    for (const QString& line : replay_reports_.flush())
        on_udp_error(line);
    update_live_timer();
    session_.log_info(QStringLiteral("Replay closed"));
}

void DataStreamTab::on_replay_state(ReplayPlayer::State state)
{
    if (!replay_panel_ || replay_held_)
        return;  // a hold of the tab's own is no pause of the user's
    replay_panel_->set_playing(state == ReplayPlayer::State::Playing);
    replay_panel_->show_position(player_->position_s());
    if (state == ReplayPlayer::State::Finished) {
        for (const QString& line : replay_reports_.flush())
            on_udp_error(line);
        // Its last batches may still wait for the tab.
        replay_finish_due_ = !batches_.empty();
        if (!replay_finish_due_)
            log_replay_finished();
    }
}

void DataStreamTab::log_replay_finished()
{
    session_.log_info(QStringLiteral("Replay finished: %1 frames, %2 points").arg(total_frames_).arg(total_points_));
}

// The same road as a batch from the receiver: decode_datagram into a
// ScanBatch, then the queue the UI thread works through in slices.
void DataStreamTab::on_replay_batch(const ReplayBatch& rb)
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
    for (const QString& line : replay_reports_.due(now))
        on_udp_error(line);
    for (int i = 0; i < rb.count; ++i) {
        const int first_point = batch.points.size();
        switch (decode_datagram(rb.data(i), rb.size(i), replay_frame_count_, out)) {
        case DatagramKind::Scan:
            batch.add_decoded(std::move(out.frame), first_point);
            break;
        case DatagramKind::Status:
            batch.add(std::move(out.status));
            break;
        case DatagramKind::Error:
            if (replay_reports_.admit(out.error, now)) {
                if (!batch.empty())
                    take_batch(std::move(batch));  // what came before the report is handled before it
                batch = ScanBatch();
                out.shared_points = &batch.points;
                on_udp_error(out.error);
            }
            break;
        case DatagramKind::Ignored:
            break;
        }
    }
    if (!batch.empty())
        take_batch(std::move(batch));
    // Played faster than the tab takes it: the player waits for the tab
    // instead of the queue growing.
    if (!batches_.empty() && player_->state() == ReplayPlayer::State::Playing) {
        replay_held_ = true;
        player_->pause();
    }
}

DataStreamTab::ReplayTotals DataStreamTab::replay_totals_before(int index)
{
    const auto recording = player_->recording();
    if (replay_totals_.empty())
        replay_totals_.assign(1, ReplayTotals());
    if (!recording)
        return replay_totals_.front();
    index = std::min(index, recording->size());
    DecodedDatagram out;
    while (int(replay_totals_.size()) <= index) {
        const int i = int(replay_totals_.size()) - 1;
        ReplayTotals t = replay_totals_.back();
        uint32_t number = uint32_t(t.frames);
        if (decode_datagram(recording->data(i), recording->size_of(i), number, out) == DatagramKind::Scan) {
            t.frames += 1;
            t.points += uint64_t(out.frame.points.size());
        }
        replay_totals_.push_back(t);
    }
    return replay_totals_[size_t(index)];
}

void DataStreamTab::seek_replay(double seconds)
{
    if (!replay_panel_)
        return;
    player_->seek(seconds);
    const int pos = player_->position();
    // Batches of the old position still waiting are not what the new one
    // continues from: counted too, they would count datagrams twice (a seek
    // back) or run ahead of the position.
    batches_.clear();
    scan_pending_ = false;
    pending_statuses_.clear();
    // The counters stand where the recording does: a replay to its end counts
    // each scan of the file once, however it was stepped and sought.
    const ReplayTotals t = replay_totals_before(pos);
    total_frames_ = t.frames;
    total_points_ = t.points;
    replay_frame_count_ = uint32_t(t.frames);
    rate_samples_.clear();
    rate_samples_.push_back({monotonic_ms(), total_frames_, total_points_});
    // What came before the new position is no longer what the numbers
    // continue from; the revolution is rebuilt from the scans just before it.
    sequence_.started = false;
    revolution_.clear();
    const auto recording = player_->recording();
    const int first = std::max(0, pos - SEEK_LOOKBACK_DATAGRAMS);
    ScanBatch before;
    DecodedDatagram out;
    out.shared_points = &before.points;
    uint32_t number = uint32_t(replay_totals_before(first).frames);
    for (int i = first; recording && i < pos; ++i) {
        const int first_point = before.points.size();
        if (decode_datagram(recording->data(i), recording->size_of(i), number, out) == DatagramKind::Scan)
            before.add_decoded(std::move(out.frame), first_point);
    }
    add_to_revolution(before);
    if (!before.frames.isEmpty())
        show_scan(before.frame(before.frames.size() - 1));
    else if (auto_update_checkbox_->isChecked())
        lidar_visualizer_->update_points({});
    lidar_visualizer_->update();
    flush_scan_display();
    frame_count_label_->setText(QString::number(total_frames_));
    point_count_label_->setText(QString::number(total_points_));
    replay_panel_->show_position(player_->position_s());
    // A hold of the tab's own waited for the batches just dropped.
    if (replay_held_) {
        replay_held_ = false;
        if (player_->state() == ReplayPlayer::State::Paused)
            player_->play();
    }
}

// --- export -------------------------------------------------------------------

namespace {
// The format from the chosen name; an empty string when it names none.
QString check_export_path(const QString& path)
{
    ExportFormat format;
    if (export_format_for(path, &format))
        return QString();
    return QStringLiteral("Choose a file name ending in .csv, .ply or .pcd: %1").arg(path);
}

const QString EXPORT_FILTER = QStringLiteral("CSV (*.csv);;PLY point cloud (*.ply);;PCD point cloud (*.pcd)");
}  // namespace

void DataStreamTab::export_revolution()
{
    if (revolution_.size() == 0) {
        session_.dialogs().warning(this, QStringLiteral("Export"),
                                   QStringLiteral("No scan points to export: nothing has been received yet."));
        return;
    }
    // Taken now: scans arriving while the dialog is open do not change it.
    const QVector<ScanFrame> frames = revolution_.frames();
    const QString path = session_.dialogs().save_file(this, QStringLiteral("Export Scan"), EXPORT_FILTER);
    if (path.isEmpty())
        return;
    if (const QString bad = check_export_path(path); !bad.isEmpty()) {
        session_.dialogs().warning(this, QStringLiteral("Export Failed"), bad);
        return;
    }
    const ExportResult r = export_frames(path, frames);
    if (!r.ok) {
        session_.log_error(QStringLiteral("Export failed: ") + r.error);
        session_.dialogs().warning(this, QStringLiteral("Export Failed"), r.error);
        return;
    }
    session_.log_info(QStringLiteral("Exported %1 points of %2 scans to %3").arg(r.points).arg(r.frames).arg(path));
}

void DataStreamTab::export_replay_range()
{
    const auto recording = player_->recording();
    if (!replay_panel_ || !recording)
        return;
    const double from = replay_panel_->export_from->value();
    const double to = replay_panel_->export_to->value();
    if (to < from) {
        session_.dialogs().warning(this, QStringLiteral("Export Failed"),
                                   QStringLiteral("The range ends before it begins (%1 s to %2 s).")
                                       .arg(from, 0, 'f', 1)
                                       .arg(to, 0, 'f', 1));
        return;
    }
    const QString path = session_.dialogs().save_file(this, QStringLiteral("Export Recording Range"), EXPORT_FILTER);
    if (path.isEmpty())
        return;
    if (const QString bad = check_export_path(path); !bad.isEmpty()) {
        session_.dialogs().warning(this, QStringLiteral("Export Failed"), bad);
        return;
    }
    const ExportResult r = export_recording(path, *recording, from, to);
    if (!r.ok) {
        session_.log_error(QStringLiteral("Export failed: ") + r.error);
        session_.dialogs().warning(this, QStringLiteral("Export Failed"), r.error);
        return;
    }
    session_.log_info(QStringLiteral("Exported %1 points of %2 scans (%3 s to %4 s) to %5")
                          .arg(r.points)
                          .arg(r.frames)
                          .arg(from, 0, 'f', 1)
                          .arg(to, 0, 'f', 1)
                          .arg(path));
}
