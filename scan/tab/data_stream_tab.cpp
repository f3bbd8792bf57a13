// The Data Stream tab: UDP receiver control, counters, live rate and loss,
// the polar view, the details of the latest scan, recording, replay and
// export, and the three stream commands of the command link.

#include "scan/tab/data_stream_tab.h"

#include "core/clock.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "scan/record/pcap_recorder.h"
#include "scan/record/recording_controller.h"
#include "scan/record/scan_export.h"
#include "scan/scan_texts.h"
#include "scan/tab/export_prompt.h"
#include "scan/tab/recording_label.h"
#include "scan/tab/replay_panel.h"
#include "scan/tab/stream_figures.h"
#include "scan/view/lidar_visualizer.h"
#include "scan/view/scan_view_controls.h"
#include "session/device_session.h"
#include "ui/flow_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// How often the rate and loss labels are brought up to date while listening,
// also when no scan arrives (the rates then fall to 0).
constexpr int LIVE_LABELS_MS = 250;
}  // namespace

// Wires the receiver, recorder and replay to the display. The callback given to replay_ asks
// whether the display still has records waiting; display_ does not exist yet while the members are
// constructed, hence its null check. The widgets are made in build(), which has to run before
// StreamDisplay is constructed from them.
DataStreamTab::DataStreamTab(DeviceSession& session, QWidget* parent)
    : QWidget(parent),
      session_(session),
      replay_([this] { return display_ && display_->waiting() > 0; })
{
    udp_client_ = new UdpClient(this);
    // Scans and status reports arrive a wake's worth at a time; the batch is
    // walked in order through the same steps as a single record.
    connect(udp_client_, &UdpClient::batch_received, this, &DataStreamTab::take_batch);
    connect(udp_client_, &UdpClient::error_occurred, this, &DataStreamTab::on_udp_error);
    connect(&session_, &DeviceSession::target_reported, this, &DataStreamTab::on_target_changed);

    recording_ = new RecordingController(*udp_client_, this);
    connect(recording_, &RecordingController::failed, this, [this](const QString& message) {
        // stop_recording() redraws the label with the recording's figures, so the failure text is
        // set after it; in the other order the figures would be drawn over the failure.
        stop_recording(message);
        recording_label_->show_failed(QStringLiteral("Recording failed: ") + message, message);
    });
    connect(recording_, &RecordingController::drops_changed, this, &DataStreamTab::update_recording_label);

    connect(&replay_, &ReplayController::log_info, this, [this](const QString& t) { session_.log_info(t); });
    connect(&replay_, &ReplayController::log_error, this, [this](const QString& t) { session_.log_error(t); });
    // Replayed batches and datagram errors enter through the same slots as live ones, so the
    // display and the log need no second path for a replay.
    connect(&replay_, &ReplayController::batch_ready, this, &DataStreamTab::take_batch);
    connect(&replay_, &ReplayController::datagram_error, this, &DataStreamTab::on_udp_error);
    connect(&replay_, &ReplayController::ready, this, &DataStreamTab::start_replay);
    connect(&replay_, &ReplayController::opening, this, [this](bool on) {
        open_recording_btn_->setText(on ? QStringLiteral("Opening\u2026") : QStringLiteral("Open Recording\u2026"));
        open_recording_btn_->setEnabled(!on);
    });
    // A jump within the replay sets the totals to those of the new position, so the counters match
    // a replay that had run there from the start, and the rates do not take the jump for received
    // data.
    connect(&replay_, &ReplayController::moved, this, [this](const ReplayController::Position& p) {
        display_->restart_at(p.totals.frames, p.totals.points, p.before);
    });
    connect(&replay_, &ReplayController::finished, this, [this] {
        session_.log_info(
            QStringLiteral("Replay finished: %1 frames, %2 points").arg(total_frames()).arg(total_points()));
    });

    // Creates the view, the checkbox, the figures and the details pane that the next statement
    // hands to the display.
    build();
    display_ = std::make_unique<StreamDisplay>(session_, *udp_client_, lidar_visualizer_, auto_update_checkbox_,
                                               figures_.get(), details_.get());
    // These two callbacks close the loop between display and replay: one tells the replay that the
    // waiting records are done, the other moves used point vectors back to it so their memory can
    // serve again.
    display_->set_on_caught_up([this] { replay_.caught_up(); });
    display_->set_on_taken([this](QVector<ScanPoint>&& points) { replay_.recycle_points(std::move(points)); });
    // The recording label and the replay position follow the display's own label updates and need
    // no timer of their own. The panel exists only while a replay is open, so it is tested at each
    // update.
    connect(display_.get(), &StreamDisplay::live_labels_updated, this, [this] {
        if (is_recording())
            update_recording_label();
        if (replay_panel_)
            replay_panel_->show_position(replay_.player().position_s());
    });
    // Space and . on the view drive a replay as its Play/Pause and Step do.
    connect(lidar_visualizer_, &LidarVisualizer::play_pause_requested, this, [this] {
        // Going through click() keeps the key and the button alike: a disabled button ignores
        // both, and a checkable one changes its state with either.
        if (replay_panel_)
            replay_panel_->play_btn->click();
    });
    connect(lidar_visualizer_, &LidarVisualizer::step_requested, this, [this] {
        if (replay_panel_)
            replay_panel_->step_btn->click();
    });

    // Created stopped; update_live_timer() starts it once something needs live labels.
    live_timer_ = new QTimer(this);
    live_timer_->setInterval(LIVE_LABELS_MS);
    connect(live_timer_, &QTimer::timeout, this, [this] { display_->update_live_labels(); });
}

DataStreamTab::~DataStreamTab()
{
    // The order matters: the recording controller was given a reference to the receiver, so the
    // receiver is stopped and waited for before the controller is deleted.
    udp_client_->stop_listening();
    udp_client_->wait();
    delete recording_;  // the file is complete before the window goes
    // From here is_recording() answers false instead of reading the deleted controller.
    recording_ = nullptr;
}

void DataStreamTab::build()
{
    // Receiver, stream commands and details on the left, the scan view on
    // the right: the view needs 400 px of height, which the window's opened
    // size leaves only beside the other groups, not below them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* splitter = new QSplitter(Qt::Horizontal);
    // Neither side can be dragged shut, so the receiver controls and the view both stay reachable.
    splitter->setChildrenCollapsible(false);
    auto* controls = new QWidget;
    // Kept as a member because start_replay() later inserts the replay panel into this column.
    controls_col_ = new QVBoxLayout(controls);
    controls_col_->setContentsMargins(0, 0, 0, 0);

    // The receiver's row wraps where the width runs out: the seven counters
    // alone are wider than the window at its opened size.
    auto* udp_group = new QGroupBox(QStringLiteral("UDP Receiver"));
    auto* udp_row = new FlowLayout(udp_group);
    udp_port_input_stream_ = new QSpinBox;
    udp_port_input_stream_->setRange(1, 65535);
    udp_port_input_stream_->setValue(7000);
    udp_port_input_stream_->setMaximumWidth(80);
    udp_port_input_stream_->setObjectName(QStringLiteral("udp_port_input_stream"));
    udp_row->add_pair(new QLabel(QStringLiteral("UDP Port:")), udp_port_input_stream_);
    // Makes a button, connects it to a member function of this tab and appends it to the
    // receiver's row, so the order of the calls below is the order on screen. An empty tip leaves
    // the button without a tooltip.
    auto button = [this, udp_row](const QString& text, const QString& tip, const char* name,
                                  void (DataStreamTab::*press)()) {
        auto* b = new QPushButton(text);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        b->setObjectName(QLatin1String(name));
        connect(b, &QPushButton::clicked, this, press);
        udp_row->addWidget(b);
        return b;
    };
    udp_listen_btn_ = button(QStringLiteral("Start UDP Listening"), QString(), "udp_listen_btn",
                             &DataStreamTab::toggle_udp_listening);
    // Recording, replay and export sit with the receiver they belong to.
    record_btn_ = button(QStringLiteral("Record\u2026"),
                         QStringLiteral("Records every datagram received to a pcap file (Wireshark opens it)"),
                         "record_btn", &DataStreamTab::toggle_recording);
    open_recording_btn_ =
        button(QStringLiteral("Open Recording\u2026"),
               QStringLiteral("Plays a recorded pcap file through this tab as if it came live (listening stops)"),
               "open_recording_btn", &DataStreamTab::open_recording);
    export_btn_ =
        button(QStringLiteral("Export\u2026"),
               QStringLiteral("Writes the points of the current revolution to a %1 file").arg(export_extensions_text()),
               "export_btn", &DataStreamTab::export_revolution);
    figures_ = std::make_unique<StreamFigures>(udp_row);
    recording_label_ = new RecordingLabel;
    udp_row->addWidget(recording_label_);
    controls_col_->addWidget(udp_group);

    auto* tcp_group = new QGroupBox(QStringLiteral("TCP Stream Control"));
    auto* tcp_row = new FlowLayout(tcp_group);
    // The three slots share one signature, which lets their pointers stand in one list of pairs
    // beside their captions.
    for (const auto& [text, press] : {std::pair{QStringLiteral("Start TCP Stream"), &DataStreamTab::start_data_stream},
                                      std::pair{QStringLiteral("Stop TCP Stream"), &DataStreamTab::stop_data_stream},
                                      std::pair{QStringLiteral("Get Data (Once)"), &DataStreamTab::get_data_once}}) {
        auto* b = new QPushButton(text);
        connect(b, &QPushButton::clicked, this, press);
        tcp_row->addWidget(b);
    }
    controls_col_->addWidget(tcp_group);

    auto* details_group = new QGroupBox(QStringLiteral("Data Details"));
    auto* details_layout = new QVBoxLayout(details_group);
    details_ = std::make_unique<ScanDetailsPane>();
    details_layout->addWidget(details_->widget());
    // The stretch of 1 gives the details pane the spare height of the column; the groups above it
    // have none and keep their natural height.
    controls_col_->addWidget(details_group, 1);
    splitter->addWidget(controls);

    // The view's settings stand beside it, at its foot, where they take no
    // height from it.
    auto* view_group = new QGroupBox(QStringLiteral("LiDAR Visualization"));
    auto* view_layout = new QHBoxLayout(view_group);
    view_layout->setContentsMargins(6, 3, 6, 6);
    lidar_visualizer_ = new LidarVisualizer;
    lidar_visualizer_->setObjectName(QStringLiteral("lidar_visualizer"));
    view_layout->addWidget(lidar_visualizer_, 1);
    // One narrow column beside the view, at its foot, top to bottom in the
    // order Tab takes.
    auto* view_row = new QVBoxLayout;
    // The stretch above the settings pushes them down to the foot of the column.
    view_row->addStretch();
    auto_update_checkbox_ = new QCheckBox(QStringLiteral("Auto Update"));
    auto_update_checkbox_->setChecked(true);
    auto_update_checkbox_->setObjectName(QStringLiteral("auto_update_checkbox"));
    view_row->addWidget(auto_update_checkbox_);
    view_row->addWidget(new QLabel(QStringLiteral("Max Distance:")));
    max_distance_input_ = new QSpinBox;
    max_distance_input_->setRange(1000, 20000);
    max_distance_input_->setValue(8000);
    max_distance_input_->setSuffix(QStringLiteral(" mm"));
    max_distance_input_->setObjectName(QStringLiteral("max_distance_input"));
    // The box sets the view's scale: the distance drawn at the outer ring.
    connect(max_distance_input_, QOverload<int>::of(&QSpinBox::valueChanged), lidar_visualizer_,
            &LidarVisualizer::set_max_distance);
    // The box got its 8000 before the connection was made, so no signal carried it to the view;
    // passing it by hand makes both start from the same distance.
    lidar_visualizer_->set_max_distance(max_distance_input_->value());
    view_row->addWidget(max_distance_input_, 0, Qt::AlignLeft);
    auto* clear_btn = new QPushButton(QStringLiteral("Clear"));
    connect(clear_btn, &QPushButton::clicked, this, &DataStreamTab::clear_visualizer);
    view_row->addWidget(clear_btn, 0, Qt::AlignLeft);
    // The dialogs are fetched from the session at the time of use, not stored when the controls
    // are built.
    view_row->addWidget(new ScanViewControls(lidar_visualizer_, [this]() -> Dialogs& { return session_.dialogs(); }));
    view_layout->addLayout(view_row);
    splitter->addWidget(view_group);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter);
}

void DataStreamTab::on_target_changed(const DeviceTarget& target, bool read_from_device)
{
    // A configuration read names the port the device sends its scans to: the
    // box shows it, whatever was typed since, so the next listen is where they
    // come. A pick names only the command link's address.
    if (!read_from_device)
        return;
    // A port below the box's minimum is raised to it, so 0 shows as 1, and the spin box itself
    // caps values above 65535. A receiver already listening stays on its port, because
    // toggle_udp_listening() reads the box only when it starts.
    udp_port_input_stream_->setValue(std::max(target.scan_port, udp_port_input_stream_->minimum()));
}

// One button both starts and stops. Stopping keeps the totals on show, and they are reset only
// after the next successful start. start_replay() also calls this to stop a running receiver.
void DataStreamTab::toggle_udp_listening()
{
    if (udp_client_->is_running) {
        udp_client_->stop_listening();
        udp_listen_btn_->setText(QStringLiteral("Start UDP Listening"));
        // Not simply stopped: a recording may still be open and need its label refreshed.
        update_live_timer();
        display_->stop_rates();
        session_.log_info(QStringLiteral("UDP listening stopped"));
        return;
    }
    // Live data and a replay never mix in the counters: listening closes the replay.
    if (is_replaying())
        close_replay();
    const int port = udp_port_input_stream_->value();
    // On failure the button text and the counters stay as they were, but a replay closed just
    // above is not reopened.
    if (!udp_client_->start_listening(port))
        return;  // the receiver has reported why
    udp_listen_btn_->setText(QStringLiteral("Stop UDP Listening"));
    display_->reset_counters();
    update_live_timer();
    session_.log_info(QStringLiteral("UDP listening started on port %1").arg(port));
}

// The one place that decides whether the timer runs, called after listening, recording or replay
// starts or stops. An active timer is left alone, since start() would begin its 250 ms anew and
// delay the next update.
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
    // The batch is moved on, so its records are not copied on the way to the display.
    display_->take(std::move(batch));
}

void DataStreamTab::on_udp_error(const QString& message)
{
    session_.log_error(QStringLiteral("UDP: ") + message);
}

void DataStreamTab::clear_visualizer()
{
    display_->clear_view();
    session_.log_info(QStringLiteral("Visualizer cleared"));
}

void DataStreamTab::start_data_stream()
{
    // The log line is written only if send() reports success; the same holds for the two commands
    // below.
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

// --- recording ----------------------------------------------------------------

QString DataStreamTab::proposed_recording_name(const QDateTime& at)
{
    return RecordingController::proposed_name(at);
}

bool DataStreamTab::is_recording() const
{
    // Also answers when there is no controller, which is the case once the destructor has deleted
    // it.
    return recording_ && recording_->is_recording();
}

const PcapRecorder* DataStreamTab::recorder() const
{
    return recording_->recorder();
}

void DataStreamTab::toggle_recording()
{
    if (recording_->is_recording()) {
        stop_recording();
        return;
    }
    const QString path = session_.dialogs().save_file(this, QStringLiteral("Record Scan Stream"),
                                                      QStringLiteral("Packet captures (*.pcap);;All files (*)"),
                                                      recording_->proposed_path(QDateTime::currentDateTime()));
    // An empty path means the dialog was cancelled, and nothing has changed yet.
    if (path.isEmpty())
        return;
    QString error;
    // The button changes its text only after a successful start, so after a failure it still
    // offers to record.
    if (!recording_->start(path, &error)) {
        session_.log_error(QStringLiteral("Recording failed: ") + error);
        recording_label_->show_failed(QStringLiteral("Recording failed"), error);
        return;
    }
    record_btn_->setText(QStringLiteral("Stop Recording"));
    recording_label_->show_started(*recording_);
    update_recording_label();
    update_live_timer();
    session_.log_info(QStringLiteral("Recording the scan stream to %1").arg(recording_->recorder()->path()));
    // Recording and listening are independent and may start in either order; the extra line
    // explains a file that does not grow.
    if (!udp_client_->is_running)
        session_.log_info(QStringLiteral("Recording: nothing arrives until UDP listening starts"));
}

// Ends the recording for a user's stop, a replay's start or a failure. An empty error means a
// normal stop; any other text is logged as the reason together with what was kept.
void DataStreamTab::stop_recording(const QString& error)
{
    // Tests for a recorder rather than is_recording(), so a failure reported after writing has
    // ended still resets the button and reaches the log.
    if (!recording_->recorder())
        return;
    recording_->stop();
    record_btn_->setText(QStringLiteral("Record\u2026"));
    update_recording_label();
    // Read after stop(), so this relies on the recorder object remaining available once it has
    // stopped.
    const QString path = recording_->recorder()->path();
    // The form of arg() with several strings fills the places in one pass, so a file name
    // containing %2 is not mistaken for a place.
    if (error.isEmpty())
        session_.log_info(QStringLiteral("Recording stopped: %1 (%2)").arg(path, recording_->totals_text()));
    else
        session_.log_error(
            QStringLiteral("Recording failed: %1 (%2 kept in %3)").arg(error, recording_->totals_text(), path));
    update_live_timer();
}

void DataStreamTab::update_recording_label()
{
    // Runs on live updates as well as on drop signals, so the log line below depends on
    // take_first_drop() and not on the drop count, which would repeat it.
    recording_label_->show_figures(*recording_);
    // Datagrams the disk could not take are never lost silently.
    if (recording_->take_first_drop())
        session_.log_error(QStringLiteral("Recording: datagrams dropped, the disk does not keep up (%1 so far)")
                               .arg(recording_->dropped()));
}

// --- replay -------------------------------------------------------------------

void DataStreamTab::open_recording()
{
    // This only asks for the file. start_replay() runs when replay_ signals that it is ready, so
    // listening, recording or an earlier replay carry on until then.
    const QString path =
        session_.dialogs().open_file(this, QStringLiteral("Open Recording"),
                                     QStringLiteral("Packet captures (*.pcap *.pcapng *.cap);;All files (*)"));
    if (!path.isEmpty())
        replay_.open(path, udp_port_input_stream_->value());
}

// Runs once a recording is ready. What must not mix with it is shut down first, then the panel is
// built and connected, the display is switched over and its counters are cleared, and only then
// does playback start.
void DataStreamTab::start_replay(const std::shared_ptr<const ScanRecording>& recording, const QString& path, int port)
{
    // A replay and live data never mix: the receiver stops first. A running
    // recording has nothing left to take and ends with it.
    if (udp_client_->is_running)
        toggle_udp_listening();
    if (is_recording())
        stop_recording();
    // Closing an earlier replay enables the record button again, so this has to come before the
    // button is disabled below.
    if (is_replaying())
        close_replay();

    replay_panel_ = new ReplayPanel(QFileInfo(path).fileName(), recording->duration_s());
    // Index 1 lies between the receiver group at 0 and the TCP group. The insertion also gives the
    // panel its parent.
    controls_col_->insertWidget(1, replay_panel_);  // below the receiver
    // Attached before start() so that the panel does not miss the first signals of the replay.
    replay_panel_->attach(replay_);
    connect(replay_panel_->export_range_btn, &QPushButton::clicked, this, &DataStreamTab::export_replay_range);
    connect(replay_panel_->close_btn, &QPushButton::clicked, this, &DataStreamTab::close_replay);
    record_btn_->setEnabled(false);
    display_->set_replaying(true);
    display_->reset_counters();
    update_live_timer();
    replay_panel_->set_loading(recording->loading());
    // Last, because a batch delivered before reset_counters() would be wiped from the totals.
    replay_.start(recording, path, port);
}

// Undoes start_replay(). It is reached from the panel's close button, from starting to listen and
// from opening another recording, and does nothing when no panel is open.
void DataStreamTab::close_replay()
{
    if (!replay_panel_)
        return;
    // deleteLater() leaves the panel alive until control returns to the event loop, so its
    // connections are cut first and signals sent while closing do not reach it.
    replay_.disconnect(replay_panel_);
    replay_.close();
    // The call may come from the panel's own close button, and deleting the panel at once would
    // destroy the sender in the middle of its signal. It is hidden right away so that it does not
    // linger on screen.
    replay_panel_->deleteLater();
    replay_panel_->hide();
    // The live update and the key handlers test this pointer, so they skip the panel from now on.
    replay_panel_ = nullptr;
    display_->set_replaying(false);
    record_btn_->setEnabled(true);
    update_live_timer();
    session_.log_info(QStringLiteral("Replay closed"));
}

// --- export -------------------------------------------------------------------

void DataStreamTab::export_revolution()
{
    if (revolution().size() == 0) {
        session_.dialogs().warning(this, QStringLiteral("Export"),
                                   QStringLiteral("No scan points to export: nothing has been received yet."));
        return;
    }
    // Taken now: scans arriving while the dialog is open do not change it.
    const QVector<ScanFrame> frames = revolution().frames();
    prompt_export(
        session_, this, QStringLiteral("Export Scan"), [&](const QString& path) { return export_frames(path, frames); },
        [](const ExportResult& r, const QString& path) {
            // The path is filled in last, so a percent sign and digit in a file name cannot be
            // taken as the place of a later value.
            return QStringLiteral("Exported %1 points of %2 scans to %3").arg(r.points).arg(r.frames).arg(path);
        });
}

void DataStreamTab::export_replay_range()
{
    const auto recording = replay_.player().recording();
    if (!replay_panel_ || !recording)
        return;
    // Both ends are read once, before the dialog opens, so the exported range and the one named in
    // the message agree even if the boxes change meanwhile.
    const double from = replay_panel_->export_from->value();
    const double to = replay_panel_->export_to->value();
    // Equal ends are let through: 3.0 to 3.0 goes on to the export, while 3.0 to 2.9 gets the
    // warning.
    if (to < from) {
        session_.dialogs().warning(
            this, QStringLiteral("Export Failed"),
            QStringLiteral("The range ends before it begins (%1 s to %2 s).").arg(from, 0, 'f', 1).arg(to, 0, 'f', 1));
        return;
    }
    // The callbacks refer to local variables of this function, so prompt_export() has to be done
    // with them when it returns.
    prompt_export(
        session_, this, QStringLiteral("Export Recording Range"),
        [&](const QString& path) { return export_recording(path, *recording, from, to); },
        [&](const ExportResult& r, const QString& path) {
            return QStringLiteral("Exported %1 points of %2 scans (%3 s to %4 s) to %5")
                .arg(r.points)
                .arg(r.frames)
                .arg(from, 0, 'f', 1)
                .arg(to, 0, 'f', 1)
                .arg(path);
        });
}
