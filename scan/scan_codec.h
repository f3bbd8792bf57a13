#pragma once
// Widget-free decoding of the UDP scan stream (legacy scan frames and unified
// frames) and the texts the Data Stream tab shows for a decoded record.
//
// The decoders read straight from the receive buffer (pointer + length) so the
// receive loop copies nothing but the decoded values into the record it emits.

#include "scan/scan_records.h"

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
bool parse_unified_data_frame(const char* body, int size, uint32_t timestamp, uint16_t sequence,
                              uint8_t vendor_id, const QString& vendor_name, ScanFrame& out,
                              QVector<ScanPoint>* shared_points = nullptr);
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

// --- texts of the Data Stream tab --------------------------------------------

// The details pane's text for one scan (header fields and one line per point).
QString format_scan_details(const ScanFrame& frame);
// The block appended to the details pane for a status report of either format.
QString format_status_update(const StatusReport& report);
// The log line written every tenth scan.
QString format_frames_received(uint64_t total_frames, uint64_t total_points);

// --- gaps in the stream's sequence numbers -----------------------------------
//
// Every frame of either format carries a 16-bit sequence number, counted up by
// one per frame (the device numbers scans and status frames from one counter),
// and wrapping from 65535 to 0. A gap in it means frames were lost on the way.
// A device that restarts begins again from wherever its counter starts, which
// must not look like the loss of up to 65 535 frames, so:
//
//   step = (next - previous) mod 65536
//   step 1                       nothing lost (65535 -> 0 is a plain wrap)
//   step 0                       a repeated number: nothing lost
//   2 .. SEQUENCE_MAX_GAP + 1    step - 1 frames lost
//   anything else                a restart: a jump backward, or forward by
//                                more than SEQUENCE_MAX_GAP frames; nothing
//                                counted as lost, the count goes on from there
//
// A longer real outage therefore counts as a restart (and shows in the
// socket's own drop count when it happened in the receive queue).
constexpr uint32_t SEQUENCE_MAX_GAP = 1000;

struct SequenceStep {
    uint32_t lost = 0;     // frames missing between the two numbers
    bool restart = false;  // the numbering started afresh
};

SequenceStep sequence_step(uint16_t previous, uint16_t next);

// Follows one stream's sequence numbers and adds up the frames lost.
struct SequenceTracker {
    bool started = false;
    uint16_t last = 0;
    uint64_t lost = 0;
    uint64_t restarts = 0;

    void add(uint16_t sequence)
    {
        if (started) {
            const SequenceStep s = sequence_step(last, sequence);
            lost += s.lost;
            restarts += s.restart ? 1 : 0;
        }
        started = true;
        last = sequence;
    }
    void reset() { *this = SequenceTracker(); }
};

// --- reports that repeat -----------------------------------------------------
//
// A stream of bad datagrams repeats the same report thousands of times a
// second. Per text, the first `first_lines` reports of an interval go out as
// they are; the rest are counted and summed up once the interval is over, in
// one line "{text} … and {N} more like it", and from then on once per interval
// for as long as they keep coming. A text that stays away for a whole interval
// starts afresh. At most `max_texts` texts are followed at a time; reports of
// further texts are only counted ("… and {N} more reports of other kinds").
class ReportLimiter {
public:
    explicit ReportLimiter(int first_lines = 5, int64_t interval_ms = 1000, int max_texts = 16);

    // True: report `text` now as it is. False: it was counted for a summary.
    bool admit(const QString& text, int64_t now_ms);
    // The summaries whose interval has ended by `now_ms`, oldest text first.
    QStringList due(int64_t now_ms);
    // Every summary still open, whatever its interval; the limiter starts afresh.
    QStringList flush();

    static QString summary(const QString& text, uint64_t more);
    static QString others_summary(uint64_t more);

private:
    struct Entry {
        QString text;
        int64_t window_start = 0;
        int shown = 0;      // reports let through in this interval
        uint64_t held = 0;  // reports counted in this interval
    };
    int first_lines_;
    int64_t interval_ms_;
    size_t max_texts_;
    std::vector<Entry> entries_;
    Entry others_;  // texts beyond max_texts (text stays empty)
    bool others_open_ = false;
};
