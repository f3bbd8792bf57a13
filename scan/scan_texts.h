#pragma once
// The texts of the Data Stream tab for a decoded record: the details pane and
// the log line of the scan counter.

#include "scan/scan_records.h"

#include <QString>
#include <cstdint>

// The details pane's text for one scan (header fields and one line per point).
QString format_scan_details(const ScanFrame& frame);
// The block appended to the details pane for a status report of either format.
QString format_status_update(const StatusReport& report);
// The log line written every tenth scan.
QString format_frames_received(uint64_t total_frames, uint64_t total_points);
