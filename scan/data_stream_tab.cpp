// Data Stream tab (placeholder until it lands)
#include "app/lidar_test_tool.h"

#include <QWidget>

QWidget* LidarTestTool::create_data_stream_tab() { return new QWidget; }
void LidarTestTool::toggle_udp_listening() {}
void LidarTestTool::on_lidar_data_received(const ScanFrame&) {}
void LidarTestTool::on_status_data_received(const StatusReport&) {}
void LidarTestTool::on_udp_error(const QString&) {}
void LidarTestTool::clear_visualizer() {}
void LidarTestTool::start_data_stream() {}
void LidarTestTool::stop_data_stream() {}
void LidarTestTool::get_data_once() {}
