#pragma once
// Small helpers shared by the tabs: panes, fonts, plain-text show/append.

#include <QFont>
#include <QString>

class QTextEdit;

// "Consolas" with a monospace fallback on systems that do not have it.
QFont console_font(int point_size);

// Lines a pane that replies feed keeps at most: its newest. A device
// answering in a loop would otherwise grow the pane (and its layout) without
// end.
constexpr int REPLY_PANE_MAX_LINES = 2000;

// A read-only text pane in the console font, undo/redo off.
QTextEdit* make_text_pane(int point_size);

// Keeps the pane to its newest `max_lines` lines (blocks), however they come
// in through the helpers below: appended, or as a whole new content. When it
// would hold more, its oldest lines leave a tenth of the bound at a time:
// every removal at the top makes the text layout move all lines below it
// (milliseconds in a full pane), so one removal per new line would cost that
// with every reply. Also turns undo/redo off.
void bound_pane(QTextEdit* pane, int max_lines = REPLY_PANE_MAX_LINES);

// A text pane that replies feed: make_text_pane, bounded by bound_pane.
QTextEdit* make_reply_pane(int point_size);

// A log pane: a text pane whose rich-text lines keep their runs of blanks
// (indented lines such as "  Model: ..." stay indented).
QTextEdit* make_log_pane(int point_size);
// The same settings on a pane made elsewhere (a subclass).
void setup_text_pane(QTextEdit* pane, int point_size);
void setup_log_pane(QTextEdit* pane, int point_size);

// Replaces the whole content with plain text.
void show_plain(QTextEdit* pane, const QString& text);

// Adds plain text below the current content as a new paragraph and scrolls to it.
void append_plain(QTextEdit* pane, const QString& text);

// Adds one rich-text line as a new paragraph at the end and scrolls to it.
void append_html_line(QTextEdit* pane, const QString& html);
