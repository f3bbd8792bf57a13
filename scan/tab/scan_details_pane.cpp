#include "scan/tab/scan_details_pane.h"

#include "scan/scan_texts.h"
#include "ui/ui_helpers.h"

#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>

namespace {
// Replaces the whole text of a pane in one edit. (setPlainText empties the
// pane first: its scroll bar goes and comes back, and each time the whole
// window is laid out anew, many times a second under a fast stream.)
void replace_plain(QTextEdit* pane, const QString& text)
{
    QTextCursor c(pane->document());
    c.beginEditBlock();
    c.select(QTextCursor::Document);
    c.setCharFormat(QTextCharFormat());
    c.insertText(text);
    c.endEditBlock();
}
}  // namespace

ScanDetailsPane::ScanDetailsPane()
{
    pane_ = make_text_pane(9);
    pane_->setLineWrapMode(QTextEdit::NoWrap);  // one point per line, columns aligned
    // Rewritten many times a second under a fast stream: plain Latin text
    // needs no font shaping, which halves the cost of laying it out.
    QFont font = pane_->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    pane_->setFont(font);
    pane_->setObjectName(QStringLiteral("data_display"));
}

void ScanDetailsPane::show_scan(const ScanFrame& frame)
{
    replace_plain(pane_, format_scan_details(frame));
    status_blocks_.clear();
}

void ScanDetailsPane::append_statuses(const std::deque<StatusReport>& statuses)
{
    // Laying out text costs about a microsecond a character: a rewrite adds
    // the newest reports up to a budget (at least one), so that it stays
    // short whatever a flood of long reports brings. The ones left out were
    // replaced by newer ones before anyone could read them.
    QStringList blocks;
    int chars = 0;
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
        QString text = format_status_update(*it);
        if (!blocks.isEmpty() && chars + text.size() > STATUS_TEXT_PER_REWRITE)
            break;
        chars += text.size();
        blocks.prepend(std::move(text));
    }
    append_blocks(blocks);
}

// Status blocks keep coming while no scan replaces the pane (a device that
// sends status only, or a flood of status frames): the pane keeps the newest
// STATUS_BLOCKS_KEPT of them instead of growing without end.
void ScanDetailsPane::append_blocks(const QStringList& blocks)
{
    QTextDocument* doc = pane_->document();
    if (status_blocks_.empty())  // the first block goes below what the pane shows now
        status_base_block_ = doc->isEmpty() ? 0 : doc->blockCount();
    const int first = std::max(0, blocks.size() - STATUS_BLOCKS_KEPT);
    // One edit for all of them: each block is a new paragraph, as if appended
    // one by one.
    append_plain(pane_, blocks.mid(first).join(QLatin1Char('\n')));
    for (int i = first; i < blocks.size(); ++i)
        status_blocks_.push_back(blocks[i].count(QLatin1Char('\n')) + 1);  // a paragraph per line
    int paragraphs = 0;
    while (int(status_blocks_.size()) > STATUS_BLOCKS_KEPT) {
        paragraphs += status_blocks_.front();
        status_blocks_.pop_front();
    }
    if (paragraphs == 0)
        return;
    // The oldest blocks' paragraphs go; the block after them moves up in their place.
    QTextCursor c(doc->findBlockByNumber(status_base_block_));
    c.setPosition(doc->findBlockByNumber(status_base_block_ + paragraphs).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}
