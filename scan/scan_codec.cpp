/*
 * Turns one received datagram into a scan, a status report or an error line, written in place into
 * the caller's DecodedDatagram. decode_datagram() wraps decode_one(), which takes the legacy or
 * the unified path by the first 32-bit word, reads the header fields and hands them to a body
 * decoder. The caller's frame counter moves only after a scan body has decoded, so dropped and
 * failed datagrams leave no gap in the numbering. Body decoders run inside guarded(), where a
 * standard exception becomes the error text, and points already appended to a shared vector are
 * cut off again at the outermost level.
 */
#include "scan/scan_codec.h"

#include "core/byte_reader.h"
#include "core/hex.h"

#include <array>
#include <exception>

namespace {

// Runs one decoder; a failure becomes the report line behind its prefix.
template <typename F>
DatagramKind guarded(const char* prefix, DecodedDatagram& out, F&& decode)
{
    // Only exceptions derived from std::exception are caught. What `decode` wrote into `out`
    // before failing stays there, so the returned kind decides which member may be read.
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
    // Drops points left from an earlier scan in the same record, so they can't be taken for this
    // one's.
    out.points = QVector<ScanPoint>();
    // The old length is where the new points begin. The pointer is taken after resize(), which may
    // move the storage, and holds only until the vector next grows.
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
        // Every id first gets the padded hexadecimal form (10 becomes "Vendor_0x0A"); the known
        // makers then overwrite theirs.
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
    // An id outside the table must not index it; its text is built on each call, so 256 gives
    // "Vendor_0x100".
    if (vendor_id < 0 || vendor_id > 255)
        return QStringLiteral("Vendor_0x%1").arg(QString::number(vendor_id, 16).toUpper(), 2, QLatin1Char('0'));
    return names[size_t(vendor_id)];
}

double interpolate_angle(double start_angle, int point_index, int total_points)
{
    // 3000 is 30 degrees in hundredths. With start 35000, point 11 of 12 gives (35000 + 11 * 250)
    // / 100 = 377.5; a total of zero gives a step of 0 instead of a division by zero.
    const double step = total_points > 0 ? 3000.0 / total_points : 0.0;
    return (start_angle + point_index * step) / 100.0;
}

bool parse_lidar_frame(const char* data, int size, uint32_t timestamp, uint16_t sequence, ScanFrame& out,
                       QVector<ScanPoint>* shared_points)
{
    // Header 14, speed and start angle 4 and points 36 make 54 bytes, so the minimum of 58 covers
    // every direct read in the loop below. The fields after the points go through the ByteReader,
    // which does its own checking.
    if (size < LIDAR_NETWORK_FRAME_SIZE)
        return false;
    ByteReader r(data, size, LIDAR_HEADER_SIZE);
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
    // The 4 bytes are the speed and the start angle, already taken through `r`.
    const char* raw = data + LIDAR_HEADER_SIZE + 4;
    for (int i = 0; i < LIDAR_MAX_POINTS_PER_FRAME; ++i, raw += LIDAR_POINT_SIZE) {
        p[i].distance = le16(raw);
        p[i].intensity = uint8_t(raw[2]);
        p[i].angle = (start + i * step) / 100.0;
    }
    // The loop moved `raw`, not the reader, which still stands at the first point; without this
    // skip the end angle would be read from point data.
    r.skip(LIDAR_MAX_POINTS_PER_FRAME * LIDAR_POINT_SIZE);
    out.end_angle = r.u16() / 100.0;
    out.frame_timestamp = r.u16();
    out.checksum = r.u16();
    // Legacy frames name no vendor or protocol; a reused record would otherwise keep those of an
    // earlier unified scan.
    out.vendor_id = 0;
    out.vendor_name.clear();
    out.protocol.clear();
    return true;
}

bool parse_status_data(const char* data, int size, uint32_t timestamp, uint16_t sequence, StatusReport& out)
{
    // Starts from a blank report, so a reused record keeps no voltage or temperature from an
    // earlier unified status.
    out = StatusReport();
    out.timestamp = timestamp;
    out.sequence = sequence;
    // A bare header is still a valid status, with nothing in raw_data. fromRawData() wraps the
    // receive buffer without copying, which is enough because the hex text is made at once.
    if (size > LIDAR_HEADER_SIZE)
        out.raw_data =
            hex_lower(QByteArray::fromRawData(data + LIDAR_HEADER_SIZE, size - LIDAR_HEADER_SIZE), QString());
    return true;
}

bool parse_unified_data_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence, uint8_t vendor_id,
                              const QString& vendor_name, ScanFrame& out, QVector<ScanPoint>* shared_points)
{
    if (size < UNIFIED_DATA_HEADER_SIZE)
        return false;
    ByteReader r(body, size);
    out.timestamp = timestamp;
    out.sequence = sequence;
    out.speed = r.u16();
    out.start_angle = r.u16() / 100.0;
    out.end_angle = r.u16() / 100.0;
    const int count = r.u8();
    r.skip(1);  // reserved
    // The unified body has no time field of its own, so the header's timestamp serves for both.
    out.frame_timestamp = timestamp;
    out.checksum = 0;
    out.vendor_id = vendor_id;
    out.vendor_name = vendor_name;
    out.protocol = unified_protocol();

    // Only complete points count; a frame cut short keeps the points before the cut.
    const int room = (size - UNIFIED_DATA_HEADER_SIZE) / UNIFIED_POINT_SIZE;
    // The smallest of the announced count, the format's limit and the room wins: a count of 30 in
    // a 100-byte body is cut to 24, then to (100 - 8) / 6 = 15. Zero points still make a scan.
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
    // The fields below add up to exactly these 20 bytes; anything longer is ignored.
    if (size < UNIFIED_STATUS_SIZE)
        return false;
    ByteReader r(body, size);
    out = StatusReport();
    out.timestamp = timestamp;
    out.sequence = sequence;
    out.device_status = r.u8();
    out.error_code = r.u8();
    out.motor_speed = r.u16();
    // Sent in tenths: 253 becomes 25.3.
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
    // The lambda returns Ignored even when the header was read well, so `header_read` is what
    // tells success from a drop; an Error is passed on as it is.
    const DatagramKind header = guarded("Parse unified packet error: ", out, [&] {
        if (size < UNIFIED_HEADER_SIZE)
            return DatagramKind::Ignored;
        ByteReader r(data, size);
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
    // Cannot be negative: a header shorter than 16 bytes has already returned.
    const int body_size = size - UNIFIED_HEADER_SIZE;
    switch (frame_type) {
    case UNIFIED_FRAME_DATA:
        return guarded("Parse unified data frame error: ", out, [&] {
            if (!parse_unified_data_frame(body, body_size, timestamp, sequence, vendor_id, vendor_name, out.frame,
                                          out.shared_points))
                return DatagramKind::Ignored;
            // The scan takes the counter's value before the increment, so a counter starting at 0
            // numbers the first scan 0.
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
    default: return DatagramKind::Ignored;  // configuration frames and unknown types
    }
}

static DatagramKind decode_one(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out)
{
    // 14 bytes cover all the header reads below, the last being the sequence at offsets 12 and 13.
    // The unified path checks its own longer header.
    if (size < LIDAR_HEADER_SIZE)
        return DatagramKind::Ignored;
    const uint32_t marker = le32(data);
    if (marker == UNIFIED_FRAME_MARKER)
        return parse_unified_packet(data, size, frame_count, out);
    if (marker != LIDAR_NETWORK_HEADER)
        return DatagramKind::Ignored;

    const uint8_t cmd = uint8_t(data[LIDAR_HEADER_CMD_OFFSET]);
    const uint32_t timestamp = le32(data + LIDAR_HEADER_TIMESTAMP_OFFSET);
    const uint16_t sequence = le16(data + LIDAR_HEADER_SEQUENCE_OFFSET);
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
    // Remembered before decoding, since the vector may already hold the points of earlier scans.
    const int shared_before = out.shared_points ? out.shared_points->size() : 0;
    const DatagramKind kind = decode_one(data, size, frame_count, out);
    // With 24 points held, a legacy scan that fails after making room has grown the vector to 36;
    // this takes it back to 24 and leaves the earlier scans alone.
    if (kind != DatagramKind::Scan && out.shared_points && out.shared_points->size() != shared_before)
        out.shared_points->resize(shared_before);  // points of a scan that failed half-way
    return kind;
}
