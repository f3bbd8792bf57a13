#pragma once
// Text put into a rich-text pane.

#include <QString>

// Escapes the markup characters (&, <, > and ") so that text never acts as
// markup in a rich-text pane; the pane shows it as it was.
inline QString escape_html(const QString& text)
{
    return text.toHtmlEscaped();
}
