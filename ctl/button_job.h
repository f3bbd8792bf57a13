#pragma once
// One button of the window, pressed from the command line: the command and
// payload the button sends, the log lines the window writes when it went
// out, and the reply as the window's log and panes show it. Data: cmd,
// cmd_name, reply_cmd, reply_name, payload (hex), lines (the log lines),
// decoded (text, when a tab decodes the reply). A NACK/ERROR reply fails the
// job (CheckFailed), no reply makes it Unreachable.

#include "ctl/job.h"

#include <QByteArray>
#include <QStringList>

class DeviceSession;

struct ButtonPress {
    int cmd = 0;
    QByteArray payload;
    QStringList before;  // logged before the send (whatever happens to it)
    QStringList sent;    // logged once the command went out
};

class ButtonJob : public BoardJob {
    Q_OBJECT
public:
    ButtonJob(DeviceSession& session, const ButtonPress& press, double reply_timeout_s, QObject* parent = nullptr);
    void start() override;

private:
    DeviceSession& session_;
    ButtonPress press_;
    double timeout_s_;
    QStringList lines_;
    bool send_failed_ = false;
};
