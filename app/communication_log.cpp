// The communication log: one time-stamped, coloured line per message.

#include "app/lidar_test_tool.h"
#include "app/ui_helpers.h"
#include "core/bytes.h"

#include <QTextEdit>

// Each message is exactly one line: a line break inside it (text from a device
// may carry one) shows as a blank, so it can never pose as a log line of its own.
static QString one_line(QString text)
{
    for (QChar& ch : text) {
        if (ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::LineSeparator ||
            ch == QChar::ParagraphSeparator)
            ch = QLatin1Char(' ');
    }
    return text;
}

void LidarTestTool::append_log_line(const QString& color, const QString& text)
{
    append_html_line(log_text,
                     QStringLiteral("<span style=\"color: %1;\">%2</span>").arg(color, escape_html(one_line(text))));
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
