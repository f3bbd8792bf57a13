// The Data Stream tab: UDP receiver control, counters, the polar view, the
// details of the latest scan, and the three stream commands of the command link.

#include "app/lidar_test_tool.h"
#include "app/ui_helpers.h"
#include "core/timings.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "scan/lidar_visualizer.h"
#include "scan/scan_codec.h"
#include "scan/udp_client.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>

namespace {
int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

QWidget* LidarTestTool::create_data_stream_tab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    auto* udp_group = new QGroupBox(QStringLiteral("UDP Receiver"));
    auto* udp_row = new QHBoxLayout(udp_group);
    udp_row->addWidget(new QLabel(QStringLiteral("UDP Port:")));
    udp_port_input_stream = new QSpinBox;
    udp_port_input_stream->setRange(1, 65535);
    udp_port_input_stream->setValue(7000);
    udp_port_input_stream->setMaximumWidth(80);
    udp_row->addWidget(udp_port_input_stream);
    udp_listen_btn = new QPushButton(QStringLiteral("Start UDP Listening"));
    connect(udp_listen_btn, &QPushButton::clicked, this, &LidarTestTool::toggle_udp_listening);
    udp_row->addWidget(udp_listen_btn);
    udp_row->addWidget(new QLabel(QStringLiteral("Frames:")));
    frame_count_label = new QLabel(QStringLiteral("0"));
    frame_count_label->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
    udp_row->addWidget(frame_count_label);
    udp_row->addWidget(new QLabel(QStringLiteral("Points:")));
    point_count_label = new QLabel(QStringLiteral("0"));
    point_count_label->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
    udp_row->addWidget(point_count_label);
    udp_row->addStretch();
    layout->addWidget(udp_group);

    auto* tcp_group = new QGroupBox(QStringLiteral("TCP Stream Control"));
    auto* tcp_row = new QHBoxLayout(tcp_group);
    auto* start_btn = new QPushButton(QStringLiteral("Start TCP Stream"));
    connect(start_btn, &QPushButton::clicked, this, &LidarTestTool::start_data_stream);
    tcp_row->addWidget(start_btn);
    auto* stop_btn = new QPushButton(QStringLiteral("Stop TCP Stream"));
    connect(stop_btn, &QPushButton::clicked, this, &LidarTestTool::stop_data_stream);
    tcp_row->addWidget(stop_btn);
    auto* once_btn = new QPushButton(QStringLiteral("Get Data (Once)"));
    connect(once_btn, &QPushButton::clicked, this, &LidarTestTool::get_data_once);
    tcp_row->addWidget(once_btn);
    tcp_row->addStretch();
    layout->addWidget(tcp_group);

    auto* splitter = new QSplitter(Qt::Horizontal);

    auto* view_group = new QGroupBox(QStringLiteral("LiDAR Visualization"));
    auto* view_layout = new QVBoxLayout(view_group);
    lidar_visualizer = new LidarVisualizer;
    view_layout->addWidget(lidar_visualizer);
    auto* view_row = new QHBoxLayout;
    auto_update_checkbox = new QCheckBox(QStringLiteral("Auto Update"));
    auto_update_checkbox->setChecked(true);
    view_row->addWidget(auto_update_checkbox);
    view_row->addWidget(new QLabel(QStringLiteral("Max Distance:")));
    max_distance_input = new QSpinBox;
    max_distance_input->setRange(1000, 20000);
    max_distance_input->setValue(8000);
    max_distance_input->setSuffix(QStringLiteral(" mm"));
    // The box sets the view's scale: the distance drawn at the outer ring.
    connect(max_distance_input, QOverload<int>::of(&QSpinBox::valueChanged), lidar_visualizer,
            &LidarVisualizer::set_max_distance);
    lidar_visualizer->set_max_distance(max_distance_input->value());
    view_row->addWidget(max_distance_input);
    auto* clear_btn = new QPushButton(QStringLiteral("Clear"));
    connect(clear_btn, &QPushButton::clicked, this, &LidarTestTool::clear_visualizer);
    view_row->addWidget(clear_btn);
    view_row->addStretch();
    view_layout->addLayout(view_row);
    splitter->addWidget(view_group);

    auto* details_group = new QGroupBox(QStringLiteral("Data Details"));
    auto* details_layout = new QVBoxLayout(details_group);
    data_display = make_text_pane(9);
    data_display->setLineWrapMode(QTextEdit::NoWrap);  // one point per line, columns aligned
    details_layout->addWidget(data_display);
    splitter->addWidget(details_group);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter);

    return page;
}

void LidarTestTool::toggle_udp_listening()
{
    if (udp_client->is_running) {
        udp_client->stop_listening();
        udp_listen_btn->setText(QStringLiteral("Start UDP Listening"));
        log_info(QStringLiteral("UDP listening stopped"));
        return;
    }
    const int port = udp_port_input_stream->value();
    if (!udp_client->start_listening(port))
        return;  // the receiver has reported why
    udp_listen_btn->setText(QStringLiteral("Stop UDP Listening"));
    total_frames = 0;
    total_points = 0;
    frame_count_label->setText(QStringLiteral("0"));
    point_count_label->setText(QStringLiteral("0"));
    log_info(QStringLiteral("UDP listening started on port %1").arg(port));
}

void LidarTestTool::on_lidar_data_received(const ScanFrame& frame)
{
    total_frames += 1;
    total_points += uint64_t(frame.points.size());
    if (auto_update_checkbox->isChecked())
        lidar_visualizer->update_points(frame.points);  // repaints once per event-loop pass
    refresh_scan_display(frame);
    if (total_frames % 10 == 0)
        log_info(format_frames_received(total_frames, total_points));
}

// New counter texts relayout the whole window, and laying out the details text
// costs a few hundred microseconds: at thousands of scans per second that would
// swamp the UI thread. Both are therefore rewritten at most every
// scan_display_refresh_ms, always with the newest values; a slow stream still
// shows each scan the moment it arrives.
void LidarTestTool::refresh_scan_display(const ScanFrame& frame)
{
    pending_scan = frame;
    const int interval = timings().scan_display_refresh_ms;
    const int64_t now = monotonic_ms();
    if (!scan_display_pending &&
        (interval <= 0 || scan_display_shown_ms < 0 || now - scan_display_shown_ms >= interval)) {
        scan_display_pending = true;
        flush_scan_display();
        return;
    }
    if (!scan_display_pending) {
        scan_display_pending = true;
        QTimer::singleShot(int(std::max<int64_t>(0, interval - (now - scan_display_shown_ms))), this,
                           &LidarTestTool::flush_scan_display);
    }
}

void LidarTestTool::flush_scan_display()
{
    if (!scan_display_pending)
        return;
    scan_display_pending = false;
    frame_count_label->setText(QString::number(total_frames));
    point_count_label->setText(QString::number(total_points));
    show_plain(data_display, format_scan_details(pending_scan));
    scan_display_shown_ms = monotonic_ms();
}

void LidarTestTool::on_status_data_received(const StatusReport& report)
{
    flush_scan_display();  // the status goes below the scan it followed
    append_plain(data_display, format_status_update(report));
}

void LidarTestTool::on_udp_error(const QString& message)
{
    log_error(QStringLiteral("UDP: ") + message);
}

void LidarTestTool::clear_visualizer()
{
    lidar_visualizer->update_points({});
    log_info(QStringLiteral("Visualizer cleared"));
}

void LidarTestTool::start_data_stream()
{
    if (tcp_client->send_command(TcpCommand::START_STREAM))
        log_info(QStringLiteral("Starting TCP data stream..."));
}

void LidarTestTool::stop_data_stream()
{
    if (tcp_client->send_command(TcpCommand::STOP_STREAM))
        log_info(QStringLiteral("Stopping TCP data stream..."));
}

void LidarTestTool::get_data_once()
{
    if (tcp_client->send_command(TcpCommand::GET_DATA))
        log_info(QStringLiteral("Requesting data via TCP..."));
}
