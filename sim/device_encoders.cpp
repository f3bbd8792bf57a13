/*
 * Builds the byte images of the simulated device's replies and datagrams, and reads back two
 * inputs: a network configuration block and a discovery request. The encoders append fields in
 * wire order to an empty array, so moving a put_ call changes the format. Length fields are worked
 * out from the body or fixed by its layout. Apart from the CRC-32 table, which is built once,
 * nothing is kept between calls.
 */
#include "sim/device_encoders.h"

#include "core/bytes.h"
#include "link/command_frame.h"

#include <string>

namespace sim {

namespace {
// Each entry is the remainder for one byte value, shifted out low bit first with the reflected
// polynomial. Index 128 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int b = 0; b < 8; ++b)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        t[i] = v;
    }
    return t;
}

// A text field of fixed width: cut to `width`, NUL-padded.
void put_text(QByteArray& out, const QByteArray& text, int width)
{
    // Text of `width` bytes or more fills the field with no NUL at its end, so a reader must go by
    // the width.
    QByteArray f = text.left(width);
    f.append(QByteArray(width - f.size(), '\0'));
    out.append(f);
}

template <size_t N>
void put_bytes(QByteArray& out, const std::array<uint8_t, N>& a)
{
    for (uint8_t b : a)
        out.append(char(b));
}

// Reads N bytes unchecked; the caller must have tested the size.
template <size_t N>
void get_bytes(const char* p, std::array<uint8_t, N>* a)
{
    for (size_t i = 0; i < N; ++i)
        (*a)[i] = uint8_t(p[i]);
}
}  // namespace

// Starts from all ones and inverts at the end: empty input gives 0, and the text 123456789 gives
// 0xCBF43926. The table is built on the first call, which is thread-safe for a local static.
uint32_t crc32_iso_hdlc(const char* data, size_t len)
{
    static const std::array<uint32_t, 256> table = make_crc32_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        crc = (crc >> 8) ^ table[(crc ^ uint8_t(data[i])) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

QByteArray status_reply(uint8_t result, uint16_t error_code)
{
    QByteArray out;
    put_u8(out, result);
    put_u16(out, error_code);
    return out;
}

// 16 bytes: four single bytes and three u32 fields.
QByteArray version_record(const VersionRecord& v)
{
    QByteArray out;
    put_u8(out, v.major);
    put_u8(out, v.minor);
    put_u8(out, v.patch);
    put_u8(out, v.build);
    put_u32(out, v.build_date);
    put_u32(out, v.build_hash);
    put_u32(out, v.type);
    return out;
}

// One result byte, then the records without a count; record i starts at 1 + 16 * i.
QByteArray all_versions_reply(const VersionSet& versions)
{
    QByteArray out;
    put_u8(out, 0);
    for (const VersionRecord& v : versions)
        out.append(version_record(v));
    return out;
}

QByteArray single_version_reply(const VersionRecord& v)
{
    QByteArray out;
    put_u8(out, 0);
    out.append(version_record(v));
    return out;
}

// 82 bytes whatever the texts' lengths: 1 + 3 * 16 + 32 + 1.
QByteArray product_info_reply(const ProductInfo& p)
{
    QByteArray out;
    put_u8(out, 0);
    put_text(out, p.name, 16);
    put_text(out, p.model, 16);
    put_text(out, p.serial, 16);
    put_text(out, p.part_number, 32);
    put_u8(out, p.hardware_rev);
    return out;
}

bool NetConfig::operator==(const NetConfig& o) const
{
    // Compares the encoded bytes, so a field counts only if net_config_block() writes it.
    return net_config_block(*this) == net_config_block(o);
}

// 40 bytes: five addresses at 0 to 19, the MAC at 20, five ports at 26 to 35, then three single
// bytes and a zero. parse_net_config_block() reads by these offsets, so both must change together.
QByteArray net_config_block(const NetConfig& c)
{
    QByteArray out;
    put_bytes(out, c.local_ip);
    put_bytes(out, c.gateway);
    put_bytes(out, c.subnet);
    put_bytes(out, c.broadcast);
    put_bytes(out, c.remote_ip);
    put_bytes(out, c.mac);
    put_u16(out, c.tcp_port);
    put_u16(out, c.udp_port);
    put_u16(out, c.remote_udp_port);
    put_u16(out, c.discovery_port);
    put_u16(out, c.broadcast_port);
    put_u8(out, c.config_source);
    put_u8(out, c.use_flash_config);
    put_u8(out, c.save_to_flash);
    put_u8(out, 0);
    return out;
}

bool parse_net_config_block(const QByteArray& block, NetConfig* out)
{
    if (block.size() < NET_CONFIG_BLOCK_SIZE)
        return false;
    const char* p = block.constData();
    // Filled aside, so a block that is too short leaves `*out` as it was. Bytes beyond the last
    // field are ignored.
    NetConfig c;
    get_bytes(p + 0, &c.local_ip);
    get_bytes(p + 4, &c.gateway);
    get_bytes(p + 8, &c.subnet);
    get_bytes(p + 12, &c.broadcast);
    get_bytes(p + 16, &c.remote_ip);
    get_bytes(p + 20, &c.mac);
    c.tcp_port = le16(p + 26);
    c.udp_port = le16(p + 28);
    c.remote_udp_port = le16(p + 30);
    c.discovery_port = le16(p + 32);
    c.broadcast_port = le16(p + 34);
    c.config_source = uint8_t(p[36]);
    c.use_flash_config = uint8_t(p[37]);
    c.save_to_flash = uint8_t(p[38]);
    *out = c;
    return true;
}

// Four bytes come first, so the block starts at offset 4 and the reply has 44 bytes.
QByteArray net_config_get_reply(const NetConfig& c)
{
    QByteArray out;
    put_u8(out, 1);
    put_u16(out, 0);
    put_u8(out, 0);
    out.append(net_config_block(c));
    return out;
}

std::string dotted(const std::array<uint8_t, 4>& ip)
{
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

QByteArray motor_status_reply(uint8_t result, uint8_t state, uint16_t duty, uint16_t target, uint16_t actual)
{
    QByteArray out;
    put_u8(out, result);
    put_u8(out, state);
    put_u16(out, duty);
    put_u16(out, target);
    put_u16(out, actual);
    return out;
}

bool is_discovery_request(const QByteArray& datagram, uint16_t* sequence)
{
    if (datagram.size() < 8)
        return false;
    const char* p = datagram.constData();
    // Byte 5 tells requests (1) from responses (2), so what discovery_response() builds is not
    // taken for a request.
    if (le32(p) != DISCOVERY_MARKER || uint8_t(p[5]) != 1)
        return false;
    // A caller that only wants the test may pass null.
    if (sequence)
        *sequence = le16(p + 6);
    return true;
}

QByteArray discovery_response(const DiscoveryIdentity& id, uint16_t sequence)
{
    QByteArray out;
    put_u32(out, DISCOVERY_MARKER);
    put_u8(out, 1);
    put_u8(out, 2);
    put_u16(out, sequence);
    put_text(out, id.name, 16);
    put_text(out, id.model, 16);
    put_text(out, id.serial, 16);
    put_bytes(out, id.ip);
    put_bytes(out, id.mac);
    put_u16(out, id.tcp_port);
    put_u16(out, id.udp_port);
    put_bytes(out, id.firmware);
    put_u8(out, id.status);
    out.append(QByteArray(3, '\0'));
    put_text(out, id.part_number, 32);
    return out;
}

QByteArray legacy_scan_frame(uint32_t timestamp, uint16_t sequence, uint16_t speed, uint16_t start_cdeg,
                             uint16_t end_cdeg, uint16_t frame_time, const std::vector<ScanSample>& points)
{
    QByteArray out;
    out.reserve(LEGACY_SCAN_FRAME_SIZE);
    put_u32(out, TCP_PROTOCOL_HEADER);
    put_u8(out, 1);
    put_u8(out, 1);
    // Counts all that follows the header, the closing CRC included.
    put_u16(out, LEGACY_SCAN_FRAME_SIZE - COMMAND_HEADER_SIZE);
    put_u32(out, timestamp);
    put_u16(out, sequence);
    put_u16(out, speed);
    put_u16(out, start_cdeg);
    for (int i = 0; i < LEGACY_SCAN_POINTS; ++i) {
        // The number of points is fixed: missing ones are sent as default samples, surplus ones
        // are left out.
        const ScanSample s = size_t(i) < points.size() ? points[size_t(i)] : ScanSample{};
        put_u16(out, s.distance_mm);
        put_u8(out, s.intensity);
    }
    put_u16(out, end_cdeg);
    put_u16(out, frame_time);
    // Must come last: the CRC covers the bytes written so far and is computed before its own two
    // are appended.
    put_u16(out, crc16_modbus(out));
    return out;
}

QByteArray legacy_status_frame(uint32_t timestamp, uint16_t sequence, const QByteArray& body)
{
    QByteArray out;
    put_u32(out, TCP_PROTOCOL_HEADER);
    put_u8(out, 1);
    put_u8(out, 2);
    put_u16(out, uint16_t(body.size()));
    put_u32(out, timestamp);
    put_u16(out, sequence);
    out.append(body);
    return out;
}

// 16 bytes; `data_length` counts what the caller appends after them.
QByteArray unified_header(uint8_t vendor_id, uint8_t frame_type, uint16_t sequence, uint16_t data_length,
                          uint32_t timestamp)
{
    QByteArray out;
    put_u32(out, UNIFIED_MARKER);
    put_u8(out, 2);
    put_u8(out, vendor_id);
    put_u8(out, frame_type);
    put_u8(out, 0);
    put_u16(out, sequence);
    put_u16(out, data_length);
    put_u32(out, timestamp);
    return out;
}

QByteArray unified_scan_frame(uint8_t vendor_id, uint16_t sequence, uint32_t timestamp, uint16_t speed,
                              uint16_t start_cdeg, uint16_t end_cdeg, const std::vector<ScanSample>& points)
{
    const int n = int(points.size());
    // Eight bytes of scan fields plus six per point: 12 points give 80. The count byte below holds
    // at most 255.
    QByteArray out = unified_header(vendor_id, 1, sequence, uint16_t(8 + 6 * n), timestamp);
    put_u16(out, speed);
    put_u16(out, start_cdeg);
    put_u16(out, end_cdeg);
    put_u8(out, uint8_t(n));
    put_u8(out, 0);
    for (const ScanSample& s : points) {
        put_u16(out, s.angle_cdeg);
        put_u16(out, s.distance_mm);
        put_u8(out, s.intensity);
        put_u8(out, s.quality);
    }
    return out;
}

QByteArray unified_status_frame(uint8_t vendor_id, uint16_t sequence, uint32_t timestamp, const UnifiedStatus& s)
{
    // 20 is the sum of the fields below, 1 + 1 + 3 * 2 + 3 * 4, and must follow any change to
    // them.
    QByteArray out = unified_header(vendor_id, 2, sequence, 20, timestamp);
    put_u8(out, s.device_status);
    put_u8(out, s.error_code);
    put_u16(out, s.motor_speed);
    put_u16(out, s.temperature_ddeg);
    put_u16(out, s.voltage);
    put_u32(out, s.uptime);
    put_u32(out, s.total_scans);
    put_u32(out, s.total_points);
    return out;
}

// Eight header bytes, then the payload, whose size must fit 16 bits; an empty one gives length 0.
QByteArray boot_frame(uint8_t cmd, const QByteArray& payload)
{
    QByteArray out;
    put_u32(out, BOOT_HEADER);
    put_u8(out, 1);
    put_u8(out, cmd);
    put_u16(out, uint16_t(payload.size()));
    out.append(payload);
    return out;
}

}  // namespace sim
