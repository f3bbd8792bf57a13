#include "ctl/board_link.h"

#include <QTimer>
#include <memory>

void connect_board(DeviceSession& session, const BoardAddress& board, QObject* context,
                   std::function<void(bool, const QString&)> done)
{
    auto* waiter = new QObject(context);
    auto last_error = std::make_shared<QString>();
    auto ended = std::make_shared<bool>(false);
    auto end = [waiter, done, ended](bool ok, const QString& error) {
        if (*ended)
            return;
        *ended = true;
        waiter->deleteLater();
        done(ok, error);
    };
    // The session logs why an attempt failed before the state says so.
    QObject::connect(&session.log(), &CommunicationLog::line_added, waiter, [last_error](const LogLine& line) {
        if (line.level == Level::Error)
            *last_error = line.text.mid(line.text.indexOf(QLatin1String("] [X] ")) + 6);
    });
    QObject::connect(&session, &DeviceSession::link_state_changed, waiter, [waiter, end, last_error](LinkState state) {
        if (state == LinkState::Connected)
            end(true, QString());
        else if (state == LinkState::Lost || state == LinkState::Closed)
            // The reason is logged right after the state changes.
            QTimer::singleShot(0, waiter, [end, last_error] {
                end(false, last_error->isEmpty() ? QStringLiteral("connection failed") : *last_error);
            });
    });
    session.connect_to(board.host, board.port);
    if (session.link_state() == LinkState::Lost)
        end(false, last_error->isEmpty() ? QStringLiteral("connection failed") : *last_error);
}
