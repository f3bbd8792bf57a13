/*
 * Sets up read-only text panes and writes to them, trimming old lines as new ones arrive. The
 * bound lives as a property on the pane itself, so the functions that change the text need no
 * extra argument: each calls keep_bound after its change, and a pane without the property grows
 * freely.
 */
#include "ui/ui_helpers.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <algorithm>

QFont console_font(int point_size)
{
    QFont f(QStringLiteral("Consolas"), point_size);
    f.setStyleHint(QFont::Monospace);
    return f;
}

void setup_text_pane(QTextEdit* pane, int point_size)
{
    pane->setReadOnly(true);
    pane->setUndoRedoEnabled(false);
    pane->setFont(console_font(point_size));
}

QTextEdit* make_text_pane(int point_size)
{
    auto* pane = new QTextEdit;
    setup_text_pane(pane, point_size);
    return pane;
}

namespace {
// The bound a pane was given by bound_pane; none when absent.
const char* const MAX_LINES_PROPERTY = "reply_pane_max_lines";

void keep_bound(QTextEdit* pane)
{
    // An unset property reads as 0, which means no bound.
    const int max_lines = pane->property(MAX_LINES_PROPERTY).toInt();
    QTextDocument* doc = pane->document();
    if (max_lines <= 0 || doc->blockCount() <= max_lines)
        return;
    // With a bound of 2000, the 2001st line cuts the pane to 1800, so the next cut comes 201 lines
    // later.
    const int keep = std::max(1, max_lines - max_lines / 10);
    QTextCursor c(doc);
    // The anchor stays at the document's start, so the selection ends exactly where the first kept
    // line begins and leaves no blank line behind.
    c.setPosition(doc->findBlockByNumber(doc->blockCount() - keep).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}
}  // namespace

void bound_pane(QTextEdit* pane, int max_lines)
{
    // With undo on, removed lines would stay in memory as undo steps.
    pane->setUndoRedoEnabled(false);
    pane->setProperty(MAX_LINES_PROPERTY, max_lines);
    keep_bound(pane);
}

QTextEdit* make_reply_pane(int point_size)
{
    QTextEdit* pane = make_text_pane(point_size);
    bound_pane(pane);
    return pane;
}

void setup_log_pane(QTextEdit* pane, int point_size)
{
    setup_text_pane(pane, point_size);
    // Qt applies this sheet only to HTML inserted afterwards, so it has to be set before the first
    // line.
    pane->document()->setDefaultStyleSheet(QStringLiteral("span { white-space: pre-wrap; }"));
}

QTextEdit* make_log_pane(int point_size)
{
    auto* pane = new QTextEdit;
    setup_log_pane(pane, point_size);
    return pane;
}

void show_plain(QTextEdit* pane, const QString& text)
{
    pane->setPlainText(text);
    keep_bound(pane);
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
    // An empty document already has one block; adding another would leave a blank first line.
    if (!pane->document()->isEmpty())
        c.insertBlock();
    c.insertText(text);
    // Trimming comes before scrolling, so the view ends up at the bottom of the shortened text.
    keep_bound(pane);
    move_to_end_and_scroll(pane);
}

void append_html_line(QTextEdit* pane, const QString& html)
{
    QTextCursor c(pane->document());
    c.movePosition(QTextCursor::End);
    if (!pane->document()->isEmpty())
        c.insertBlock();
    c.insertHtml(html);
    keep_bound(pane);
    move_to_end_and_scroll(pane);
}
