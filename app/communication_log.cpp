#include "app/communication_log.h"

#include "app/dispatch_codec.h"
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

CommunicationLog::CommunicationLog() : pane_(make_log_pane(9))
{
    pane_->setObjectName(QStringLiteral("log_text"));
    pane_->setMaximumHeight(200);
}

CommunicationLog::~CommunicationLog()
{
    delete pane_.data();
}

void CommunicationLog::append_line(const QString& color, const QString& text)
{
    if (!pane_)
        return;
    append_html_line(pane_,
                     QStringLiteral("<span style=\"color: %1;\">%2</span>").arg(color, escape_html(one_line(text))));
}

void CommunicationLog::info(const QString& message)
{
    append_line(QStringLiteral("#666666"), QStringLiteral("[%1] [i] %2").arg(log_timestamp(), message));
}

void CommunicationLog::error(const QString& message)
{
    append_line(QStringLiteral("#CC0000"), QStringLiteral("[%1] [X] %2").arg(log_timestamp(), message));
}

void CommunicationLog::packet(const QString& cmd_name, const PacketInfo& info)
{
    append_line(QStringLiteral("#00AA00"), QStringLiteral("[%1] ").arg(log_timestamp()) + packet_line(cmd_name, info));
}

void CommunicationLog::clear()
{
    if (pane_)
        pane_->clear();
    info(QStringLiteral("Log cleared"));
}
