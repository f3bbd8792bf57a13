// The Data Stream tab's widgets: the receiver row, recording, stream
// commands, details, the view and its controls, and the object names tests
// and accessibility find them by.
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

void DataStreamTab::build()
{
    // Receiver, stream commands and details on the left, the scan view on
    // the right: the view needs 400 px of height, which the window's opened
    // size leaves only beside the other groups, not below them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    auto* controls = new QWidget;
    auto* controls_col = new QVBoxLayout(controls);
    controls_col->setContentsMargins(0, 0, 0, 0);
    controls_col_ = controls_col;

    // The receiver's row wraps where the width runs out: the seven counters
    // alone are wider than the window at its opened size.
    auto* udp_group = new QGroupBox(QStringLiteral("UDP Receiver"));
    auto* udp_row = new FlowLayout(udp_group);
    // A caption and its field or number stay together on one line.
    auto pair = [udp_row](QWidget* caption, QWidget* value) { udp_row->add_pair(caption, value); };
    udp_port_input_stream_ = new QSpinBox;
    udp_port_input_stream_->setRange(1, 65535);
    udp_port_input_stream_->setValue(7000);
    udp_port_input_stream_->setMaximumWidth(80);
    pair(new QLabel(QStringLiteral("UDP Port:")), udp_port_input_stream_);
    udp_listen_btn_ = new QPushButton(QStringLiteral("Start UDP Listening"));
    connect(udp_listen_btn_, &QPushButton::clicked, this, &DataStreamTab::toggle_udp_listening);
    udp_row->addWidget(udp_listen_btn_);
    // Recording, replay and export sit with the receiver they belong to.
    record_btn_ = new QPushButton(QStringLiteral("Record\u2026"));
    record_btn_->setToolTip(QStringLiteral("Records every datagram received to a pcap file (Wireshark opens it)"));
    connect(record_btn_, &QPushButton::clicked, this, &DataStreamTab::toggle_recording);
    udp_row->addWidget(record_btn_);
    open_recording_btn_ = new QPushButton(QStringLiteral("Open Recording\u2026"));
    open_recording_btn_->setToolTip(
        QStringLiteral("Plays a recorded pcap file through this tab as if it came live (listening stops)"));
    connect(open_recording_btn_, &QPushButton::clicked, this, &DataStreamTab::open_recording);
    udp_row->addWidget(open_recording_btn_);
    export_btn_ = new QPushButton(QStringLiteral("Export\u2026"));
    export_btn_->setToolTip(QStringLiteral("Writes the points of the current revolution to a .csv, .ply or .pcd file"));
    connect(export_btn_, &QPushButton::clicked, this, &DataStreamTab::export_revolution);
    udp_row->addWidget(export_btn_);
    // The counters change many times a second under a stream. Each has a
    // fixed size with room for ten digits (set_number widens it when a number
    // outgrows it): a label whose size may change lays the whole window out
    // anew with every new text, and a minimum width alone does not prevent
    // that. Each paints its own background, so that a new number repaints the
    // label alone, not the group box around it.
    auto keep_width = [](QLabel* label, bool bold) {
        QFont font = label->font();
        font.setBold(bold);
        label->setFixedSize(QFontMetrics(font).horizontalAdvance(QStringLiteral("0000000000")),
                            label->sizeHint().height());
        label->setAutoFillBackground(true);
    };
    frame_count_label_ = new QLabel(QStringLiteral("0"));
    frame_count_label_->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
    keep_width(frame_count_label_, true);
    pair(new QLabel(QStringLiteral("Frames:")), frame_count_label_);
    point_count_label_ = new QLabel(QStringLiteral("0"));
    point_count_label_->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
    keep_width(point_count_label_, true);
    pair(new QLabel(QStringLiteral("Points:")), point_count_label_);
    auto live_label = [pair, keep_width](const QString& caption, const QString& tip) {
        auto* caption_label = new QLabel(caption);
        caption_label->setToolTip(tip);
        auto* value = new QLabel(QStringLiteral("0"));
        value->setToolTip(tip);
        keep_width(value, false);
        pair(caption_label, value);
        return value;
    };
    frame_rate_label_ = live_label(QStringLiteral("Frames/s:"), QStringLiteral("Scans received per second, over the last second"));
    point_rate_label_ = live_label(QStringLiteral("Points/s:"), QStringLiteral("Points received per second, over the last second"));
    frames_lost_label_ = live_label(
        QStringLiteral("Lost:"),
        QStringLiteral("Frames missing from the sequence numbers since the start (a jump backward or by more "
                       "than %1 frames counts as a device restart, not as a loss)")
            .arg(SEQUENCE_MAX_GAP));
    datagrams_dropped_label_ = live_label(
        QStringLiteral("Dropped:"),
        QStringLiteral("Datagrams this computer dropped because the receive queue was full, since the start"));
    ui_dropped_label_ = live_label(
        QStringLiteral("Dropped (UI busy):"),
        QStringLiteral("Frames received but not shown because the window was still busy with earlier ones, since "
                       "the start"));
    // The recording's figures, shown from the first recording on. Fixed in
    // size like the counters: new figures repaint the label alone.
    recording_label_ = new QLabel;
    recording_label_->setFixedSize(
        recording_label_->fontMetrics().horizontalAdvance(
            QStringLiteral("Recording: 00000.0 MB, 0000000000 packets, 0000000 dropped")),
        recording_label_->sizeHint().height());
    recording_label_->setAutoFillBackground(true);
    recording_label_->hide();
    udp_row->addWidget(recording_label_);
    controls_col->addWidget(udp_group);

    auto* tcp_group = new QGroupBox(QStringLiteral("TCP Stream Control"));
    auto* tcp_row = new FlowLayout(tcp_group);
    auto* start_btn = new QPushButton(QStringLiteral("Start TCP Stream"));
    connect(start_btn, &QPushButton::clicked, this, &DataStreamTab::start_data_stream);
    tcp_row->addWidget(start_btn);
    auto* stop_btn = new QPushButton(QStringLiteral("Stop TCP Stream"));
    connect(stop_btn, &QPushButton::clicked, this, &DataStreamTab::stop_data_stream);
    tcp_row->addWidget(stop_btn);
    auto* once_btn = new QPushButton(QStringLiteral("Get Data (Once)"));
    connect(once_btn, &QPushButton::clicked, this, &DataStreamTab::get_data_once);
    tcp_row->addWidget(once_btn);
    controls_col->addWidget(tcp_group);

    auto* details_group = new QGroupBox(QStringLiteral("Data Details"));
    auto* details_layout = new QVBoxLayout(details_group);
    data_display_ = make_text_pane(9);
    data_display_->setLineWrapMode(QTextEdit::NoWrap);  // one point per line, columns aligned
    // Rewritten many times a second under a fast stream: plain Latin text
    // needs no font shaping, which halves the cost of laying it out.
    QFont details_font = data_display_->font();
    details_font.setStyleStrategy(QFont::PreferNoShaping);
    data_display_->setFont(details_font);
    details_layout->addWidget(data_display_);
    controls_col->addWidget(details_group, 1);
    splitter->addWidget(controls);

    // The view's settings stand beside it, at its foot, where they take no
    // height from it.
    auto* view_group = new QGroupBox(QStringLiteral("LiDAR Visualization"));
    auto* view_layout = new QHBoxLayout(view_group);
    view_layout->setContentsMargins(6, 3, 6, 6);
    lidar_visualizer_ = new LidarVisualizer;
    view_layout->addWidget(lidar_visualizer_, 1);
    // One narrow column beside the view, at its foot, top to bottom in the
    // order Tab takes.
    auto* view_row = new QVBoxLayout;
    view_row->addStretch();
    auto_update_checkbox_ = new QCheckBox(QStringLiteral("Auto Update"));
    auto_update_checkbox_->setChecked(true);
    view_row->addWidget(auto_update_checkbox_);
    view_row->addWidget(new QLabel(QStringLiteral("Max Distance:")));
    max_distance_input_ = new QSpinBox;
    max_distance_input_->setRange(1000, 20000);
    max_distance_input_->setValue(8000);
    max_distance_input_->setSuffix(QStringLiteral(" mm"));
    // The box sets the view's scale: the distance drawn at the outer ring.
    connect(max_distance_input_, QOverload<int>::of(&QSpinBox::valueChanged), lidar_visualizer_,
            &LidarVisualizer::set_max_distance);
    lidar_visualizer_->set_max_distance(max_distance_input_->value());
    view_row->addWidget(max_distance_input_, 0, Qt::AlignLeft);
    auto* clear_btn = new QPushButton(QStringLiteral("Clear"));
    connect(clear_btn, &QPushButton::clicked, this, &DataStreamTab::clear_visualizer);
    view_row->addWidget(clear_btn, 0, Qt::AlignLeft);
    view_row->addWidget(new ScanViewControls(lidar_visualizer_, [this]() -> Dialogs& { return session_.dialogs(); }));
    view_layout->addLayout(view_row);
    splitter->addWidget(view_group);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter);

    udp_port_input_stream_->setObjectName(QStringLiteral("udp_port_input_stream"));
    udp_listen_btn_->setObjectName(QStringLiteral("udp_listen_btn"));
    frame_count_label_->setObjectName(QStringLiteral("frame_count_label"));
    point_count_label_->setObjectName(QStringLiteral("point_count_label"));
    frame_rate_label_->setObjectName(QStringLiteral("frame_rate_label"));
    point_rate_label_->setObjectName(QStringLiteral("point_rate_label"));
    frames_lost_label_->setObjectName(QStringLiteral("frames_lost_label"));
    datagrams_dropped_label_->setObjectName(QStringLiteral("datagrams_dropped_label"));
    ui_dropped_label_->setObjectName(QStringLiteral("ui_dropped_label"));
    lidar_visualizer_->setObjectName(QStringLiteral("lidar_visualizer"));
    auto_update_checkbox_->setObjectName(QStringLiteral("auto_update_checkbox"));
    max_distance_input_->setObjectName(QStringLiteral("max_distance_input"));
    data_display_->setObjectName(QStringLiteral("data_display"));
    record_btn_->setObjectName(QStringLiteral("record_btn"));
    open_recording_btn_->setObjectName(QStringLiteral("open_recording_btn"));
    export_btn_->setObjectName(QStringLiteral("export_btn"));
    recording_label_->setObjectName(QStringLiteral("recording_label"));
}
