#pragma once
// Writes decoded scan points to a file for other tools: CSV, PLY or PCD, the
// format chosen by the file's extension (.csv, .ply, .pcd), PLY and PCD as
// ASCII or binary (little-endian).
//
// Every point carries its angle in degrees (as decoded, not reduced to
// 0..360), its distance in millimetres, its intensity, its position x, y in
// metres (0 degrees along +x, angles counter-clockwise, as the scan view draws
// them; z is 0 in the point-cloud formats), and the frame timestamp (ms) and
// sequence number of the scan it came from. Points with distance 0 (no
// return) are written too; they lie at the origin.
//
// The file is written beside its final name and renamed into place when
// complete, so a failed export never leaves a half-written file. It is not
// synced to disk: an export can always be made again from its source.

#include "scan/record/pcap_reader.h"
#include "scan/record/scan_recording.h"
#include "scan/scan_records.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

// The formats (one row each in export_formats.cpp: extension, dialog entry,
// header and row loops).
enum class ExportFormat {
    Csv,
    Ply,
    Pcd
};

// The format named by the path's extension (case-insensitive); false for any
// other. `format` may be null.
bool export_format_for(const QString& path, ExportFormat* format);
// The file dialogs' filter: "CSV (*.csv);;PLY point cloud (*.ply);;...".
QString export_dialog_filter();
// ".csv, .ply or .pcd".
QString export_extensions_text();
// "csv", "ply", "pcd".
QStringList export_extensions();

// The CSV header row.
extern const char* const SCAN_CSV_HEADER;

struct ExportResult {
    bool ok = false;
    uint64_t points = 0;
    uint64_t frames = 0;
    uint64_t datagrams = 0;  // export_capture: the datagrams the recording holds
    QString error;           // set when !ok
    // export_capture: packets that were no datagram to the port; why the
    // file ended early, when it was cut in a packet (the whole packets
    // before were exported); and, when !ok, that the file held no scan at
    // all (error says what it held instead).
    uint64_t packets_skipped = 0;
    QString notice;
    bool no_scans = false;
    // export_capture: seconds from the first datagram to the port to its last.
    double span_s = 0;
};

// Writes the points of `frames` (for instance the current revolution).
ExportResult export_frames(const QString& path, const QVector<ScanFrame>& frames, bool binary = false);

// Decodes the scans of `recording` from `from_s` to `to_s` seconds after its
// first datagram (both ends included) and writes their points.
ExportResult export_recording(const QString& path, const ScanRecording& recording, double from_s, double to_s,
                              bool binary = false);

// The same from a capture file read as it is written out (its datagrams to
// `port`), so memory stays flat whatever the file's size: read once, while
// a second thread decodes and writes (the point-cloud header, which names
// the count, last). A file cut off in a packet is exported up to its last
// whole packet (notice says where it was cut); one that cannot be opened or
// read, or holds no scan in the range, is refused with the reason, and no
// output is left.
ExportResult export_capture(const QString& path, const QString& recording_path, int port, double from_s, double to_s,
                            bool binary = false);

// The number formatting of the text formats, exposed for tests: v with
// exactly `decimals` decimals as std::to_chars writes it, and an unsigned
// number. Both return the end of what they wrote (up to 400 characters).
char* format_fixed(char* out, double v, int decimals);
char* format_uint(char* out, uint64_t v);
