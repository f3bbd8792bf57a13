#include "ctl/button_job.h"

#include "ctl/exchange.h"
#include "ctl/send_job.h"
#include "link/tcp_command.h"
#include "session/device_session.h"

#include <QJsonArray>

ButtonJob::ButtonJob(DeviceSession& session, const ButtonPress& press, double reply_timeout_s, QObject* parent)
    : BoardJob(parent), session_(session), press_(press), timeout_s_(reply_timeout_s)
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
    for (const QString& line : press_.before)
        session_.log_info(line);
    exchange(session_, press_.cmd, press_.payload, timeout_s_, this,
             [this, capture](const std::optional<Reply>& reply, const QString& error) {
                 delete capture;
                 QJsonObject data;
                 data.insert(QStringLiteral("cmd"), press_.cmd);
                 data.insert(QStringLiteral("cmd_name"), TcpCommand::get_name(press_.cmd));
                 data.insert(QStringLiteral("sent"), QString::fromLatin1(press_.payload.toHex(' ').toUpper()));
                 data.insert(QStringLiteral("lines"), QJsonArray::fromStringList(lines_));
                 if (!reply) {
                     emit finished(JobOutcome::failed(ExitCode::Unreachable, error, data));
                     return;
                 }
                 data.insert(QStringLiteral("reply_cmd"), reply->cmd);
                 data.insert(QStringLiteral("reply_name"), TcpCommand::get_name(reply->cmd));
                 data.insert(QStringLiteral("payload"), QString::fromLatin1(reply->payload.toHex(' ').toUpper()));
                 if (reply->refused()) {
                     const QString nack = lines_.filter(QStringLiteral("[NACK]")).value(0);
                     emit finished(JobOutcome::failed(
                         ExitCode::CheckFailed,
                         QStringLiteral("the board refused the command: ") +
                             (nack.isEmpty() ? TcpCommand::get_name(reply->cmd)
                                             : nack.mid(nack.indexOf(QLatin1String("[NACK]")))),
                         data));
                     return;
                 }
                 const QString decoded = decoded_reply_text(reply->cmd, reply->payload);
                 if (!decoded.isEmpty())
                     data.insert(QStringLiteral("decoded"), decoded);
                 emit finished({ExitCode::Passed, data, QString()});
             });
    // The window's lines for a command that went out; a refused send has
    // logged its reason instead.
    if (!send_failed_)
        for (const QString& line : press_.sent)
            session_.log_info(line);
}
