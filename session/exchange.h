#pragma once
// One command and its reply over a session, with a time limit. The reply is
// the frame that answers this very request among the session's pending ones
// (after the log has shown it), never read from the socket: a frame of
// another code, or one that answers an earlier request, is not this
// exchange's.

#include "session/device_session.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <functional>
#include <optional>

struct Reply {
    int cmd = 0;
    QByteArray payload;
    double ms = 0;         // from the send to this reply (monotonic clock), milliseconds
    bool refused() const;  // a NACK or ERROR reply
};

// A reply time as recorded: milliseconds since `clock` started, to 0.01 ms.
double reply_ms(const QElapsedTimer& clock);

// Sends `cmd` and calls `done` once: with the reply that answers it (its own
// code, or a NACK/ERROR), or with nothing and the reason ("no reply within
// 2.0 s", "the connection was closed", "the command could not be sent"). A
// request given up at the time limit is withdrawn: a reply that comes later
// answers nothing. Nothing is called once `context` is gone.
void exchange(DeviceSession& session, int cmd, const QByteArray& payload, double timeout_s, QObject* context,
              std::function<void(const std::optional<Reply>& reply, const QString& error)> done);
