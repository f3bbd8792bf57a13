#include "scan/record/export_formats.h"

#include <QFileInfo>
#include <QStringList>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

const char* const SCAN_CSV_HEADER = "angle_deg,distance_mm,intensity,x_m,y_m,frame_timestamp_ms,sequence";

namespace {

constexpr char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// The digits of v, exactly W of them (leading zeros); v < 10^W < 2^32.
template <int W>
inline char* put_digits(char* o, uint32_t v)
{
    char* p = o + W;
    for (int i = 0; i < W / 2; ++i) {
        const uint32_t pair = (v % 100) * 2;
        v /= 100;
        *--p = DIGIT_PAIRS[pair + 1];
        *--p = DIGIT_PAIRS[pair];
    }
    if (W % 2)
        *--p = char('0' + v);
    return o + W;
}

// v in decimal, as std::to_chars writes it.
inline char* put_uint(char* o, uint64_t v)
{
    if (v < 10) {
        *o = char('0' + v);
        return o + 1;
    }
    if (v < 100) {
        std::memcpy(o, DIGIT_PAIRS + 2 * v, 2);
        return o + 2;
    }
    int width = 3;
    for (uint64_t bound = 1000; width < 20 && v >= bound; bound *= 10)
        ++width;
    char* const end = o + width;
    char* p = end;
    for (; v >= 100; v /= 100) {
        p -= 2;
        std::memcpy(p, DIGIT_PAIRS + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, DIGIT_PAIRS + 2 * v, 2);
    } else {
        *--p = char('0' + v);
    }
    return end;
}

constexpr double SCALE[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr uint64_t POW10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// v with exactly D decimals, as std::to_chars writes it.
template <int D>
inline char* put_fixed(char* out, double v)
{
    // The value in units of the last decimal, off from the exact product by
    // at most half a unit in its last place (under 2^-13 below 2^40). Unless
    // that leaves the rounding in doubt (a fraction near one half), rounding
    // it is rounding the exact value, which is what std::to_chars does; in
    // doubt, and for far-out values, to_chars decides.
    const double t = std::fabs(v) * SCALE[D];
    if (t < 1099511627776.0) {                  // 2^40 (and not NaN)
        const uint64_t whole = uint64_t(t);     // floor: t is not negative
        const double frac = t - double(whole);  // exact
        if (std::fabs(frac - 0.5) > 1e-3) {
            const uint64_t n = whole + (frac > 0.5 ? 1 : 0);
            if (std::signbit(v))
                *out++ = '-';
            const uint64_t int_part = n / POW10[D];
            out = put_uint(out, int_part);
            if (D > 0) {
                *out++ = '.';
                out = put_digits<D>(out, uint32_t(n - int_part * POW10[D]));
            }
            return out;
        }
    }
    return std::to_chars(out, out + 400, v, std::chars_format::fixed, D).ptr;
}

template <int... D>
char* put_fixed_of(char* out, double v, int decimals, std::integer_sequence<int, D...>)
{
    using Put = char* (*)(char*, double);
    static constexpr Put PUT[] = {put_fixed<D>...};
    return PUT[decimals](out, v);
}

}  // namespace

char* format_uint(char* out, uint64_t v)
{
    return put_uint(out, v);
}

char* format_fixed(char* out, double v, int decimals)
{
    if (decimals >= 0 && decimals <= 9)
        return put_fixed_of(out, v, decimals, std::make_integer_sequence<int, 10>());
    return std::to_chars(out, out + 400, v, std::chars_format::fixed, decimals).ptr;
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
    o = put_fixed<2>(o, r.p.angle);
    *o++ = ',';
    o = put_uint(o, r.p.distance);
    *o++ = ',';
    o = put_uint(o, r.p.intensity);
    *o++ = ',';
    o = put_fixed<6>(o, r.x);
    *o++ = ',';
    o = put_fixed<6>(o, r.y);
    *o++ = ',';
    o = put_uint(o, r.p.frame_timestamp);
    *o++ = ',';
    o = put_uint(o, r.p.sequence);
    *o++ = '\n';
    return o;
}

// The text rows of both point-cloud formats: the fields their headers name.
char* cloud_text_row(char* o, const ExportRow& r)
{
    o = put_fixed<6>(o, r.x);
    *o++ = ' ';
    o = put_fixed<6>(o, r.y);
    std::memcpy(o, " 0 ", 3);
    o += 3;
    o = put_fixed<2>(o, r.p.angle);
    *o++ = ' ';
    o = put_uint(o, r.p.distance);
    *o++ = ' ';
    o = put_uint(o, r.p.intensity);
    *o++ = ' ';
    o = put_uint(o, r.p.frame_timestamp);
    *o++ = ' ';
    o = put_uint(o, r.p.sequence);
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
    std::memcpy(o + 19, &r.p.frame_timestamp, 4);
    std::memcpy(o + 23, &r.p.sequence, 2);
    return o + 25;
}

constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;

// cos and sin of every angle the decoders give whole hundredths of a degree
// (raw / 100.0, for unified raws and legacy interpolated starts alike),
// worked out from the very same double, so a looked-up value is the one
// std::cos / std::sin would give.
class TrigTable {
public:
    static constexpr int SIZE = 69000;  // past 655.35 + 11 legacy steps
    static const TrigTable& get()
    {
        static const TrigTable table;
        return table;
    }
    void cos_sin(double angle, double* c, double* s) const
    {
        const double hundredths = angle * 100.0;
        if (hundredths >= 0.0 && hundredths < SIZE) {
            const int k = int(hundredths + 0.5);
            const double exact = double(k) / 100.0;
            if (std::memcmp(&exact, &angle, sizeof angle) == 0) {
                *c = entries_[size_t(k)].c;
                *s = entries_[size_t(k)].s;
                return;
            }
        }
        const double a = angle * DEG_TO_RAD;
        *c = std::cos(a);
        *s = std::sin(a);
    }

private:
    TrigTable() : entries_(SIZE)
    {
        for (int k = 0; k < SIZE; ++k) {
            const double a = (double(k) / 100.0) * DEG_TO_RAD;
            entries_[size_t(k)] = {std::cos(a), std::sin(a)};
        }
    }
    struct Entry {
        double c, s;
    };
    std::vector<Entry> entries_;
};

// Room one row may take: a binary row's size, or for a text row enough for
// far-out values written in full.
constexpr size_t TEXT_ROW_ROOM = 4096;
constexpr size_t BINARY_ROW_ROOM = 25;

// The loop over a batch of points for one row writer, instantiated per
// format so the row is written inline.
template <char* (*Row)(char*, const ExportRow&), size_t ROOM>
void rows(const ExportPoint* points, size_t n, ExportBuffer& out)
{
    const TrigTable& trig = TrigTable::get();
    if (ROOM == BINARY_ROW_ROOM)
        out.reserve(n * ROOM);
    for (size_t i = 0; i < n; ++i) {
        const ExportPoint& p = points[i];
        double c, s;
        trig.cos_sin(p.angle, &c, &s);
        const double r = p.distance / 1000.0;
        out.advance(Row(out.reserve(ROOM), ExportRow{p, r * c, r * s}));
    }
}

constexpr auto csv_rows = rows<csv_row, TEXT_ROW_ROOM>;
constexpr auto cloud_text_rows = rows<cloud_text_row, TEXT_ROW_ROOM>;
constexpr auto cloud_binary_rows = rows<cloud_binary_row, BINARY_ROW_ROOM>;

const ExportFormatSpec FORMATS[] = {
    {ExportFormat::Csv, "csv", "CSV (*.csv)", csv_header, csv_rows, nullptr, false},
    {ExportFormat::Ply, "ply", "PLY point cloud (*.ply)", ply_header, cloud_text_rows, cloud_binary_rows, true},
    {ExportFormat::Pcd, "pcd", "PCD point cloud (*.pcd)", pcd_header, cloud_text_rows, cloud_binary_rows, true},
};

}  // namespace

void ExportBuffer::grow(size_t need)
{
    const size_t capacity = std::max(need, capacity_ * 2);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0)
        std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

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
