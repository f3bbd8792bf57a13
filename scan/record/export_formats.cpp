#include "scan/record/export_formats.h"

#include <QFileInfo>
#include <QStringList>
#include <charconv>
#include <cmath>
#include <cstring>

const char* const SCAN_CSV_HEADER = "angle_deg,distance_mm,intensity,x_m,y_m,frame_timestamp_ms,sequence";

namespace {

constexpr char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// The digits of v, exactly `width` of them (leading zeros).
char* put_digits(char* o, uint64_t v, int width)
{
    char* end = o + width;
    char* p = end;
    while (p - o >= 2) {
        const unsigned pair = unsigned(v % 100) * 2;
        v /= 100;
        *--p = DIGIT_PAIRS[pair + 1];
        *--p = DIGIT_PAIRS[pair];
    }
    if (p > o)
        *--p = char('0' + v % 10);
    return end;
}

}  // namespace

char* format_uint(char* out, uint64_t v)
{
    return std::to_chars(out, out + 20, v).ptr;
}

char* format_fixed(char* out, double v, int decimals)
{
    static constexpr double SCALE[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    static constexpr uint64_t POW10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    // The value in units of the last decimal, off from the exact product by
    // at most half a unit in its last place (under 2^-13 below 2^40). Unless
    // that leaves the rounding in doubt (a fraction near one half), rounding
    // it is rounding the exact value, which is what std::to_chars does; in
    // doubt, and for far-out values, to_chars decides.
    if (decimals >= 0 && decimals <= 9) {
        const double t = std::fabs(v) * SCALE[decimals];
        if (t < 1099511627776.0) {  // 2^40
            const double whole = std::floor(t);
            const double frac = t - whole;
            if (std::fabs(frac - 0.5) > 1e-3) {
                const uint64_t n = uint64_t(whole) + (frac > 0.5 ? 1 : 0);
                if (std::signbit(v))
                    *out++ = '-';
                const uint64_t int_part = n / POW10[decimals];
                out = format_uint(out, int_part);
                if (decimals > 0) {
                    *out++ = '.';
                    out = put_digits(out, n - int_part * POW10[decimals], decimals);
                }
                return out;
            }
        }
    }
    const auto r = std::to_chars(out, out + 400, v, std::chars_format::fixed, decimals);
    return r.ptr;
}

namespace {

void csv_header(std::string& h, const std::string&, bool)
{
    h += SCAN_CSV_HEADER;
    h += '\n';
}

void ply_header(std::string& h, const std::string& n, bool binary)
{
    h += "ply\n";
    h += binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n";
    h += "comment lidar-test-tool scan export\n"
         "comment x y z in metres, angle in degrees, distance in millimetres, frame_timestamp in ms\n";
    h += "element vertex " + n + "\n";
    h += "property float x\nproperty float y\nproperty float z\nproperty float angle\n"
         "property ushort distance\nproperty uchar intensity\nproperty uint frame_timestamp\n"
         "property ushort sequence\nend_header\n";
}

void pcd_header(std::string& h, const std::string& n, bool binary)
{
    h += "# .PCD v0.7 - Point Cloud Data file format\n"
         "# lidar-test-tool scan export: x y z in metres, angle in degrees, distance in millimetres, "
         "frame_timestamp in ms\n"
         "VERSION 0.7\n"
         "FIELDS x y z angle distance intensity frame_timestamp sequence\n"
         "SIZE 4 4 4 4 2 1 4 2\n"
         "TYPE F F F F U U U U\n"
         "COUNT 1 1 1 1 1 1 1 1\n";
    h += "WIDTH " + n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\n";
    h += binary ? "DATA binary\n" : "DATA ascii\n";
}

char* csv_row(char* o, const ExportRow& r)
{
    o = format_fixed(o, r.p.angle, 2);
    *o++ = ',';
    o = format_uint(o, r.p.distance);
    *o++ = ',';
    o = format_uint(o, r.p.intensity);
    *o++ = ',';
    o = format_fixed(o, r.x, 6);
    *o++ = ',';
    o = format_fixed(o, r.y, 6);
    *o++ = ',';
    o = format_uint(o, r.frame_timestamp);
    *o++ = ',';
    o = format_uint(o, r.sequence);
    *o++ = '\n';
    return o;
}

// The text rows of both point-cloud formats: the fields their headers name.
char* cloud_text_row(char* o, const ExportRow& r)
{
    o = format_fixed(o, r.x, 6);
    *o++ = ' ';
    o = format_fixed(o, r.y, 6);
    std::memcpy(o, " 0 ", 3);
    o += 3;
    o = format_fixed(o, r.p.angle, 2);
    *o++ = ' ';
    o = format_uint(o, r.p.distance);
    *o++ = ' ';
    o = format_uint(o, r.p.intensity);
    *o++ = ' ';
    o = format_uint(o, r.frame_timestamp);
    *o++ = ' ';
    o = format_uint(o, r.sequence);
    *o++ = '\n';
    return o;
}

// The binary rows of both point-cloud formats, little-endian, 25 bytes.
char* cloud_binary_row(char* o, const ExportRow& r)
{
    const float f[4] = {float(r.x), float(r.y), 0.0f, float(r.p.angle)};
    std::memcpy(o, f, 16);  // little-endian host
    std::memcpy(o + 16, &r.p.distance, 2);
    std::memcpy(o + 18, &r.p.intensity, 1);
    std::memcpy(o + 19, &r.frame_timestamp, 4);
    std::memcpy(o + 23, &r.sequence, 2);
    return o + 25;
}

const ExportFormatSpec FORMATS[] = {
    {ExportFormat::Csv, "csv", "CSV (*.csv)", csv_header, csv_row, nullptr, false},
    {ExportFormat::Ply, "ply", "PLY point cloud (*.ply)", ply_header, cloud_text_row, cloud_binary_row, true},
    {ExportFormat::Pcd, "pcd", "PCD point cloud (*.pcd)", pcd_header, cloud_text_row, cloud_binary_row, true},
};

}  // namespace

const ExportFormatSpec& export_format_spec(ExportFormat format)
{
    for (const ExportFormatSpec& f : FORMATS)
        if (f.format == format)
            return f;
    return FORMATS[0];
}

QString export_dialog_filter()
{
    QStringList filters;
    for (const ExportFormatSpec& f : FORMATS)
        filters << QLatin1String(f.filter);
    return filters.join(QStringLiteral(";;"));
}

QString export_extensions_text()
{
    QStringList names;
    for (const ExportFormatSpec& f : FORMATS)
        names << QLatin1Char('.') + QLatin1String(f.extension);
    const QString last = names.takeLast();
    return names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QStringList export_extensions()
{
    QStringList names;
    for (const ExportFormatSpec& f : FORMATS)
        names << QLatin1String(f.extension);
    return names;
}

bool export_format_for(const QString& path, ExportFormat* format)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    for (const ExportFormatSpec& f : FORMATS) {
        if (ext != QLatin1String(f.extension))
            continue;
        if (format)
            *format = f.format;
        return true;
    }
    return false;
}
