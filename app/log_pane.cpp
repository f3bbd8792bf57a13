#include "app/log_pane.h"

#include "app/log_pane_layout.h"
#include "ui/level_colors.h"
#include "ui/ui_helpers.h"

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

LogPane::LogPane(CommunicationLog& log, QWidget* parent) : QTextEdit(parent), log_(log)
{
    setup_log_pane(this, 9);
    setObjectName(QStringLiteral("log_text"));
    setMaximumHeight(200);
    // Every line begins with its time stamp and a Latin marker or name, so it
    // runs left to right anyway; saying so spares the layout a search for each
    // line's direction whenever lines move (when the oldest leave the pane).
    // Log lines are Latin text, digits and a few symbols, which need none of
    // the shaping (ligatures, kerning) a font may offer: without it a line is
    // laid out in about half the time. Scripts that need shaping still get it.
    QFont f = font();
    f.setStyleStrategy(QFont::PreferNoShaping);
    setFont(f);
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    document()->setDefaultTextOption(option);
    // One unwrapped row per line, laid out only when painted (see LogPaneLayout).
    setLineWrapMode(QTextEdit::NoWrap);
    document()->setDocumentLayout(new LogPaneLayout(document()));

    // Rows are laid out when first painted, so the pane learns how wide its
    // lines are (and shows its horizontal scroll bar, taking height from the
    // view) after the newest line was scrolled to: a pane at the bottom stays
    // there.
    QScrollBar* vertical = verticalScrollBar();
    connect(vertical, &QScrollBar::rangeChanged, this, [this, vertical] {
        if (at_bottom_)
            vertical->setValue(vertical->maximum());
    });
    connect(vertical, &QScrollBar::valueChanged, this,
            [this, vertical](int value) { at_bottom_ = value >= vertical->maximum(); });

    quiet_per_edit_accessibility_events();
    log_.set_view(this);
}

LogPane::~LogPane()
{
    log_.set_view(nullptr);
}

// With accessibility on (a screen reader runs), Qt's text edit reports every
// edit of its document to assistive technology with a copy of the whole text
// inserted: under a stream that is a slice of up to thousands of lines per
// refresh, which the screen reader's bridge then sends on, and as much again
// (in blanks) for the lines that leave at the top. The log pane reports
// instead, once per edit, its newest line; assistive tools read the rest of
// the pane on demand as for any text.
void LogPane::quiet_per_edit_accessibility_events()
{
    for (QObject* child : children()) {
        if (child->inherits("QWidgetTextControl"))
            QObject::disconnect(document(), SIGNAL(contentsChange(int, int, int)), child,
                                SLOT(_q_contentsChanged(int, int, int)));
    }
}

void LogPane::announce_newest_line()
{
    if (!QAccessible::isActive() || document()->isEmpty())
        return;
    const QTextBlock last = document()->lastBlock();
    QAccessibleTextInsertEvent event(this, last.position(), last.text());
    QAccessible::updateAccessibility(&event);
}

void LogPane::replace_lines(int remove_oldest_count, const LogLine* lines, int count)
{
    QTextDocument* doc = document();
    if (remove_oldest_count > 0)
        remove_oldest(remove_oldest_count);

    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    c.beginEditBlock();
    bool first = doc->isEmpty();
    QTextCharFormat format;
    Level format_level = Level::Info;
    bool have_format = false;
    for (int i = 0; i < count; ++i) {
        if (!have_format || lines[i].level != format_level) {
            format_level = lines[i].level;
            have_format = true;
            format.setForeground(level_color(format_level));
        }
        if (first) {
            c.setCharFormat(format);
            first = false;
        } else {
            c.insertBlock(QTextBlockFormat(), format);
        }
        c.insertText(lines[i].text, format);
    }
    c.endEditBlock();
    announce_newest_line();
    moveCursor(QTextCursor::End);
    // The newest line in full, from its time stamp on: lines are not wrapped,
    // and the cursor at the end of a long dump would scroll the pane sideways.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(0);
}

void LogPane::clear_lines()
{
    clear();
    quiet_per_edit_accessibility_events();
}

void LogPane::remove_oldest(int count)
{
    QTextDocument* doc = document();
    if (count <= 0)
        return;
    if (count >= doc->blockCount()) {
        doc->clear();
        return;
    }
    // Its own edit: together with the lines added after it the whole pane
    // would count as changed and be laid out anew.
    QTextCursor c(doc);
    c.setPosition(doc->findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

int LogPane::save(const QString& path, QString* error)
{
    log_.flush();
    QByteArray out;
    int lines = 0;
    if (!document()->isEmpty()) {
        const QTextDocument* doc = document();
        out.reserve(doc->characterCount() + doc->characterCount() / 8);
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            out += b.text().toUtf8();
            out += '\n';
            ++lines;
        }
    }
    // Written beside the target and renamed over it once complete: a failed
    // save never leaves a cut file in place of a good one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return -1;
    }
    return lines;
}
