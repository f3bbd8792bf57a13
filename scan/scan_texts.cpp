/*
 * Turns decoded scan and status records into the text the tab shows and logs. The two block
 * formatters gather UTF-8 bytes in one std::string through small append helpers and convert it to
 * a QString once at the end, so a scan with many points builds no QString per value. The helpers
 * keep no state and append at the end, so the order of calls is the order of the text.
 */
#include "scan/scan_texts.h"

#include <QByteArray>
#include <charconv>
#include <string>

namespace {

// Locale-independent number formatting (the process locale may use a decimal
// comma); widths pad on the left like printf's "%5d" / "%6.2f".
void pad_to(std::string& s, size_t start, int width)
{
    // The width is a minimum: at width 5, 42 gets three spaces in front and 123456 stays whole.
    const size_t len = s.size() - start;
    if (width > 0 && len < size_t(width))
        s.insert(start, size_t(width) - len, ' ');
}

void put_uint(std::string& s, uint64_t v, int width = 0)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const size_t start = s.size();
    s.append(buf, r.ptr);
    pad_to(s, start, width);
}

void put_fixed(std::string& s, double v, int precision, int width = 0)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    const size_t start = s.size();
    // An ordinary angle or temperature fits the 64 bytes; a huge value such as 1e300 does not,
    // to_chars then reports an error, and Qt's conversion, also independent of the locale, writes
    // it instead.
    if (r.ec == std::errc())
        s.append(buf, r.ptr);
    else
        s += QByteArray::number(v, 'f', precision).toStdString();
    pad_to(s, start, width);
}

// Writes the low 16 bits from the highest digit down and keeps leading zeros: 0x0A3F becomes 0A3F.
void put_hex4(std::string& s, unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += digits[(v >> shift) & 0xF];
}

// One "{label}{value}{unit}" line.
void put_line(std::string& s, const char* label, uint64_t value, const char* unit = "")
{
    s += label;
    put_uint(s, value);
    s += unit;
    s += '\n';
}

const char DEGREE[] = "\xC2\xB0";  // UTF-8 degree sign

}  // namespace

QString format_scan_details(const ScanFrame& f)
{
    std::string s;
    // An estimate that spares regrowing; longer text still fits.
    s.reserve(320 + size_t(f.points.size()) * 64);
    s += "=== Frame #";
    put_uint(s, f.frame_count);
    s += " ===\nTimestamp: ";
    put_uint(s, f.timestamp);
    s += " ms\nSequence: ";
    put_uint(s, f.sequence);
    s += "\nSpeed: ";
    put_uint(s, f.speed);
    s += " deg/s (";
    put_fixed(s, f.speed / 360.0, 1);
    s += " Hz)\nStart Angle: ";
    put_fixed(s, f.start_angle, 2);
    s += DEGREE;
    s += "\nEnd Angle: ";
    put_fixed(s, f.end_angle, 2);
    s += DEGREE;
    s += "\nFrame Timestamp: ";
    put_uint(s, f.frame_timestamp);
    s += " ms\nChecksum: 0x";
    put_hex4(s, f.checksum);
    s += "\n\nPoints (";
    put_uint(s, uint64_t(f.points.size()));
    s += "):\n";
    for (int i = 0; i < f.points.size(); ++i) {
        const ScanPoint& p = f.points[i];
        s += "  [";
        put_uint(s, uint64_t(i), 2);
        s += "] Angle: ";
        // Six columns hold 359.99. The degree sign follows the padding because its two bytes would
        // count as two columns.
        put_fixed(s, p.angle, 2, 6);
        s += DEGREE;
        s += " Distance: ";
        put_uint(s, p.distance, 5);
        s += " mm Intensity: ";
        put_uint(s, p.intensity, 3);
        s += '\n';
    }
    s += '\n';
    s.append(40, '=');
    s += "\n\n";
    return QString::fromUtf8(s.data(), int(s.size()));
}

QString format_status_update(const StatusReport& r)
{
    const bool unified = r.protocol == unified_protocol();
    std::string s = unified ? "=== Status Update (unified) ===\n" : "=== Status Update ===\n";
    put_line(s, "Timestamp: ", r.timestamp);
    put_line(s, "Sequence: ", r.sequence);
    // A legacy report ends here with its raw text, since the fields below are filled for unified
    // reports only.
    if (!unified) {
        s += "Data: ";
        return QString::fromUtf8(s.data(), int(s.size())) + r.raw_data + QLatin1Char('\n');
    }
    put_line(s, "Status: ", r.device_status);
    put_line(s, "Error: ", r.error_code);
    put_line(s, "Motor Speed: ", r.motor_speed, " deg/s");
    s += "Temperature: ";
    put_fixed(s, r.temperature, 1);
    s += " ";
    s += DEGREE;
    s += "C\n";
    put_line(s, "Voltage: ", r.voltage);
    put_line(s, "Uptime: ", r.uptime);
    put_line(s, "Total Scans: ", r.total_scans);
    put_line(s, "Total Points: ", r.total_points);
    s += "Vendor: ";
    return QString::fromUtf8(s.data(), int(s.size())) + r.vendor_name + QLatin1Char('\n');
}

QString format_frames_received(uint64_t total_frames, uint64_t total_points)
{
    return QStringLiteral("UDP: Received %1 frames, %2 points").arg(total_frames).arg(total_points);
}
