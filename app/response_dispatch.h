#pragma once
// Routing of received replies by command code to the operation that
// interprets them.

#include <QByteArray>
#include <functional>
#include <vector>

class LidarTestTool;

struct ReplyRoute {
    std::vector<int> codes;
    std::function<void(LidarTestTool& window, int cmd, const QByteArray& payload)> handle;
};

// The window's routing table; each code stands in one row at most.
const std::vector<ReplyRoute>& reply_routes();

// Decodes NACK/ERROR replies itself, routes every other code through `routes`,
// and turns any failure of an interpreter into one log line.
void route_reply(const std::vector<ReplyRoute>& routes, LidarTestTool& window, int cmd, const QByteArray& payload);
