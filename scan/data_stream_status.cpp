// The Data Stream tab's details pane under a stream of status frames: each
// status goes below the scan it followed, and the pane keeps only the newest
// status blocks.
#include "scan/data_stream_tab.h"

#include "scan/scan_codec.h"
#include "ui/ui_helpers.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>

// Status blocks keep coming while no scan replaces the pane (a device that
// sends status only, or a flood of status frames): the pane keeps the newest
// STATUS_BLOCKS_KEPT of them instead of growing without end.
void DataStreamTab::append_status_blocks(const QStringList& blocks)
{
    QTextDocument* doc = data_display_->document();
    if (status_blocks_.empty())  // the first block goes below what the pane shows now
        status_base_block_ = doc->isEmpty() ? 0 : doc->blockCount();
    const int first = std::max(0, blocks.size() - STATUS_BLOCKS_KEPT);
    // One edit for all of them: each block is a new paragraph, as if appended
    // one by one.
    append_plain(data_display_, blocks.mid(first).join(QLatin1Char('\n')));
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
