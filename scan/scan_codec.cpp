#include "scan/scan_codec.h"

#include "core/bytes.h"

#include <array>
#include <charconv>
#include <exception>
#include <string>

namespace {

// Bounds-checked little-endian reads over a borrowed buffer (the receive
// buffer itself); a read past the end throws DecodeError.
class SpanReader {
public:
    SpanReader(const char* data, int size, int pos = 0) : data_(data), size_(size), pos_(pos) {}

    uint8_t u8()
    {
        need(1, "u8");
        return uint8_t(data_[pos_++]);
    }
    uint16_t u16()
    {
        need(2, "u16");
        const uint16_t v = le16(data_ + pos_);
        pos_ += 2;
        return v;
    }
    uint32_t u32()
    {
        need(4, "u32");
        const uint32_t v = le32(data_ + pos_);
        pos_ += 4;
        return v;
    }
    void skip(int n)
    {
        need(n, "bytes");
        pos_ += n;
    }
    bool has(int n) const { return n >= 0 && pos_ + n <= size_; }

private:
    void need(int n, const char* what) const
    {
        if (!has(n))
            throw DecodeError(std::string("cannot read ") + what + " at offset " + std::to_string(pos_) + ": only " +
                              std::to_string(size_) + " bytes");
    }
    const char* data_;
    int size_;
    int pos_;
};

const QString& unified_protocol()
{
    static const QString s = QStringLiteral("unified");
    return s;
}

// Runs one decoder; a failure becomes the report line behind its prefix.
template <typename F>
DatagramKind guarded(const char* prefix, DecodedDatagram& out, F&& decode)
{
    try {
        return decode();
    } catch (const std::exception& e) {
        out.error = QString::fromLatin1(prefix) + QString::fromUtf8(e.what());
        return DatagramKind::Error;
    }
}

// Room for `n` points of a new scan: its own vector, or the end of a shared one.
ScanPoint* point_room(ScanFrame& out, QVector<ScanPoint>* shared, int n)
{
    if (!shared) {
        // A fresh vector: the previous one may still be shared with an emitted record.
        out.points = QVector<ScanPoint>(n);
        return out.points.data();
    }
    out.points = QVector<ScanPoint>();
    const int at = shared->size();
    shared->resize(at + n);
    return shared->data() + at;
}

}  // namespace

QString LidarVendor::get_name(int vendor_id)
{
    // Built once; the hot path hands out shared copies and never allocates.
    static const std::array<QString, 256> names = [] {
        std::array<QString, 256> t;
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = QStringLiteral("Vendor_0x%1").arg(QString::number(i, 16).toUpper(), 2, QLatin1Char('0'));
        t[UNKNOWN] = QStringLiteral("Unknown");
        t[LDROBOT] = QStringLiteral("LDRobot");
        t[RPLIDAR] = QStringLiteral("RPLidar");
        t[YDLIDAR] = QStringLiteral("YDLidar");
        t[HOKUYO] = QStringLiteral("Hokuyo");
        t[SICK] = QStringLiteral("SICK");
        t[CUSTOM] = QStringLiteral("Custom");
        return t;
    }();
    if (vendor_id < 0 || vendor_id > 255)
        return QStringLiteral("Vendor_0x%1").arg(QString::number(vendor_id, 16).toUpper(), 2, QLatin1Char('0'));
    return names[size_t(vendor_id)];
}

double interpolate_angle(double start_angle, int point_index, int total_points)
{
    const double step = total_points > 0 ? 3000.0 / total_points : 0.0;
    return (start_angle + point_index * step) / 100.0;
}

bool parse_lidar_frame(const char* data, int size, uint32_t timestamp, uint16_t sequence, ScanFrame& out,
                       QVector<ScanPoint>* shared_points)
{
    if (size < LIDAR_NETWORK_FRAME_SIZE)
        return false;
    SpanReader r(data, size, LIDAR_HEADER_SIZE);
    out.timestamp = timestamp;
    out.sequence = sequence;
    out.speed = r.u16();
    const uint16_t start_raw = r.u16();
    out.start_angle = start_raw / 100.0;
    // The 12 points lie inside the length tested above, so they are read
    // straight from the buffer. The angle is interpolate_angle()'s arithmetic,
    // spelt out so that it stays in the loop.
    ScanPoint* p = point_room(out, shared_points, LIDAR_MAX_POINTS_PER_FRAME);
    const double step = 3000.0 / LIDAR_MAX_POINTS_PER_FRAME;
    const double start = start_raw;
    const char* raw = data + LIDAR_HEADER_SIZE + 4;
    for (int i = 0; i < LIDAR_MAX_POINTS_PER_FRAME; ++i, raw += 3) {
        p[i].distance = le16(raw);
        p[i].intensity = uint8_t(raw[2]);
        p[i].angle = (start + i * step) / 100.0;
    }
    r.skip(LIDAR_MAX_POINTS_PER_FRAME * 3);
    out.end_angle = r.u16() / 100.0;
    out.frame_timestamp = r.u16();
    out.checksum = r.u16();
    out.vendor_id = 0;
    out.vendor_name.clear();
    out.protocol.clear();
    return true;
}

bool parse_status_data(const char* data, int size, uint32_t timestamp, uint16_t sequence, StatusReport& out)
{
    out = StatusReport();
    out.timestamp = timestamp;
    out.sequence = sequence;
    if (size > LIDAR_HEADER_SIZE)
        out.raw_data = hex_lower(QByteArray::fromRawData(data + LIDAR_HEADER_SIZE, size - LIDAR_HEADER_SIZE), QString());
    return true;
}

bool parse_unified_data_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence, uint8_t vendor_id,
                              const QString& vendor_name, ScanFrame& out, QVector<ScanPoint>* shared_points)
{
    if (size < UNIFIED_DATA_HEADER_SIZE)
        return false;
    SpanReader r(body, size);
    out.timestamp = timestamp;
    out.sequence = sequence;
    out.speed = r.u16();
    out.start_angle = r.u16() / 100.0;
    out.end_angle = r.u16() / 100.0;
    const int count = r.u8();
    r.skip(1);  // reserved
    out.frame_timestamp = timestamp;
    out.checksum = 0;
    out.vendor_id = vendor_id;
    out.vendor_name = vendor_name;
    out.protocol = unified_protocol();

    // Only complete points count; a frame cut short keeps the points before the cut.
    const int room = (size - UNIFIED_DATA_HEADER_SIZE) / UNIFIED_POINT_SIZE;
    int n = count < UNIFIED_MAX_POINTS_PER_FRAME ? count : UNIFIED_MAX_POINTS_PER_FRAME;
    if (n > room)
        n = room;
    ScanPoint* p = point_room(out, shared_points, n);
    const char* raw = body + UNIFIED_DATA_HEADER_SIZE;  // n points fit: checked above
    for (int i = 0; i < n; ++i, raw += UNIFIED_POINT_SIZE) {
        p[i].angle = le16(raw) / 100.0;
        p[i].distance = le16(raw + 2);
        p[i].intensity = uint8_t(raw[4]);
        p[i].quality = uint8_t(raw[5]);
        p[i].has_quality = true;
    }
    return true;
}

bool parse_unified_status_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence,
                                const QString& vendor_name, StatusReport& out)
{
    if (size < UNIFIED_STATUS_SIZE)
        return false;
    SpanReader r(body, size);
    out = StatusReport();
    out.timestamp = timestamp;
    out.sequence = sequence;
    out.device_status = r.u8();
    out.error_code = r.u8();
    out.motor_speed = r.u16();
    out.temperature = r.u16() / 10.0;
    out.voltage = r.u16();
    out.uptime = r.u32();
    out.total_scans = r.u32();
    out.total_points = r.u32();
    out.vendor_name = vendor_name;
    out.protocol = unified_protocol();
    return true;
}

bool parse_unified_info_frame(const char*, int, uint32_t, uint16_t, const QString&)
{
    return false;
}

DatagramKind parse_unified_packet(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out)
{
    uint8_t vendor_id = 0, frame_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool header_read = false;
    const DatagramKind header = guarded("Parse unified packet error: ", out, [&] {
        if (size < UNIFIED_HEADER_SIZE)
            return DatagramKind::Ignored;
        SpanReader r(data, size);
        if (r.u32() != UNIFIED_FRAME_MARKER)
            return DatagramKind::Ignored;
        r.skip(1);  // version
        vendor_id = r.u8();
        frame_type = r.u8();
        r.skip(1);  // flags
        sequence = r.u16();
        r.skip(2);  // data length: the body runs to the end of the datagram
        timestamp = r.u32();
        header_read = true;
        return DatagramKind::Ignored;
    });
    if (!header_read)
        return header;

    const QString vendor_name = LidarVendor::get_name(vendor_id);
    const char* body = data + UNIFIED_HEADER_SIZE;
    const int body_size = size - UNIFIED_HEADER_SIZE;
    switch (frame_type) {
    case UNIFIED_FRAME_DATA:
        return guarded("Parse unified data frame error: ", out, [&] {
            if (!parse_unified_data_frame(body, body_size, timestamp, sequence, vendor_id, vendor_name, out.frame,
                                          out.shared_points))
                return DatagramKind::Ignored;
            out.frame.frame_count = frame_count++;
            return DatagramKind::Scan;
        });
    case UNIFIED_FRAME_STATUS:
        return guarded("Parse unified status frame error: ", out, [&] {
            return parse_unified_status_frame(body, body_size, timestamp, sequence, vendor_name, out.status)
                       ? DatagramKind::Status
                       : DatagramKind::Ignored;
        });
    case UNIFIED_FRAME_INFO:
        return guarded("Parse unified info frame error: ", out, [&] {
            parse_unified_info_frame(body, body_size, timestamp, sequence, vendor_name);
            return DatagramKind::Ignored;
        });
    default:
        return DatagramKind::Ignored;  // configuration frames and unknown types
    }
}

static DatagramKind decode_one(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out)
{
    if (size < LIDAR_HEADER_SIZE)
        return DatagramKind::Ignored;
    const uint32_t marker = le32(data);
    if (marker == UNIFIED_FRAME_MARKER)
        return parse_unified_packet(data, size, frame_count, out);
    if (marker != LIDAR_NETWORK_HEADER)
        return DatagramKind::Ignored;

    const uint8_t cmd = uint8_t(data[5]);
    const uint32_t timestamp = le32(data + 8);
    const uint16_t sequence = le16(data + 12);
    if (cmd == LIDAR_NETWORK_CMD_DATA) {
        return guarded("Parse LiDAR frame error: ", out, [&] {
            if (!parse_lidar_frame(data, size, timestamp, sequence, out.frame, out.shared_points))
                return DatagramKind::Ignored;
            out.frame.frame_count = frame_count++;
            return DatagramKind::Scan;
        });
    }
    if (cmd == LIDAR_NETWORK_CMD_STATUS) {
        return guarded("Parse status error: ", out, [&] {
            parse_status_data(data, size, timestamp, sequence, out.status);
            return DatagramKind::Status;
        });
    }
    return DatagramKind::Ignored;  // configuration frames and unknown commands
}

DatagramKind decode_datagram(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out)
{
    const int shared_before = out.shared_points ? out.shared_points->size() : 0;
    const DatagramKind kind = decode_one(data, size, frame_count, out);
    if (kind != DatagramKind::Scan && out.shared_points && out.shared_points->size() != shared_before)
        out.shared_points->resize(shared_before);  // points of a scan that failed half-way
    return kind;
}

// --- texts --------------------------------------------------------------------

namespace {

// Locale-independent number formatting (the process locale may use a decimal
// comma); widths pad on the left like printf's "%5d" / "%6.2f".
void pad_to(std::string& s, size_t start, int width)
{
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
    if (r.ec == std::errc())
        s.append(buf, r.ptr);
    else
        s += QByteArray::number(v, 'f', precision).toStdString();
    pad_to(s, start, width);
}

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

SequenceStep sequence_step(uint16_t previous, uint16_t next)
{
    const uint32_t step = uint16_t(next - previous);
    SequenceStep s;
    if (step <= 1)
        return s;
    if (step - 1 <= SEQUENCE_MAX_GAP)
        s.lost = step - 1;
    else
        s.restart = true;
    return s;
}

// --- reports that repeat ----------------------------------------------------------

ReportLimiter::ReportLimiter(int first_lines, int64_t interval_ms, int max_texts)
    : first_lines_(first_lines < 0 ? 0 : first_lines),
      interval_ms_(interval_ms < 1 ? 1 : interval_ms),
      max_texts_(size_t(max_texts < 1 ? 1 : max_texts))
{
}

QString ReportLimiter::summary(const QString& text, uint64_t more)
{
    return text + QStringLiteral(" \u2026 and %1 more like it").arg(more);
}

QString ReportLimiter::others_summary(uint64_t more)
{
    return QStringLiteral("\u2026 and %1 more reports of other kinds").arg(more);
}

bool ReportLimiter::admit(const QString& text, int64_t now_ms)
{
    for (Entry& e : entries_) {
        if (e.text != text)
            continue;
        if (e.shown < first_lines_) {
            ++e.shown;
            return true;
        }
        ++e.held;
        return false;
    }
    if (entries_.size() >= max_texts_) {
        if (!others_open_) {
            others_open_ = true;
            others_.window_start = now_ms;
        }
        ++others_.held;
        return false;
    }
    Entry e;
    e.text = text;
    e.window_start = now_ms;
    e.shown = first_lines_ > 0 ? 1 : 0;
    e.held = first_lines_ > 0 ? 0 : 1;
    entries_.push_back(std::move(e));
    return first_lines_ > 0;
}

QStringList ReportLimiter::due(int64_t now_ms)
{
    QStringList out;
    for (size_t i = 0; i < entries_.size();) {
        Entry& e = entries_[i];
        if (now_ms - e.window_start < interval_ms_) {
            ++i;
            continue;
        }
        if (e.held == 0) {  // quiet for the rest of the interval: the next one starts afresh
            entries_.erase(entries_.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Still coming: summed up once per interval from now on.
        out << summary(e.text, e.held);
        e.held = 0;
        e.shown = first_lines_;
        e.window_start = now_ms;
        ++i;
    }
    if (others_open_ && now_ms - others_.window_start >= interval_ms_) {
        if (others_.held > 0)
            out << others_summary(others_.held);
        others_ = Entry();
        others_open_ = false;
    }
    return out;
}

QStringList ReportLimiter::flush()
{
    QStringList out;
    for (const Entry& e : entries_) {
        if (e.held > 0)
            out << summary(e.text, e.held);
    }
    if (others_open_ && others_.held > 0)
        out << others_summary(others_.held);
    entries_.clear();
    others_ = Entry();
    others_open_ = false;
    return out;
}
