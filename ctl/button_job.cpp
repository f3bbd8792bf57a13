/*
 * Sends one command on the session and finishes with the outcome of its reply, together with the
 * log lines written meanwhile. start() begins capturing the log, writes the opening lines, sends
 * through exchange(), then logs the lines for a sent command unless an error was logged by then.
 * The reply callback ends the capture and emits finished.
 */
#include "ctl/button_job.h"

#include "ctl/send_job.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/exchange.h"

#include <QJsonArray>

ButtonJob::ButtonJob(DeviceSession& session, const ButtonPress& press, double reply_timeout_s, QObject* parent)
    : BoardJob(parent),
      session_(session),
      press_(press),
      timeout_s_(reply_timeout_s)
{
}

void ButtonJob::start()
{
    emit progress(QStringLiteral("waiting for the reply…"));
    auto* capture = new QObject(this);
    connect(&session_.log(), &CommunicationLog::line_added, capture, [this](const LogLine& line) {
        lines_ << line.text;
        if (line.level == Level::Error)
            send_failed_ = true;
    });
    // Logged after the capture is connected, so these lines reach lines_ too.
    for (const QString& line : press_.before)
        session_.log_info(line);
    exchange(session_, press_.cmd, press_.payload, timeout_s_, this,
             [this, capture](const std::optional<Reply>& reply, const QString& error) {
                 // capture is the context object of the log connection: deleting it disconnects
                 // the lambda, so nothing logged later is added to lines_.
                 delete capture;
                 QJsonObject data;
                 data.insert(QStringLiteral("cmd"), press_.cmd);
                 data.insert(QStringLiteral("cmd_name"), TcpCommand::get_name(press_.cmd));
                 data.insert(QStringLiteral("sent"), QString::fromLatin1(press_.payload.toHex(' ').toUpper()));
                 emit finished(reply_outcome(reply, error, lines_, data));
             });
    // The window's lines for a command that went out; a refused send has
    // logged its reason instead.
    if (!send_failed_)
        for (const QString& line : press_.sent)
            session_.log_info(line);
}
