// The communication log: one time-stamped, coloured line per message.

#include "app/lidar_test_tool.h"
#include "app/ui_helpers.h"
#include "core/bytes.h"

#include <QTextEdit>

void LidarTestTool::append_log_line(const QString& color, const QString& text)
{
    append_html_line(log_text, QStringLiteral("<span style=\"color: %1;\">%2</span>").arg(color, escape_html(text)));
}

void LidarTestTool::log_info(const QString& message)
{
    append_log_line(QStringLiteral("#666666"), QStringLiteral("[%1] [i] %2").arg(log_timestamp(), message));
}

void LidarTestTool::log_error(const QString& message)
{
    append_log_line(QStringLiteral("#CC0000"), QStringLiteral("[%1] [X] %2").arg(log_timestamp(), message));
}

void LidarTestTool::clear_log()
{
    log_text->clear();
    log_info(QStringLiteral("Log cleared"));
}
