/*
 * Turns configuration replies into log lines, pane text and, for a read, the decoded block.
 * Nothing is sent or shown from here: the functions return plain results, and the caller logs
 * them, appends the pane text and acts on `read_again`. Replies share a start of one result byte
 * and a 16-bit code, but the result byte of a read means the opposite of that of a status.
 */
#include "device/network_config_texts.h"

#include "core/bytes.h"
#include "link/tcp_command.h"

namespace {
// Pads to four digits, so 0x1F becomes "001F". The "0x" is added by the callers, since toUpper()
// would change its x as well.
QString hex4(uint16_t v)
{
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

LogLine info(const QString& text)
{
    return {Level::Info, text};
}

// The level matters beyond display: the flow judges a status reply as failed when its log contains
// a line made here.
LogLine error(const QString& text)
{
    return {Level::Error, text};
}
}  // namespace

// A shorter selection than the pane text: gateway, mask, broadcast address and the discovery and
// broadcast ports appear only there.
QStringList network_config_log_lines(const NetworkConfig& c)
{
    return QStringList{
        QStringLiteral("[OK] Successfully parsed network configuration"),
        QStringLiteral("  IP: ") + ipv4_text(c.local_ip),
        QStringLiteral("  Remote IP: %1 (UDP TX target)").arg(ipv4_text(c.remote_ip)),
        QStringLiteral("  MAC: ") + mac_text(c.mac),
        QStringLiteral("  TCP Port: %1").arg(c.tcp_port),
        QStringLiteral("  UDP Local Port: %1").arg(c.udp_port),
        QStringLiteral("  Remote UDP Port (TX): %1").arg(c.remote_udp_port),
        QStringLiteral("  Config Source: ") + (c.config_source ? QStringLiteral("FLASH") : QStringLiteral("DEFAULT")),
        QStringLiteral("  Use Flash: ") + (c.use_flash_config ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED")),
    };
}

// Any non-zero source or flash flag reads as "Flash" or "Enabled", since both are tested as plain
// truth values.
QString network_config_pane_text(const NetworkConfig& c)
{
    return QStringLiteral("=== Network Configuration ===\n\n") +
           QStringLiteral("Local IP: %1\n").arg(ipv4_text(c.local_ip)) +
           QStringLiteral("Gateway: %1\n").arg(ipv4_text(c.gateway)) +
           QStringLiteral("Subnet Mask: %1\n").arg(ipv4_text(c.subnet)) +
           QStringLiteral("Broadcast: %1\n").arg(ipv4_text(c.broadcast)) +
           QStringLiteral("Remote IP: %1\n").arg(ipv4_text(c.remote_ip)) +
           QStringLiteral("MAC Address: %1\n").arg(mac_text(c.mac)) + QStringLiteral("TCP Port: %1\n").arg(c.tcp_port) +
           QStringLiteral("UDP Local Port (RX): %1\n").arg(c.udp_port) +
           QStringLiteral("Remote UDP Port (TX): %1\n").arg(c.remote_udp_port) +
           QStringLiteral("Discovery Port: %1\n").arg(c.discovery_port) +
           QStringLiteral("Broadcast Port: %1\n").arg(c.broadcast_port) + QStringLiteral("\nConfig Source: ") +
           (c.config_source ? QStringLiteral("Flash") : QStringLiteral("Default")) + QStringLiteral("\n") +
           QStringLiteral("Use Flash Config: ") +
           (c.use_flash_config ? QStringLiteral("Enabled") : QStringLiteral("Disabled")) + QStringLiteral("\n");
}

// Has four ways out: too short, refused by the device, undecodable, or complete. `config` is set
// only in the last. Only a refusal by the device adds pane text, and a decode error is returned
// apart from the log so that the caller can raise it.
NetworkConfigRead network_config_read(const QByteArray& data)
{
    NetworkConfigRead r;
    const int length = data.size();
    r.log << info(QStringLiteral("Parsing network config response (%1 bytes)").arg(length));
    // Must stay ahead of the reads below, which touch the first three bytes without a check of
    // their own.
    if (length < NET_CONFIG_READ_MIN_SIZE) {
        r.log << error(QStringLiteral("[X] Response too short: %1 bytes").arg(length));
        return r;
    }
    // The cast keeps a byte of 0xFF at 255; as a signed char it would become -1.
    const int success = uint8_t(data[0]);
    // The code sits in bytes 1 and 2, low byte first: 05 01 gives 261. It is printed in decimal
    // here, but in hex for status replies.
    const int error_code = le16(data.constData() + 1);
    r.log << info(QStringLiteral("Response: success=%1, error_code=%2").arg(success).arg(error_code));
    // Only 1 counts as success in a read, whereas the status replies below use 0.
    if (success != 1) {
        const QString text = QStringLiteral("[X] Failed to get network config (error: %1)").arg(error_code);
        r.log << error(text);
        r.append_text = text + QStringLiteral("\n");
        return r;
    }
    try {
        r.config = decode_network_config_block(data, NET_CONFIG_READ_BLOCK_OFFSET);
    } catch (const DecodeError& e) {
        r.decode_error = e.what();
        return r;
    }
    for (const QString& line : network_config_log_lines(*r.config))
        r.log << info(line);
    return r;
}

// The empty name marks a code that is no flash operation; network_config_flash_status() relies on
// it.
QString flash_operation_name(int cmd)
{
    switch (cmd) {
    case TcpCommand::NET_CONFIG_SAVE_FLASH: return QStringLiteral("Save to Flash");
    case TcpCommand::NET_CONFIG_RELOAD_FLASH: return QStringLiteral("Reload from Flash");
    case TcpCommand::NET_CONFIG_CLEAR_FLASH: return QStringLiteral("Clear Flash");
    case TcpCommand::NET_CONFIG_FACTORY_RESET: return QStringLiteral("Factory Reset");
    default: return QString();
    }
}

// Success is a first byte of 0, and then the code in the next two bytes is ignored. A reply that
// is too short gives an error line but neither pane text nor a new read.
NetworkConfigStatus network_config_set_status(const QByteArray& data)
{
    NetworkConfigStatus s;
    const int length = data.size();
    s.log << info(QStringLiteral("Parsing network config SET response (%1 bytes)").arg(length));
    if (length < NET_CONFIG_STATUS_MIN_SIZE) {
        s.log << error(QStringLiteral("[X] Response too short: %1 bytes (expected 3)").arg(length));
        return s;
    }
    if (uint8_t(data[0]) == 0) {
        s.log << info(QStringLiteral("[OK] Network configuration SET successful!"));
        s.append_text = QStringLiteral("\n[OK] Configuration set successfully!\n");
        // Asks the caller for a fresh read, which refreshes the display and serves a checked job
        // as its read-back.
        s.read_again = true;
        return s;
    }
    const QString code = hex4(le16(data.constData() + 1));
    s.log << error(QStringLiteral("[X] Failed to set network configuration (error: 0x%1)").arg(code));
    s.append_text = QStringLiteral("\n[X] Failed to set configuration (error: 0x%1)\n").arg(code);
    return s;
}

NetworkConfigStatus network_config_flash_status(int cmd, const QByteArray& data)
{
    NetworkConfigStatus s;
    const QString name = flash_operation_name(cmd);
    // An unknown code yields an empty status, with no lines and no new read.
    if (name.isEmpty())
        return s;
    const int length = data.size();
    s.log << info(QStringLiteral("Parsing %1 response (%2 bytes)").arg(name).arg(length));
    if (length < NET_CONFIG_STATUS_MIN_SIZE) {
        s.log << error(QStringLiteral("[X] Response too short: %1 bytes (expected 3)").arg(length));
        return s;
    }
    if (uint8_t(data[0]) == 0) {
        s.log << info(QStringLiteral("[OK] %1 successful!").arg(name));
        s.append_text = QStringLiteral("\n[OK] %1 successful!\n").arg(name);
        // Clearing the flash copy leaves the running configuration as it is.
        s.read_again = cmd != TcpCommand::NET_CONFIG_CLEAR_FLASH;
        return s;
    }
    // Four hex digits whatever the value: bytes 05 01 are shown as 0x0105.
    const QString code = hex4(le16(data.constData() + 1));
    s.log << error(QStringLiteral("[X] %1 failed (error: 0x%2)").arg(name, code));
    s.append_text = QStringLiteral("\n[X] %1 failed (error: 0x%2)\n").arg(name, code);
    return s;
}
