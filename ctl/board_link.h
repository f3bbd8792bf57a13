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
