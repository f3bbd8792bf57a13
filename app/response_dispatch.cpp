// Received packets: log line, hex dump and routing by command code.
// (placeholder until the dispatcher lands)
#include "app/lidar_test_tool.h"

void LidarTestTool::on_data_received(const QByteArray& payload, const PacketInfo& info)
{
    parse_response(info.cmd, payload);
}

void LidarTestTool::log_packet(const QString&, const PacketInfo&) {}

void LidarTestTool::parse_response(int, const QByteArray&) {}
