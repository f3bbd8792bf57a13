#pragma once
// The Data Stream tab's "Data Details" pane: the latest scan, and below it
// the status reports that came after it, keeping only the newest blocks.

#include "scan/scan_records.h"

#include <deque>

class QTextEdit;

class ScanDetailsPane {
public:
    // Status blocks the pane keeps below a scan, the newest ones.
    static constexpr int STATUS_BLOCKS_KEPT = 100;
    // Most characters of status blocks one rewrite adds.
    static constexpr int STATUS_TEXT_PER_REWRITE = 16 * 1024;

    // Makes the pane (owned by whichever layout it goes into).
    ScanDetailsPane();
    QTextEdit* widget() const { return pane_; }

    // The scan's details replace everything in the pane.
    void show_scan(const ScanFrame& frame);
    // The newest of `statuses` (oldest first) go below what the pane shows.
    void append_statuses(const std::deque<StatusReport>& statuses);

private:
    void append_blocks(const QStringList& blocks);

    QTextEdit* pane_ = nullptr;
    // The text blocks before the first status block (the scan), and how
    // many blocks each status block after it took, oldest first.
    int status_base_block_ = 0;
    std::deque<int> status_blocks_;
};
