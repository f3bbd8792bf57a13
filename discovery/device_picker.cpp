// Device picker, connection panel row 2 (placeholder until it lands)
#include "app/lidar_test_tool.h"

#include <QWidget>

QWidget* LidarTestTool::create_device_picker_row() { return new QWidget; }
void LidarTestTool::scan_devices() {}
void LidarTestTool::on_device_found(const DeviceInfo&) {}
void LidarTestTool::use_selected_device() {}
void LidarTestTool::on_scan_complete(int) {}
