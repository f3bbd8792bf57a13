#pragma once
// One command and its reply over a session, with a time limit. The reply is
// taken from the session's `frame_received` (after the log has shown it),
// never from the socket; a reply with another code is not this exchange's.

#include "session/device_session.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <functional>
#include <optional>

struct Reply {
    int cmd = 0;
    QByteArray payload;
    bool refused() const;  // a NACK or ERROR reply
};

// Sends `cmd` and calls `done` once: with the first reply whose code is in
// `accept` (or a NACK/ERROR), or with nothing and the reason ("no reply within
// 2.0 s", "the connection was closed", "the command could not be sent").
// Nothing is called once `context` is gone.
void exchange(DeviceSession& session, int cmd, const QByteArray& payload, const QSet<int>& accept, double timeout_s,
              QObject* context, std::function<void(const std::optional<Reply>& reply, const QString& error)> done);
