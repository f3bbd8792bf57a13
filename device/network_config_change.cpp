/*
 * Lays the changes given on the command line over the board's block, judges a resulting block
 * against the one before it, and lists where two blocks differ. The form made here holds texts and
 * ports, so it has to be turned into a NetworkConfig before it can be judged or compared.
 */
#include "device/network_config_change.h"

bool NetworkConfigChange::changes_fields() const
{
    // The optionals are tested for being set, not for their value: use_flash set to false or a
    // port set to 0 counts as a change. save, reboot and force do not count.
    return !ip.isEmpty() || !mask.isEmpty() || !gateway.isEmpty() || !remote_ip.isEmpty() || !mac.isEmpty() ||
           tcp_port || udp_port || remote_port || use_flash;
}

NetworkConfigForm network_config_form(const NetworkConfig& base, const NetworkConfigChange& change)
{
    // Given texts are taken over unchecked. A port set to 0 wins over the board's value, since
    // only an unset optional falls back.
    NetworkConfigForm f;
    f.local_ip = change.ip.isEmpty() ? ipv4_text(base.local_ip) : change.ip;
    f.subnet = change.mask.isEmpty() ? ipv4_text(base.subnet) : change.mask;
    f.gateway = change.gateway.isEmpty() ? ipv4_text(base.gateway) : change.gateway;
    f.remote_ip = change.remote_ip.isEmpty() ? ipv4_text(base.remote_ip) : change.remote_ip;
    f.mac = change.mac.isEmpty() ? mac_text(base.mac) : change.mac;
    f.tcp_port = change.tcp_port.value_or(base.tcp_port);
    f.udp_port = change.udp_port.value_or(base.udp_port);
    f.remote_udp_port = change.remote_port.value_or(base.remote_udp_port);
    f.use_flash = change.use_flash.value_or(base.use_flash_config != 0);
    // Storing in flash is its own step (NET_CONFIG_SAVE_FLASH), taken only
    // once the board holds what was written.
    f.save_to_flash = false;
    return f;
}

static uint32_t ipv4_value(const Ipv4& a)
{
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

QString implausible_network_change(const NetworkConfig& before, const NetworkConfig& after)
{
    const uint32_t ip = ipv4_value(after.local_ip);
    const uint32_t mask = ipv4_value(after.subnet);
    const uint32_t gateway = ipv4_value(after.gateway);
    const uint32_t remote = ipv4_value(after.remote_ip);
    const uint32_t network = ip & mask;
    const uint32_t broadcast = network | ~mask;
    const bool subnet_changed = after.local_ip != before.local_ip || after.subnet != before.subnet;
    if (after.subnet != before.subnet && (~mask & (~mask + 1)) != 0)
        return QStringLiteral("mask %1 is not contiguous (its one bits must come first)").arg(ipv4_text(after.subnet));
    // With an all-ones mask the network, the broadcast and the address itself are equal, so
    // without the exception every such address would be refused.
    if (subnet_changed && mask != 0xFFFFFFFFu && ip == network)
        return QStringLiteral("ip %1 is the network address of its subnet (mask %2)")
            .arg(ipv4_text(after.local_ip), ipv4_text(after.subnet));
    if (subnet_changed && mask != 0xFFFFFFFFu && ip == broadcast)
        return QStringLiteral("ip %1 is the broadcast address of its subnet (mask %2)")
            .arg(ipv4_text(after.local_ip), ipv4_text(after.subnet));
    // 0.0.0.0 is "no gateway".
    if ((subnet_changed || after.gateway != before.gateway) && gateway != 0 && (gateway & mask) != network)
        return QStringLiteral("gateway %1 is outside the subnet %2/%3")
            .arg(ipv4_text(after.gateway), ipv4_text(after.local_ip), ipv4_text(after.subnet));
    if ((subnet_changed || after.remote_ip != before.remote_ip) &&
        (remote == 0 || remote == 0xFFFFFFFFu || (remote == broadcast && mask != 0xFFFFFFFFu)))
        return QStringLiteral("remote_ip %1 is %2: the scan stream would go nowhere or everywhere")
            .arg(ipv4_text(after.remote_ip),
                 remote == 0 ? QStringLiteral("no address") : QStringLiteral("a broadcast address"));
    const std::pair<const char*, uint16_t> ports[] = {
        {"tcp_port", after.tcp_port}, {"udp_port", after.udp_port}, {"remote_port", after.remote_udp_port}};
    // Must stay in the order of `ports`, as the loop pairs the two arrays by index.
    const uint16_t before_ports[] = {before.tcp_port, before.udp_port, before.remote_udp_port};
    for (int i = 0; i < 3; ++i)
        if (ports[i].second == 0 && before_ports[i] != 0)
            return QStringLiteral("%1 0 is no port").arg(QString::fromLatin1(ports[i].first));
    return QString();
}

// config_source, save_to_flash and the discovery and broadcast ports are not compared, so an empty
// list does not mean that the blocks are identical.
QStringList differing_network_fields(const NetworkConfig& a, const NetworkConfig& b)
{
    QStringList d;
    if (a.local_ip != b.local_ip)
        d << QStringLiteral("ip");
    if (a.subnet != b.subnet)
        d << QStringLiteral("mask");
    if (a.gateway != b.gateway)
        d << QStringLiteral("gateway");
    if (a.broadcast != b.broadcast)
        d << QStringLiteral("broadcast");
    if (a.remote_ip != b.remote_ip)
        d << QStringLiteral("remote_ip");
    if (a.mac != b.mac)
        d << QStringLiteral("mac");
    if (a.tcp_port != b.tcp_port)
        d << QStringLiteral("tcp_port");
    if (a.udp_port != b.udp_port)
        d << QStringLiteral("udp_port");
    if (a.remote_udp_port != b.remote_udp_port)
        d << QStringLiteral("remote_port");
    if ((a.use_flash_config != 0) != (b.use_flash_config != 0))
        d << QStringLiteral("use_flash_config");
    return d;
}
