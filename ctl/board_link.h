#pragma once
// Connecting a session to a board from lidarctl: the link's own connect
// limit applies; the outcome comes once, with the reason of a failure as the
// window would have shown it in its "Error" box.

#include "ctl/target.h"
#include "session/device_session.h"

#include <QObject>
#include <functional>

void connect_board(DeviceSession& session, const BoardAddress& board, QObject* context,
                   std::function<void(bool connected, const QString& error)> done);

// Watches a session from its connect on: a board that closes the link before
// it answered anything most likely serves another client on its single
// command link (the window, another station), and says nothing about it; a
// board that keeps the link and answers nothing may be in its bootloader.
class FirstReplyWatch : public QObject {
    Q_OBJECT
public:
    explicit FirstReplyWatch(DeviceSession& session, QObject* parent = nullptr);
    // `error` with that likely reason added, when it applies.
    QString explain(const QString& error) const;

private:
    bool connected_ = false;
    bool answered_ = false;
    bool closed_unanswered_ = false;
};
