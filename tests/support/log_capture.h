#pragma once
// Every line a session's communication log takes, as the log pane would show
// it but without its time stamp ("[i] ...", "[X] ..."), for tests that run
// without the window. A "Clear Log" empties it as it empties the pane.

#include "session/device_session.h"

#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>
#include <map>
#include <memory>

class LogCapture {
public:
    explicit LogCapture(DeviceSession& session)
    {
        QObject::connect(&session.log(), &CommunicationLog::line_added, &context_,
                         [this](const LogLine& line) { lines_.append(line); });
        QObject::connect(&session.log(), &CommunicationLog::cleared, &context_, [this] { lines_.clear(); });
    }

    const QVector<LogLine>& lines() const { return lines_; }
    QStringList texts() const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] "));
        QStringList out;
        for (const LogLine& l : lines_)
            out << QString(l.text).remove(stamp);
        return out;
    }
    void clear() { lines_.clear(); }

private:
    QObject context_;
    QVector<LogLine> lines_;
};

// For tests that make sessions in several places: one capture per session,
// started right after the session is made.
inline std::map<const DeviceSession*, std::unique_ptr<LogCapture>>& log_captures()
{
    static std::map<const DeviceSession*, std::unique_ptr<LogCapture>> captures;
    return captures;
}
inline void capture_log(DeviceSession& session)
{
    log_captures()[&session] = std::make_unique<LogCapture>(session);
}
inline QStringList captured_log(const DeviceSession& session)
{
    const auto it = log_captures().find(&session);
    return it == log_captures().end() ? QStringList() : it->second->texts();
}
