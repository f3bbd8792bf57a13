// Version Info tab (placeholder until it lands)
#include "app/lidar_test_tool.h"

#include <QWidget>

QWidget* LidarTestTool::create_version_tab() { return new QWidget; }
void LidarTestTool::get_all_versions() {}
void LidarTestTool::get_firmware_version() {}
void LidarTestTool::get_hardware_version() {}
void LidarTestTool::get_bootloader_version() {}
void LidarTestTool::get_product_info() {}
void LidarTestTool::parse_all_versions(const QByteArray&) {}
void LidarTestTool::parse_single_version(int, const QByteArray&) {}
void LidarTestTool::parse_product_info(const QByteArray&) {}
