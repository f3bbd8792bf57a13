// Received packets: log line, hex dump and routing by command code.

#include "app/response_dispatch.h"

#include "app/dispatch_codec.h"
#include "app/lidar_test_tool.h"
#include "app/ui_helpers.h"
#include "core/bytes.h"
#include "link/tcp_command.h"

#include <exception>

using W = LidarTestTool;
using P = const QByteArray&;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The handlers capture nothing and get the window as an argument, so one table serves
// whichever window is passed. The version row hands the code on because four codes share its
// parser.
const std::vector<ReplyRoute>& reply_routes()
{
    // One row per interpreting operation; a code without a row is only logged.
    static const std::vector<ReplyRoute> routes = {
        {{TcpCommand::VERSION_GET_ALL}, [](W& w, int, P d) { w.parse_all_versions(d); }},
        {{TcpCommand::VERSION_GET_FIRMWARE, TcpCommand::VERSION_GET_HARDWARE, TcpCommand::VERSION_GET_BOOTLOADER,
          TcpCommand::VERSION_GET_PROTOCOL},
         [](W& w, int cmd, P d) { w.parse_single_version(cmd, d); }},
        {{TcpCommand::PRODUCT_INFO_GET}, [](W& w, int, P d) { w.parse_product_info(d); }},
    };
    return routes;
}

void route_reply(const std::vector<ReplyRoute>& routes, LidarTestTool& window, int cmd, const QByteArray& payload)
{
    try {
        // Tested before the table, so a row for either code would never run. It sits inside the
        // try so that an exception from decoding the payload also ends as a log line.
        if (cmd == TcpCommand::NACK || cmd == TcpCommand::ERROR) {
            window.log_error(nack_line(payload));
            return;
        }
        // The first row holding the code wins and ends the search.
        for (const ReplyRoute& route : routes) {
            for (int code : route.codes) {
                if (code == cmd) {
                    route.handle(window, cmd, payload);
                    return;
                }
            }
        }
        // No route: the packet line and dump already said everything.
    } catch (const std::exception& e) {
        window.log_error(QStringLiteral("Failed to parse response: ") + QString::fromUtf8(e.what()));
    }
}

// The packet line and the dump go out before parsing, so the raw bytes are logged even when the
// interpreter then throws, and whatever it logs follows the packet it belongs to.
void LidarTestTool::on_data_received(const QByteArray& payload, const PacketInfo& info)
{
    log_packet(TcpCommand::get_name(info.cmd), info);
    log_info(rx_dump_line(payload));
    parse_response(info.cmd, payload);
}

void LidarTestTool::log_packet(const QString& cmd_name, const PacketInfo& info)
{
    append_log_line(QStringLiteral("#00AA00"),
                    QStringLiteral("[%1] ").arg(log_timestamp()) + packet_line(cmd_name, info));
}

void LidarTestTool::parse_response(int cmd, const QByteArray& payload)
{
    route_reply(reply_routes(), *this, cmd, payload);
}
