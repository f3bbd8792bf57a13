/*
 * Converts a NetworkConfig to and from its byte block and formats its addresses as text. Encoding
 * and decoding walk the same field order with no tags or lengths in between, so a change to one
 * order must be made in the other. They are not a full mirror: encoding writes 40 bytes, decoding
 * stops after 38.
 */
#include "device/network_config_block.h"

#include "core/bytes.h"

#include <string>

namespace {
template <size_t N>
void put_bytes(QByteArray& out, const std::array<uint8_t, N>& bytes)
{
    for (uint8_t b : bytes)
        put_u8(out, b);
}

template <size_t N>
std::array<uint8_t, N> get_bytes(ByteReader& r)
{
    std::array<uint8_t, N> out{};
    for (uint8_t& b : out)
        b = r.u8();
    return out;
}
}  // namespace

Ipv4 broadcast_address(const Ipv4& ip, const Ipv4& mask)
{
    Ipv4 out{};
    for (size_t i = 0; i < 4; ++i)
        out[i] = uint8_t((ip[i] & mask[i]) | (~mask[i] & 0xFF));
    return out;
}

QString ipv4_text(const Ipv4& ip)
{
    return QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
}

QString mac_text(const MacAddress& mac)
{
    return format_mac(QByteArray(reinterpret_cast<const char*>(mac.data()), int(mac.size())));
}

QByteArray encode_network_config_block(const NetworkConfig& c)
{
    QByteArray out;
    out.reserve(NET_CONFIG_BLOCK_SIZE);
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

NetworkConfig decode_network_config_block(const QByteArray& data, int offset)
{
    constexpr int READ_SIZE = 38;  // up to and including use_flash_config
    // One test up front covers the reads below: at offset 4 the data must hold 42 bytes.
    if (offset < 0 || data.size() < offset + READ_SIZE)
        throw DecodeError("network configuration ends after " + std::to_string(data.size()) + " bytes; " +
                          std::to_string(offset + READ_SIZE) + " are needed up to use_flash_config");
    ByteReader r(data, offset);
    NetworkConfig c;
    c.local_ip = get_bytes<4>(r);
    c.gateway = get_bytes<4>(r);
    c.subnet = get_bytes<4>(r);
    c.broadcast = get_bytes<4>(r);
    c.remote_ip = get_bytes<4>(r);
    c.mac = get_bytes<6>(r);
    c.tcp_port = r.u16();
    c.udp_port = r.u16();
    c.remote_udp_port = r.u16();
    c.discovery_port = r.u16();
    c.broadcast_port = r.u16();
    c.config_source = r.u8();
    c.use_flash_config = r.u8();
    // save_to_flash keeps its default 0, so encoding a decoded block again writes 0 there.
    return c;
}
