/*
 * Sends one command over a device session and turns what comes back into a job outcome. start()
 * records the session's log lines while exchange() waits, and the callback hands them with the
 * reply to reply_outcome(), which picks the exit code and fills the JSON data. A reply that is not
 * a refusal also goes through decoded_reply_text(), which chooses a decoder by command code and
 * joins its lines into one text. These two functions keep no state and need no SendJob.
 */
#include "ctl/send_job.h"

#include "device/device_ops_codec.h"
#include "device/network_config_codec.h"
#include "device/version_codec.h"
#include "lidar/lidar_codec.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/exchange.h"
#include "upgrade/firmware_codec.h"

#include <QJsonArray>
#include <exception>

static void add_log(QStringList& out, const QVector<LogLine>& log)
{
    for (const LogLine& line : log)
        out << line.text;
}

static void add_pane(QStringList& out, const PaneUpdate& u)
{
    add_log(out, u.log);
    // An update of kind None adds no entry, since even an empty text could put a blank line into
    // the joined result.
    if (u.kind != PaneUpdate::Kind::None)
        out << u.text;
}

QString decoded_reply_text(int cmd, const QByteArray& payload)
{
    // The same decoders the tabs route these codes to, their log lines first,
    // then what their pane shows.
    QStringList out;
    // `out` lives outside the try block: lines collected before a decoder throws are kept, and the
    // failure text follows them.
    try {
        switch (cmd) {
        case TcpCommand::VERSION_GET_ALL: add_pane(out, all_versions_update(payload)); break;
        case TcpCommand::VERSION_GET_FIRMWARE:
        case TcpCommand::VERSION_GET_HARDWARE:
        case TcpCommand::VERSION_GET_BOOTLOADER:
        case TcpCommand::VERSION_GET_PROTOCOL: add_pane(out, single_version_update(cmd, payload)); break;
        case TcpCommand::PRODUCT_INFO_GET: add_pane(out, product_info_update(payload, QString())); break;
        case TcpCommand::NET_CONFIG_GET: {
            const NetworkConfigRead r = network_config_read(payload);
            add_log(out, r.log);
            if (!r.append_text.isEmpty())
                out << r.append_text;
            // A decoded configuration wins. The decode error is told when there is none, and a
            // reply with neither adds nothing at this step.
            if (r.config)
                out << network_config_pane_text(*r.config);
            else if (!r.decode_error.empty())
                out << QStringLiteral("Failed to parse response: ") + QString::fromStdString(r.decode_error);
            break;
        }
        case TcpCommand::NET_CONFIG_SET: {
            const NetworkConfigStatus s = network_config_set_status(payload);
            add_log(out, s.log);
            out << s.append_text;
            break;
        }
        case TcpCommand::NET_CONFIG_CLEAR_FLASH:
        case TcpCommand::NET_CONFIG_RELOAD_FLASH:
        case TcpCommand::NET_CONFIG_SAVE_FLASH:
        case TcpCommand::NET_CONFIG_FACTORY_RESET: {
            const NetworkConfigStatus s = network_config_flash_status(cmd, payload);
            add_log(out, s.log);
            out << s.append_text;
            break;
        }
        case TcpCommand::GET_STATUS:
            if (const std::optional<QString> t = device_status_text(payload))
                out << *t;
            break;
        case TcpCommand::LIDAR_GET_DEVICE_INFO:
        case TcpCommand::LIDAR_GET_SAMPLERATE:
        case TcpCommand::LIDAR_GET_ACC_BOARD_FLAG: out << lidar_response_text(cmd, payload); break;
        case TcpCommand::LIDAR_GET_MOTOR_STATUS:
            if (const std::optional<MotorStatus> st = parse_motor_status(payload))
                out << motor_status_log_line(*st) << motor_status_block(*st);
            else
                out << motor_status_parse_failed(payload.size());
            break;
        case TcpCommand::OTA_START:
        case TcpCommand::OTA_DATA:
        case TcpCommand::OTA_VERIFY:
        case TcpCommand::OTA_STATUS: {
            // The lines the upgrade log gives these replies.
            const OtaReply r = parse_ota_reply(cmd, payload);
            // The upgrade log's own line is preferred; the bare error code is the fallback for a
            // refusal that has none. Another reply without a line adds nothing.
            if (const std::optional<LogLine> line = ota_reply_line(cmd, r))
                out << line->text;
            else if (r.kind == OtaReply::Kind::Refused)
                out << QStringLiteral("Packet error %1").arg(r.error_code);
            break;
        }
        default: break;
        }
    } catch (const std::exception& e) {
        out << QStringLiteral("Failed to parse response: ") + QString::fromUtf8(e.what());
    }
    // Pane texts carry their own line ends; one text, no trailing blank lines.
    QString text = out.join(QLatin1Char('\n'));
    // Just the end is trimmed: two texts that each close with a line end keep the blank line the
    // join makes between them.
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

SendJob::SendJob(DeviceSession& session, int cmd, const QByteArray& payload, double reply_timeout_s, QObject* parent)
    : BoardJob(parent),
      session_(session),
      cmd_(cmd),
      payload_(payload),
      timeout_s_(reply_timeout_s)
{
}

JobOutcome reply_outcome(const std::optional<Reply>& reply, const QString& error, const QStringList& lines,
                         QJsonObject data)
{
    data.insert(QStringLiteral("lines"), QJsonArray::fromStringList(lines));
    // The log lines are in the data by now, so a failure without a reply still shows what was
    // logged; the reply's own keys are absent then.
    if (!reply)
        return JobOutcome::failed(ExitCode::Unreachable, error, data);
    data.insert(QStringLiteral("reply_cmd"), reply->cmd);
    data.insert(QStringLiteral("reply_name"), TcpCommand::get_name(reply->cmd));
    // Upper-case hex with a space between bytes: the two bytes 10 and 255 become "0A FF".
    data.insert(QStringLiteral("payload"), QString::fromLatin1(reply->payload.toHex(' ').toUpper()));
    if (reply->refused()) {
        // The first recorded line with the NACK mark gives the reason, cut so that anything before
        // the mark is dropped; without such a line the reply's command name stands in. The return
        // below comes before decoding, so a refusal has no decoded text in its data.
        const QString nack = lines.filter(QStringLiteral("[NACK]")).value(0);
        return JobOutcome::failed(
            ExitCode::CheckFailed,
            QStringLiteral("the board refused the command: ") +
                (nack.isEmpty() ? TcpCommand::get_name(reply->cmd) : nack.mid(nack.indexOf(QLatin1String("[NACK]")))),
            data);
    }
    const QString decoded = decoded_reply_text(reply->cmd, reply->payload);
    if (!decoded.isEmpty())
        data.insert(QStringLiteral("decoded"), decoded);
    return {ExitCode::Passed, data, QString()};
}

void SendJob::start()
{
    emit progress(QStringLiteral("waiting for the reply…"));
    // Every log line from the send to the reply: a refused send, the packet
    // line, the dump and the NACK line, as the window's log shows them.
    auto* capture = new QObject(this);
    send_failed_ = false;
    // `capture` is the context object, so deleting it ends the recording. An error-level line
    // marks the send as failed, which start() checks as soon as exchange() has returned.
    connect(&session_.log(), &CommunicationLog::line_added, capture, [this](const LogLine& line) {
        if (telling_frame_)
            return;
        lines_ << line.text;
        if (line.level == Level::Error)
            send_failed_ = true;
    });
    // Emptied so that a frame left by an earlier command cannot be shown as this one's when
    // nothing goes out.
    session_.link().last_frame.clear();
    exchange(session_, cmd_, payload_, timeout_s_, this,
             [this, capture](const std::optional<Reply>& reply, const QString& error) {
                 // Recording ends before the outcome is built: the job object may outlive the
                 // reply, and log lines of later commands must not be added to this one's.
                 delete capture;
                 QJsonObject data;
                 data.insert(QStringLiteral("cmd"), cmd_);
                 data.insert(QStringLiteral("cmd_name"), TcpCommand::get_name(cmd_));
                 emit finished(reply_outcome(reply, error, lines_, data));
             });
    // The tab's line for a command that went out; a refused send has logged
    // its reason instead.
    if (!send_failed_)
        session_.log_info(QStringLiteral("Sending custom command 0x%1 with %2 bytes data")
                              .arg(QString::number(cmd_, 16).rightJustified(2, QLatin1Char('0')).toUpper())
                              .arg(payload_.size()));
    // The frame as it went on the wire, for --log beside the reply's dump.
    const QByteArray& frame = session_.link().last_frame;
    if (!send_failed_ && !frame.isEmpty()) {
        // Raised for this one log call. The recording is still connected while the reply is
        // outstanding, and would otherwise take the dump into lines_.
        telling_frame_ = true;
        session_.log_info(QStringLiteral("TX Frame (%1 bytes): %2")
                              .arg(frame.size())
                              .arg(QString::fromLatin1(frame.toHex(' ').toUpper())));
        telling_frame_ = false;
    }
}
