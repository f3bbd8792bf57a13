/*
 * Builds the read-only text panes and fills them. Appending uses a separate cursor at the
 * document's end, so the user's caret or selection never decides where text lands; afterwards the
 * pane's own cursor moves there too, which scrolls to the new line and clears a selection.
 */
#include "app/ui_helpers.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>

QFont console_font(int point_size)
{
    QFont f(QStringLiteral("Consolas"), point_size);
    // Where Consolas is not installed, the hint makes Qt pick another fixed-width font.
    f.setStyleHint(QFont::Monospace);
    return f;
}

QTextEdit* make_text_pane(int point_size)
{
    auto* pane = new QTextEdit;
    pane->setReadOnly(true);
    pane->setUndoRedoEnabled(false);
    pane->setFont(console_font(point_size));
    return pane;
}

void bound_pane(QTextEdit* pane, int max_lines)
{
    pane->setUndoRedoEnabled(false);
    // The document drops its first blocks after every edit that leaves more,
    // setPlainText included; each line of plain text is one block.
    pane->document()->setMaximumBlockCount(max_lines);
}

QTextEdit* make_reply_pane(int point_size)
{
    QTextEdit* pane = make_text_pane(point_size);
    bound_pane(pane);
    return pane;
}

QTextEdit* make_log_pane(int point_size)
{
    QTextEdit* pane = make_text_pane(point_size);
    // HTML would otherwise collapse runs of spaces. Qt applies the sheet only to HTML inserted
    // later and the rule only to span elements, so it is set before the first line.
    pane->document()->setDefaultStyleSheet(QStringLiteral("span { white-space: pre-wrap; }"));
    return pane;
}

void show_plain(QTextEdit* pane, const QString& text)
{
    pane->setPlainText(text);
}

static void move_to_end_and_scroll(QTextEdit* pane)
{
    pane->moveCursor(QTextCursor::End);
    pane->ensureCursorVisible();
}

void append_plain(QTextEdit* pane, const QString& text)
{
    QTextCursor c(pane->document());
    c.movePosition(QTextCursor::End);
    // An empty document already has one block; inserting another would leave a blank first line.
    if (!pane->document()->isEmpty())
        c.insertBlock();
    c.insertText(text);
    move_to_end_and_scroll(pane);
}

void append_html_line(QTextEdit* pane, const QString& html)
{
    QTextCursor c(pane->document());
    c.movePosition(QTextCursor::End);
    if (!pane->document()->isEmpty())
        c.insertBlock();
    c.insertHtml(html);
    move_to_end_and_scroll(pane);
}

QString log_timestamp()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}
