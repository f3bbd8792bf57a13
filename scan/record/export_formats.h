#pragma once
// The export formats, one row each: extension, the file dialog's entry, the
// header and the row writers. A new format is a new row in export_formats.cpp.

#include "scan/record/scan_export.h"
#include "scan/scan_records.h"

#include <string>

// One point as a row of a file: the point, its position in metres and the
// scan it came from.
struct ExportRow {
    const ScanPoint& p;
    double x;
    double y;
    uint32_t frame_timestamp;
    uint16_t sequence;
};

// Every format, in the order the dialogs offer them. A format is one row here.
struct ExportFormatSpec {
    ExportFormat format;
    const char* extension;  // without the dot, lower case
    const char* filter;     // the file dialog's entry
    void (*header)(std::string& out, const std::string& points, bool binary);
    char* (*text_row)(char* out, const ExportRow& row);
    char* (*binary_row)(char* out, const ExportRow& row);  // null: text only
    bool header_counts;                                    // the header names the number of points before them
};

// The row of `format`.
const ExportFormatSpec& export_format_spec(ExportFormat format);
