/*
 * Writes scan points to a CSV, PLY or PCD file, chosen by the path's suffix. Both exports drive a
 * PointWriter in a fixed order: open() with the exact point total, add() for each point, then
 * finish(). Output gathers in a memory buffer and goes in large blocks to a QSaveFile, so an
 * existing file at the path is replaced only when finish() commits. export_frames() takes scans
 * already decoded, while export_recording() decodes its range twice, once to count and once to
 * write.
 */
#include "scan/scan_export.h"

#include "scan/scan_codec.h"

#include <QFileInfo>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

// The column order must match the CSV branch of PointWriter::add().
const char* const SCAN_CSV_HEADER = "angle_deg,distance_mm,intensity,x_m,y_m,frame_timestamp_ms,sequence";

namespace {

constexpr size_t FLUSH_AT = 1 << 20;
constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;

// Serves one file. The total given to open() goes into the PLY and PCD headers and is not compared
// with the number of add() calls, so the caller must keep the two equal. Destroying the writer
// without a successful finish() discards the output.
class PointWriter {
public:
    // CSV has no binary form, so the flag is dropped for it.
    PointWriter(const QString& path, ExportFormat format, bool binary)
        : file_(path), format_(format), binary_(binary && format != ExportFormat::Csv)
    {
    }

    bool open(uint64_t points, QString* error)
    {
        if (!file_.open(QIODevice::WriteOnly)) {
            *error = file_.errorString();
            return false;
        }
        // The extra 4096 bytes hold the record that crosses the flush mark, so the buffer need not
        // grow.
        buf_.reserve(FLUSH_AT + 4096);
        const std::string n = std::to_string(points);
        switch (format_) {
        case ExportFormat::Csv:
            buf_ += SCAN_CSV_HEADER;
            buf_ += '\n';
            break;
        case ExportFormat::Ply:
            buf_ += "ply\n";
            buf_ += binary_ ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n";
            buf_ += "comment lidar-test-tool scan export\n"
                    "comment x y z in metres, angle in degrees, distance in millimetres, frame_timestamp in ms\n";
            buf_ += "element vertex " + n + "\n";
            // Names, types and order here must follow the binary branch of add() byte for byte: 4
            // floats, 2, 1, 4 and 2 bytes make 25 per point, with no padding.
            buf_ += "property float x\nproperty float y\nproperty float z\nproperty float angle\n"
                    "property ushort distance\nproperty uchar intensity\nproperty uint frame_timestamp\n"
                    "property ushort sequence\nend_header\n";
            break;
        case ExportFormat::Pcd:
            buf_ += "# .PCD v0.7 - Point Cloud Data file format\n"
                    "# lidar-test-tool scan export: x y z in metres, angle in degrees, distance in millimetres, "
                    "frame_timestamp in ms\n"
                    "VERSION 0.7\n"
                    "FIELDS x y z angle distance intensity frame_timestamp sequence\n"
                    "SIZE 4 4 4 4 2 1 4 2\n"
                    "TYPE F F F F U U U U\n"
                    "COUNT 1 1 1 1 1 1 1 1\n";
            // A height of 1 marks an unordered cloud, whose width is then the point count; both
            // lines must carry the same number.
            buf_ += "WIDTH " + n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\n";
            buf_ += binary_ ? "DATA binary\n" : "DATA ascii\n";
            break;
        }
        return true;
    }

    void add(const ScanPoint& p, uint32_t frame_timestamp, uint16_t sequence)
    {
        // Angles beyond 360 need no wrapping for the sine and cosine, and the angle field keeps
        // the value as decoded. A point at 90 degrees and 2000 mm lands at x 0, y 2 metres.
        const double a = p.angle * DEG_TO_RAD;
        const double r = p.distance / 1000.0;
        const double x = r * std::cos(a);
        const double y = r * std::sin(a);
        if (binary_) {
            put_f(float(x));
            put_f(float(y));
            // The scan is flat, so z is constant; the headers still declare it and the field has
            // to be filled.
            put_f(0.0f);
            put_f(float(p.angle));
            put_raw(&p.distance, 2);
            put_raw(&p.intensity, 1);
            put_raw(&frame_timestamp, 4);
            put_raw(&sequence, 2);
        } else if (format_ == ExportFormat::Csv) {
            put_fixed(p.angle, 2);
            buf_ += ',';
            put_uint(p.distance);
            buf_ += ',';
            put_uint(p.intensity);
            buf_ += ',';
            put_fixed(x, 6);
            buf_ += ',';
            put_fixed(y, 6);
            buf_ += ',';
            put_uint(frame_timestamp);
            buf_ += ',';
            put_uint(sequence);
            buf_ += '\n';
        } else {
            // ASCII PLY and PCD share this line because their headers list the same fields in the
            // same order.
            put_fixed(x, 6);
            buf_ += ' ';
            put_fixed(y, 6);
            buf_ += " 0 ";
            put_fixed(p.angle, 2);
            buf_ += ' ';
            put_uint(p.distance);
            buf_ += ' ';
            put_uint(p.intensity);
            buf_ += ' ';
            put_uint(frame_timestamp);
            buf_ += ' ';
            put_uint(sequence);
            buf_ += '\n';
        }
        if (buf_.size() >= FLUSH_AT)
            flush();
    }

    bool finish(QString* error)
    {
        flush();
        // After a failed write commit() is not even tried, so the target keeps its former content.
        if (failed_ || !file_.commit()) {
            *error = file_.errorString();
            return false;
        }
        return true;
    }

private:
    void flush()
    {
        // Once a write has failed, later blocks are dropped but the buffer is still emptied, so it
        // can't grow without limit; the failure surfaces in finish().
        if (!buf_.empty() && !failed_ && file_.write(buf_.data(), qint64(buf_.size())) != qint64(buf_.size()))
            failed_ = true;
        buf_.clear();
    }
    void put_raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }  // little-endian host
    void put_f(float v) { put_raw(&v, 4); }
    void put_uint(uint64_t v)
    {
        char tmp[24];
        // The longest 64-bit number has 20 digits, so 24 characters suffice.
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf_.append(tmp, size_t(r.ptr - tmp));
    }
    void put_fixed(double v, int decimals)
    {
        char tmp[64];
        // to_chars() ignores the locale: the decimal mark is always a dot and can't be mistaken
        // for a CSV separator.
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
        buf_.append(tmp, size_t(r.ptr - tmp));
    }

    QSaveFile file_;
    ExportFormat format_;
    bool binary_;
    bool failed_ = false;
    std::string buf_;
};

ExportResult fail(const QString& path, const QString& why)
{
    ExportResult r;
    // Both values go into one arg() call, so a "%2" inside the path is not replaced by the reason.
    r.error = QStringLiteral("Export to %1 failed: %2").arg(path, why);
    return r;
}

bool pick_format(const QString& path, ExportFormat* format, ExportResult* r)
{
    // On false `*format` is left unset; the caller must return `*r` without using it.
    if (export_format_for(path, format))
        return true;
    *r = fail(path, QStringLiteral("unknown file type (use .csv, .ply or .pcd)"));
    return false;
}

}  // namespace

bool export_format_for(const QString& path, ExportFormat* format)
{
    // Only the part after the last dot counts, in either case: "room.old.PLY" is a PLY file.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("csv"))
        *format = ExportFormat::Csv;
    else if (ext == QLatin1String("ply"))
        *format = ExportFormat::Ply;
    else if (ext == QLatin1String("pcd"))
        *format = ExportFormat::Pcd;
    else
        return false;
    return true;
}

ExportResult export_frames(const QString& path, const QVector<ScanFrame>& frames, bool binary)
{
    ExportResult r;
    ExportFormat format;
    if (!pick_format(path, &format, &r))
        return r;
    // Counted beforehand because open() writes the total ahead of the points. No frames at all
    // still give a valid file with zero points.
    uint64_t points = 0;
    for (const ScanFrame& f : frames)
        points += uint64_t(f.points.size());
    PointWriter w(path, format, binary);
    QString error;
    if (!w.open(points, &error))
        return fail(path, error);
    for (const ScanFrame& f : frames)
        for (const ScanPoint& p : f.points)
            w.add(p, f.frame_timestamp, f.sequence);
    if (!w.finish(&error))
        return fail(path, error);
    r.ok = true;
    r.points = points;
    r.frames = uint64_t(frames.size());
    return r;
}

ExportResult export_recording(const QString& path, const ScanRecording& recording, double from_s, double to_s,
                              bool binary)
{
    ExportResult r;
    ExportFormat format;
    if (!pick_format(path, &format, &r))
        return r;
    // Written as a negation so that a NaN bound is refused too; equal bounds are allowed.
    if (!(to_s >= from_s))
        return fail(path, QStringLiteral("the time range %1 s to %2 s is empty").arg(from_s).arg(to_s));
    const int first = recording.index_at(from_s);
    const int n = recording.size();
    DecodedDatagram out;
    QVector<ScanPoint> points;  // the scans' points, decoded once per pass
    out.shared_points = &points;
    // Two passes: the point-cloud headers name the count before the points.
    auto each_scan = [&](auto&& take) {
        // Each pass numbers from zero, so both decode alike; the number itself is not exported.
        uint32_t counter = 0;
        // Stops at the first record later than `to_s`, which relies on offsets that never go down.
        for (int i = first; i < n && recording.offset_s(i) <= to_s; ++i) {
            // The decoder appends, so without this every scan would bring along the points of
            // those before it.
            points.resize(0);
            if (decode_datagram(recording.data(i), recording.size_of(i), counter, out) == DatagramKind::Scan)
                take(out.frame, points);
        }
    };
    uint64_t total = 0;
    uint64_t frames = 0;
    each_scan([&](const ScanFrame&, const QVector<ScanPoint>& pts) {
        total += uint64_t(pts.size());
        ++frames;
    });
    PointWriter w(path, format, binary);
    QString error;
    if (!w.open(total, &error))
        return fail(path, error);
    // Must visit the same scans as the counting pass, or the header's total would not match the
    // points written.
    each_scan([&](const ScanFrame& f, const QVector<ScanPoint>& pts) {
        for (const ScanPoint& p : pts)
            w.add(p, f.frame_timestamp, f.sequence);
    });
    if (!w.finish(&error))
        return fail(path, error);
    // Set only after the commit, so a result marked ok means the file is in place.
    r.ok = true;
    r.points = total;
    r.frames = frames;
    return r;
}
