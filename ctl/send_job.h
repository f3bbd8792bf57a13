#pragma once
// One command typed by hand (`send`), its reply shown as the communication
// log shows it: the packet line, the RX dump, the NACK line, and for replies
// the tabs decode, the text their decoders give. Data: cmd, reply_cmd,
// reply_name, payload (hex), lines (the log lines), decoded (text, when the
// reply has a decoder). A NACK/ERROR reply fails the job (CheckFailed), no
// reply makes it Unreachable.

#include "ctl/job.h"

#include "session/exchange.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

class DeviceSession;

class SendJob : public BoardJob {
    Q_OBJECT
public:
    SendJob(DeviceSession& session, int cmd, const QByteArray& payload, double reply_timeout_s,
            QObject* parent = nullptr);
    void start() override;

private:
    DeviceSession& session_;
    int cmd_;
    QByteArray payload_;
    double timeout_s_;
    QStringList lines_;
    bool send_failed_ = false;
    bool telling_frame_ = false;  // the frame's dump is for --log, not the reply's lines
};

// The text a tab's decoder gives for a reply with this code (empty when no
// tab decodes it).
QString decoded_reply_text(int cmd, const QByteArray& payload);

// The outcome of one hand-sent command whose log lines are `lines`: `data`
// with the lines, the reply and its decoded text; a NACK/ERROR reply is
// CheckFailed, no reply Unreachable.
JobOutcome reply_outcome(const std::optional<Reply>& reply, const QString& error, const QStringList& lines,
                         QJsonObject data);
