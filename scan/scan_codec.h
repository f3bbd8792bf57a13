#pragma once
// Widget-free decoding of the UDP scan stream (legacy scan frames and unified
// frames). The texts of a decoded record (scan/scan_texts.h), the sequence
// arithmetic (scan/sequence.h) and the report limiter (core/report_limiter.h)
// come with this header, for the receiver and the tab that use them all.
//
// The decoders read straight from the receive buffer (pointer + length) so the
// receive loop copies nothing but the decoded values into the record it emits.

#include "core/report_limiter.h"
#include "scan/scan_records.h"
#include "scan/scan_texts.h"
#include "scan/sequence.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// Legacy scan frame: a command-frame-like 14-byte header and a 12-point scan.
constexpr uint32_t LIDAR_NETWORK_HEADER = 0xAA55AA55u;
constexpr uint8_t LIDAR_NETWORK_CMD_DATA = 1;
constexpr uint8_t LIDAR_NETWORK_CMD_STATUS = 2;
constexpr uint8_t LIDAR_NETWORK_CMD_CONFIG = 3;
constexpr int LIDAR_MAX_POINTS_PER_FRAME = 12;
constexpr int LIDAR_NETWORK_FRAME_SIZE = 58;  // shortest scan datagram taken for decoding
constexpr int LIDAR_HEADER_SIZE = 14;
// Header fields read before the command picks a decoder (marker at 0, version at 4).
constexpr int LIDAR_HEADER_CMD_OFFSET = 5;
constexpr int LIDAR_HEADER_TIMESTAMP_OFFSET = 8;
constexpr int LIDAR_HEADER_SEQUENCE_OFFSET = 12;
// A legacy point: u16 distance, u8 intensity.
constexpr int LIDAR_POINT_SIZE = 3;

// Unified frame: 16-byte header starting with "ARIL" (0x4C495241 little-endian).
constexpr uint32_t UNIFIED_FRAME_MARKER = 0x4C495241u;
constexpr uint8_t UNIFIED_PROTOCOL_VERSION = 2;
constexpr uint8_t UNIFIED_FRAME_DATA = 1;
constexpr uint8_t UNIFIED_FRAME_STATUS = 2;
constexpr uint8_t UNIFIED_FRAME_CONFIG = 3;
constexpr uint8_t UNIFIED_FRAME_INFO = 4;
constexpr int UNIFIED_MAX_POINTS_PER_FRAME = 24;
constexpr int UNIFIED_HEADER_SIZE = 16;
constexpr int UNIFIED_DATA_HEADER_SIZE = 8;
constexpr int UNIFIED_POINT_SIZE = 6;
constexpr int UNIFIED_STATUS_SIZE = 20;

// Size of the receive buffer; no valid frame comes near it (the largest is 168 bytes).
constexpr int UDP_RECV_BUFFER_SIZE = 4096;

// Sensor makers named in the unified header.
class LidarVendor {
public:
    enum : uint8_t {
        UNKNOWN = 0,
        LDROBOT = 1,
        RPLIDAR = 2,
        YDLIDAR = 3,
        HOKUYO = 4,
        SICK = 5,
        CUSTOM = 255,
    };
    // The vendor's name, or "Vendor_0x{id:02X}" for an id without one.
    static QString get_name(int vendor_id);
};

// Angle in degrees of legacy point `point_index` of `total_points`, from the raw
// start angle (hundredths of a degree); consecutive points lie 30 / total_points
// degrees apart (12 points: 2.5 degrees, 27.5 from first to last) and the
// result is not wrapped at 360.
double interpolate_angle(double start_angle, int point_index, int total_points);

// --- single decoders ---------------------------------------------------------
// Each returns true when it produced a record, false when the input is dropped
// silently (too short, ignored type); throws DecodeError when a read the
// length rules let through still runs past the end.

// The scan decoders put a scan's points into its own vector, or, given
// `shared_points`, append them to that vector and leave `out.points` empty
// (the receiver gathers the points of many scans in one block that way). A
// decoder that throws may have appended already: its caller trims them.

// Legacy scan; `data` is the whole datagram.
bool parse_lidar_frame(const char* data, int size, uint32_t timestamp, uint16_t sequence, ScanFrame& out,
                       QVector<ScanPoint>* shared_points = nullptr);
// Legacy status; `data` is the whole datagram (the body follows the 14-byte header).
bool parse_status_data(const char* data, int size, uint32_t timestamp, uint16_t sequence, StatusReport& out);
// Unified bodies; `body` is what follows the 16-byte header.
bool parse_unified_data_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence, uint8_t vendor_id,
                              const QString& vendor_name, ScanFrame& out, QVector<ScanPoint>* shared_points = nullptr);
bool parse_unified_status_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence,
                                const QString& vendor_name, StatusReport& out);
// Information frames are accepted and not decoded; always false (nothing to emit).
bool parse_unified_info_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence,
                              const QString& vendor_name);

// --- one datagram, as the receive loop handles it ----------------------------

enum class DatagramKind {
    Ignored,  // dropped without a report
    Scan,     // `frame` holds a scan; the frame counter was advanced
    Status,   // `status` holds a status report
    Error,    // `error` holds the whole report line ("Parse LiDAR frame error: ...")
};

struct DecodedDatagram {
    ScanFrame frame;
    StatusReport status;
    QString error;
    // When set, a decoded scan's points are appended here and `frame.points`
    // stays empty; whatever does not end as a scan appends nothing.
    QVector<ScanPoint>* shared_points = nullptr;
};

// Unified frame (whole datagram): header, then the body decoder for its type.
DatagramKind parse_unified_packet(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out);

// Any received datagram: picks the format by its first word and decodes it.
// A decoded scan takes `frame_count` as its number, and the counter advances.
DatagramKind decode_datagram(const char* data, int size, uint32_t& frame_count, DecodedDatagram& out);
inline DatagramKind decode_datagram(const QByteArray& data, uint32_t& frame_count, DecodedDatagram& out)
{
    return decode_datagram(data.constData(), data.size(), frame_count, out);
}
