#pragma once
// Decoders of the version and product information replies, and the texts the
// Version Info tab shows for them. No widgets: the tab applies a PaneUpdate.

#include "core/log_line.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

constexpr int VERSION_RECORD_SIZE = 16;
constexpr int VERSION_ALL_EXPECTED_SIZE = 1 + 6 * VERSION_RECORD_SIZE;  // 97
constexpr int PRODUCT_INFO_MIN_SIZE = 50;

// One 16-byte version record. The all-versions reply carries its type in
// byte 12 alone, a single-version reply in bytes 12-15.
struct VersionRecord {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    uint8_t build = 0;
    uint32_t build_date = 0;
    uint32_t build_hash = 0;
    uint32_t version_type = 0;
};
enum class VersionTypeWidth {
    Byte,
    Word
};
// Throws DecodeError when the record does not fit at `offset`.
VersionRecord parse_version_record(const QByteArray& data, int offset, VersionTypeWidth type_width);

// The records of the all-versions reply, in their order.
extern const char* const ALL_VERSION_NAMES[6];
constexpr int ALL_VERSION_COUNT = 6;

// The all-versions reply (VERSION_GET_ALL): a result byte, then up to six
// records. A payload cut short carries the records that fit whole, in order;
// the rest are missing.
struct AllVersions {
    int length = 0;  // payload bytes
    int result = 0;  // the first byte; 0 when there is none
    QVector<VersionRecord> records;

    // Under 2 bytes there is nothing to read, whatever the result byte says.
    bool too_short() const { return length < 2; }
    bool failed() const { return !too_short() && result != 0; }
    bool complete() const { return records.size() == ALL_VERSION_COUNT; }
    // Where the first missing record would have begun.
    int missing_offset() const { return 1 + records.size() * VERSION_RECORD_SIZE; }
};
// Never throws: a short payload gives fewer records.
AllVersions parse_all_versions(const QByteArray& data);
// "v{major}.{minor}.{patch}.{build}"
QString version_number(const VersionRecord& v);

// "Firmware", "Hardware", "Bootloader", "Protocol" for codes 65-68; empty otherwise.
QString single_version_name(int cmd);

struct ProductInfo {
    uint8_t result = 0;
    QString product_name;
    QString product_model;
    QString serial_number;  // the device's internal code
    QString part_number;    // empty when the payload is shorter than 81 bytes
    uint8_t hardware_rev = 0;
};
// Nothing for a payload shorter than PRODUCT_INFO_MIN_SIZE.
std::optional<ProductInfo> parse_product_info_payload(const QByteArray& data);

// What a decoder does to the communication log and the tab's pane, in this
// order.
struct PaneUpdate {
    enum class Kind {
        None,
        Show,
        Append
    };
    Kind kind = Kind::None;
    QString text;
    QVector<LogLine> log;  // written first, in order
};

PaneUpdate all_versions_update(const AllVersions& versions);
inline PaneUpdate all_versions_update(const QByteArray& data)
{
    return all_versions_update(parse_all_versions(data));
}
PaneUpdate single_version_update(int cmd, const QByteArray& data);
// `device_mac` is shown as the serial number.
PaneUpdate product_info_update(const QByteArray& data, const QString& device_mac);
