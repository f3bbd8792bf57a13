/*
 * Turns a session's signals into one connect outcome, and adds a likely cause to errors that come
 * later. connect_board() ties its connections to a helper object that is deleted with the first
 * outcome, while FirstReplyWatch keeps flags that explain() reads. The watch must exist before the
 * session connects, since it learns of the connection only from the state signal.
 */
#include "ctl/board_link.h"

#include <QTimer>
#include <memory>

void connect_board(DeviceSession& session, const BoardAddress& board, QObject* context,
                   std::function<void(bool, const QString&)> done)
{
    auto* waiter = new QObject(context);
    auto last_error = std::make_shared<QString>();
    auto ended = std::make_shared<bool>(false);
    // Copies of this lambda share the flag, so the first outcome wins. The helper is deleted later
    // because this may run inside one of its own connections.
    auto end = [waiter, done, ended](bool ok, const QString& error) {
        if (*ended)
            return;
        *ended = true;
        waiter->deleteLater();
        done(ok, error);
    };
    // The session logs why an attempt failed before the state says so.
    QObject::connect(&session.log(), &CommunicationLog::line_added, waiter, [last_error](const LogLine& line) {
        // The marker is six characters long; the text behind it is kept, and a later error
        // replaces an earlier one.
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
    // An attempt that fails at once is reported here, so done may run before connect_board()
    // returns. A timer already queued by the state change then has no effect.
    if (session.link_state() == LinkState::Lost)
        end(false, last_error->isEmpty() ? QStringLiteral("connection failed") : *last_error);
}

FirstReplyWatch::FirstReplyWatch(DeviceSession& session, QObject* parent) : QObject(parent)
{
    connect(&session, &DeviceSession::frame_received, this, [this] { answered_ = true; });
    connect(&session, &DeviceSession::link_state_changed, this, [this](LinkState state) {
        // A loss counts as unanswered only after a connection, so a failed connect never gets the
        // hint about another client.
        if (state == LinkState::Connected)
            connected_ = true;
        else if (state == LinkState::Lost && connected_ && !answered_)
            closed_unanswered_ = true;
    });
}

QString FirstReplyWatch::explain(const QString& error) const
{
    // While the link is still up, only an error that speaks of a missing reply gets the bootloader
    // hint. Once the link was lost unanswered, any error gets the other hint below.
    if (connected_ && !answered_ && !closed_unanswered_ && error.contains(QLatin1String("no reply")))
        return error + QStringLiteral(" (the board took the connection and answered nothing, as a board in its "
                                      "bootloader does: if it is there, run `lidarctl upgrade TARGET FILE --via "
                                      "bootloader`)");
    if (!closed_unanswered_)
        return error;
    return error + QStringLiteral(" (the board closed the connection before it answered anything: another client, "
                                  "the window or another station, may hold its single command link)");
}
