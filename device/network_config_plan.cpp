/*
 * Turns the typed network fields into the block to send, or into the reason why none can be built.
 * Checks run in two rounds with the log lines made in between, so the point of failure decides
 * whether the caller gets lines to log. The block is encoded only after both rounds have passed.
 */
#include "device/network_config_plan.h"

#include "device/address_fields.h"
#include "device/network_config_block.h"

NetworkConfigWrite plan_network_config_write(const NetworkConfigForm& form)
{
    NetworkConfigWrite w;
    // Each entry holds the label for error texts, the typed text, the separator, the number base,
    // the expected part count and the parts, which read_address_field() fills in place through the
    // pointers below.
    AddressField ip{"Local IP", form.local_ip, QLatin1Char('.'), 10, 4, {}};
    AddressField gateway{"Gateway", form.gateway, QLatin1Char('.'), 10, 4, {}};
    AddressField subnet{"Subnet mask", form.subnet, QLatin1Char('.'), 10, 4, {}};
    AddressField remote{"Remote IP", form.remote_ip, QLatin1Char('.'), 10, 4, {}};
    AddressField mac{"MAC", form.mac, QLatin1Char(':'), 16, 6, {}};
    AddressField* fields[] = {&ip, &gateway, &subnet, &remote, &mac};

    // Texts that are not numbers at all: nothing is logged.
    for (AddressField* f : fields) {
        w.error = read_address_field(*f);
        if (!w.ok())
            return w;
    }
    // The broadcast address needs the first four parts of address and mask.
    for (const AddressField* f : {&ip, &subnet}) {
        // Only too few parts fail here. A local IP of "10.0.0" stops with 3 parts and no log
        // lines, whereas a gateway of "10.0.0" passes and is refused after the lines are made.
        if (f->parts.size() < 4) {
            w.error = QStringLiteral("%1 has %2 parts, the broadcast address needs 4")
                          .arg(QLatin1String(f->name))
                          .arg(f->parts.size());
            return w;
        }
    }

    w.log_lines = QStringList{
        QStringLiteral("Setting network configuration..."),
        QStringLiteral("  Local IP: ") + address_decimal_text(ip),
        QStringLiteral("  Gateway: ") + address_decimal_text(gateway),
        QStringLiteral("  Subnet: ") + address_decimal_text(subnet),
        QStringLiteral("  Remote IP: %1 (UDP target)").arg(address_decimal_text(remote)),
        QStringLiteral("  MAC: ") + address_hex_text(mac),
        QStringLiteral("  TCP Port: %1").arg(form.tcp_port),
        QStringLiteral("  UDP Local Port: %1").arg(form.udp_port),
        QStringLiteral("  Remote UDP Port (TX): %1").arg(form.remote_udp_port),
        QStringLiteral("  Save to Flash: ") + (form.save_to_flash ? QStringLiteral("YES") : QStringLiteral("NO")),
    };

    // AddressPart counts and byte ranges: the lines above are already written.
    for (const AddressField* f : fields) {
        // Returning here keeps `log_lines` filled beside the error, and the caller logs both.
        w.error = check_address_field(*f);
        if (!w.ok())
            return w;
    }
    const struct {
        const char* name;
        int value;
    } ports[] = {
        {"TCP port", form.tcp_port}, {"UDP local port", form.udp_port}, {"Remote UDP port", form.remote_udp_port}};
    for (const auto& p : ports) {
        // The form holds ports as int, so the range must be checked before the casts below: 65536
        // cast to uint16_t would silently become 0. Port 0 is accepted here.
        if (p.value < 0 || p.value > 0xFFFF) {
            w.error = QStringLiteral("%1 %2 is outside 0-65535").arg(QLatin1String(p.name)).arg(p.value);
            return w;
        }
    }

    NetworkConfig c;
    c.local_ip = address_bytes<4>(ip);
    c.gateway = address_bytes<4>(gateway);
    c.subnet = address_bytes<4>(subnet);
    // Not a field of the form: it is derived from address and mask, which is why those two need
    // four parts early on.
    c.broadcast = broadcast_address(c.local_ip, c.subnet);
    c.remote_ip = address_bytes<4>(remote);
    c.mac = address_bytes<6>(mac);
    c.tcp_port = uint16_t(form.tcp_port);
    c.udp_port = uint16_t(form.udp_port);
    c.remote_udp_port = uint16_t(form.remote_udp_port);
    // The form has no value for this. The discovery and broadcast ports are not assigned either,
    // so the block carries what a fresh NetworkConfig holds for them.
    c.config_source = 0;
    c.use_flash_config = form.use_flash ? 1 : 0;
    c.save_to_flash = form.save_to_flash ? 1 : 0;
    w.block = encode_network_config_block(c);
    return w;
}
