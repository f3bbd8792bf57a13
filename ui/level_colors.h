#pragma once
// The colour of each level of a log line, in every pane that shows such lines.

#include "core/log_line.h"

#include <QColor>
#include <QString>

inline QString level_color_name(Level level)
{
    switch (level) {
    case Level::Success: return QStringLiteral("#00AA00");
    case Level::Warning: return QStringLiteral("#FF8800");
    case Level::Error: return QStringLiteral("#CC0000");
    case Level::Info: break;
    }
    return QStringLiteral("#666666");
}

inline QColor level_color(Level level)
{
    return QColor(level_color_name(level));
}
