#pragma once
// One line of the communication log, or of a flow's own report: how it reads
// (its level) and what it says. Codecs and flows make them, the log and the
// panes show them, lidarctl prints them; the widget layer gives each level its
// colour.

#include <QMetaType>
#include <QString>

enum class Level {
    Info,
    Success,
    Warning,
    Error
};

struct LogLine {
    Level level = Level::Info;
    QString text;

    bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
    bool operator!=(const LogLine& o) const { return !(*this == o); }
};
Q_DECLARE_METATYPE(Level)
Q_DECLARE_METATYPE(LogLine)
