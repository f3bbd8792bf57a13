/*
 * Sends one command and reports its outcome through a callback instead of waiting for it. Reply,
 * link loss, time limit and failed send all compete for one shared `end`, and the first to reach
 * it wins. The lambdas keep the shared values alive after exchange() has returned; the connections
 * and the timer hang on `waiter` and vanish with it or with `context`.
 */
#include "session/exchange.h"

#include "link/tcp_command.h"

#include <QPointer>
#include <QTimer>
#include <cmath>
#include <memory>

bool Reply::refused() const
{
    return cmd == TcpCommand::NACK || cmd == TcpCommand::ERROR;
}

double reply_ms(const QElapsedTimer& clock)
{
    // Nanoseconds / 1e4 are hundredths of a millisecond: 1234567 ns rounds to 123, giving 1.23 ms.
    return std::round(clock.nsecsElapsed() / 1e4) / 100.0;
}

void exchange(DeviceSession& session, int cmd, const QByteArray& payload, double timeout_s, QObject* context,
              std::function<void(const std::optional<Reply>&, const QString&)> done)
{
    // Everything the exchange holds lives in one object that goes with its end.
    auto* waiter = new QObject(context);
    auto finish = std::make_shared<std::function<void(const std::optional<Reply>&, const QString&)>>(
        [waiter, done](const std::optional<Reply>& reply, const QString& error) {
            // Comes before done(), which may destroy `context` and the waiter with it; deferred
            // because this can run inside a slot of the waiter.
            waiter->deleteLater();
            done(reply, error);
        });
    // The waiter lives until the event loop deletes it, so a second outcome can still arrive and
    // must be dropped.
    auto ended = std::make_shared<bool>(false);
    auto end = [finish, ended](const std::optional<Reply>& reply, const QString& error) {
        if (*ended)
            return;
        *ended = true;
        (*finish)(reply, error);
    };

    // 0 is no valid id, so answers signalled before send() has stored one are ignored.
    auto request = std::make_shared<uint64_t>(0);
    auto clock = std::make_shared<QElapsedTimer>();
    QObject::connect(&session, &DeviceSession::request_answered, waiter,
                     [request, clock, end](quint64 id, int, int reply_cmd, const QByteArray& data) {
                         if (*request != 0 && id == *request)
                             end(Reply{reply_cmd, data, reply_ms(*clock)}, QString());
                     });
    QObject::connect(&session, &DeviceSession::link_state_changed, waiter, [end](LinkState state) {
        if (link_down(state))
            end(std::nullopt, QStringLiteral("the connection was closed"));
    });
    auto* timer = new QTimer(waiter);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The timer belongs to `context` and may outlive the session; the time-out is then still
    // reported.
    QPointer<DeviceSession> s(&session);
    QObject::connect(timer, &QTimer::timeout, waiter, [end, timeout_s, request, s] {
        if (s)
            s->withdraw_request(*request);
        end(std::nullopt, QStringLiteral("no reply within %1 s").arg(timeout_s, 0, 'f', 1));
    });
    clock->start();
    if (!session.send(cmd, payload, request.get())) {
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, waiter, [end] { end(std::nullopt, QStringLiteral("the command could not be sent")); });
        return;
    }
    timer->start(int(timeout_s * 1000));
}
