#pragma once
// The export formats, one row each: extension, the file dialog's entry, the
// header and the row writers. A new format is a new row in export_formats.cpp.

#include "scan/record/scan_export.h"
#include "scan/scan_records.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

// One point to write: its own fields and those of the scan it came from.
struct ExportPoint {
    double angle;
    uint32_t frame_timestamp;
    uint16_t distance;
    uint16_t sequence;
    uint8_t intensity;
};

// One point as a row of a file: the point and its position in metres.
struct ExportRow {
    const ExportPoint& p;
    double x;
    double y;
};

// Where rows are written: grows as they need, and keeps its memory from one
// batch to the next.
class ExportBuffer {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for `bytes` more at end(); what is written there is taken by
    // advance(end of it).
    char* reserve(size_t bytes)
    {
        if (capacity_ - size_ < bytes)
            grow(size_ + bytes);
        return data_.get() + size_;
    }
    void advance(char* end) { size_ = size_t(end - data_.get()); }
    void append(const std::string& s) { advance(std::copy(s.begin(), s.end(), reserve(s.size()))); }

private:
    void grow(size_t need);
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Every format, in the order the dialogs offer them. A format is one row here.
struct ExportFormatSpec {
    ExportFormat format;
    const char* extension;  // without the dot, lower case
    const char* filter;     // the file dialog's entry
    void (*header)(std::string& out, const std::string& points, bool binary);
    // The rows of `n` points appended to `out`, one loop per format and kind.
    void (*text_rows)(const ExportPoint* points, size_t n, ExportBuffer& out);
    void (*binary_rows)(const ExportPoint* points, size_t n, ExportBuffer& out);  // null: text only
    bool header_counts;  // the header names the number of points before them
};

// The row of `format`.
const ExportFormatSpec& export_format_spec(ExportFormat format);
