/*
 * Turns typed addresses and ports into the block for a write, and turns the device's replies into
 * log lines, texts and a read-again flag. For a write, the address texts are first parsed into
 * parts, then the part counts and ranges are checked, and only then are the values packed through
 * NetworkConfig into bytes. Replies go through a length check and a status byte before a
 * configuration or an error code is taken from them. Results, log lines and failures come back in
 * the returned structs; nothing is sent or shown here.
 */
#include "device/network_config_codec.h"

#include "core/bytes.h"
#include "link/tcp_command.h"

namespace {
// Whole numbers typed into the fields can be any length; beyond this they all
// stand for "far too large" and only their digits are kept for the log.
constexpr int64_t PART_LIMIT = int64_t(1) << 40;

// One "."- or ":"-separated part of an address as a whole number.
struct Part {
    // Kept apart from the digits, which carry no sign, so that the texts can put it back.
    bool negative = false;
    QString digits;  // without leading zeros, upper case; "0" for zero
    int64_t value = 0;  // saturated at +-PART_LIMIT
};

// Knows the hexadecimal digits whatever the base; the caller rejects a digit too large for its
// base, such as "a" in a decimal part.
int digit_value(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Blanks around the number, an optional sign, for base 16 an optional "0x" or
// "0X", then at least one digit of the base and nothing else.
bool read_whole_number(const QString& text, int base, Part* out)
{
    // Only the ends are trimmed: " 10 " is read as 10, while "1 0" and "- 1" fail at the inner
    // blank.
    const QString t = text.trimmed();
    int i = 0;
    Part p;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        p.negative = t[i] == QLatin1Char('-');
        ++i;
    }
    // Comes after the sign, so "-0x1F" is read too. For base 10 the "x" is left in place and fails
    // as a digit.
    if (base == 16 && i + 1 < t.size() && t[i] == QLatin1Char('0') &&
        (t[i + 1] == QLatin1Char('x') || t[i + 1] == QLatin1Char('X')))
        i += 2;
    // Catches an empty part, a lone sign and a bare "0x", none of which leaves a digit to read.
    if (i >= t.size())
        return false;
    for (; i < t.size(); ++i) {
        const int d = digit_value(t[i]);
        if (d < 0 || d >= base)
            return false;
        // Once the limit is reached the value is no longer multiplied, so a number of any length
        // cannot overflow int64_t. The loop still goes on, to check and collect the remaining
        // digits.
        if (p.value < PART_LIMIT)
            p.value = std::min(p.value * base + d, PART_LIMIT);
        // Skips leading zeros only: "007" gives "7", while "100" keeps both of its zeros.
        if (!p.digits.isEmpty() || d != 0)
            p.digits += t[i].toUpper();
    }
    // The number was made of zeros alone. "-0" loses its sign here and so counts as a plain 0,
    // which the range check accepts.
    if (p.digits.isEmpty()) {
        p.digits = QStringLiteral("0");
        p.negative = false;
    }
    if (p.negative)
        p.value = -p.value;
    *out = p;
    return true;
}

// The text is held by reference, so the string it comes from must outlive the Field. `parts`
// starts empty and is filled by read_field.
struct Field {
    const char* name;
    const QString& text;
    QChar separator;
    int base;
    int size;  // parts the block needs
    QVector<Part> parts;
};

// Empty on success, else why the field's text is not a list of whole numbers.
QString read_field(Field& f)
{
    // The split keeps empty parts, so "10..0.1" has four parts and the second is reported as
    // empty. An empty field text gives one empty part and fails the same way.
    const QStringList raw = f.text.split(f.separator);
    for (int i = 0; i < raw.size(); ++i) {
        Part p;
        if (!read_whole_number(raw[i], f.base, &p)) {
            if (raw[i].trimmed().isEmpty())
                return QStringLiteral("%1 part %2 is empty").arg(QLatin1String(f.name)).arg(i + 1);
            return QStringLiteral("%1 part %2 \"%3\" is not a %4 number")
                .arg(QLatin1String(f.name))
                .arg(i + 1)
                .arg(raw[i].trimmed(), f.base == 16 ? QStringLiteral("hexadecimal") : QStringLiteral("decimal"));
        }
        // Neither the size of the number nor the count of parts is judged here; "300.1.1.1.1" gets
        // through and is left to check_field.
        f.parts.append(p);
    }
    return QString();
}

// Empty on success, else why the field cannot go into the block.
QString check_field(const Field& f)
{
    // The count is tested before the ranges, so an address with five parts is reported for its
    // length even if one of them is also too large.
    if (f.parts.size() != f.size)
        return QStringLiteral("%1 has %2 parts, needs %3").arg(QLatin1String(f.name)).arg(f.parts.size()).arg(f.size);
    for (int i = 0; i < f.parts.size(); ++i) {
        const Part& p = f.parts[i];
        // The limits are the same for both bases. A saturated value is far above 255 or below 0
        // and so is refused here as well.
        if (p.value < 0 || p.value > 255) {
            // Built from the digits and not from the value, which may be saturated. A MAC part
            // typed as "1ff" is shown as 0x1FF, a decimal part "-5" as -5.
            const QString shown = (p.negative ? QStringLiteral("-") : QString()) +
                                  (f.base == 16 ? QStringLiteral("0x") : QString()) + p.digits;
            return QStringLiteral("%1 part %2 is %3, outside 0-255").arg(QLatin1String(f.name)).arg(i + 1).arg(shown);
        }
    }
    return QString();
}

// Addresses as the user typed them, normalised: decimal parts for the four
// addresses, two-digit upper-case hex for the MAC.
QString decimal_text(const Field& f)
{
    QStringList out;
    for (const Part& p : f.parts)
        out << (p.negative ? QStringLiteral("-") : QString()) + p.digits;
    return out.join(QLatin1Char('.'));
}

QString hex_text(const Field& f)
{
    QStringList out;
    // Pads a single digit, so "a" becomes "0A", but does not shorten: "1FF" stays as it is. A
    // negative part is not padded.
    for (const Part& p : f.parts)
        out << (p.negative ? QStringLiteral("-") + p.digits : p.digits.rightJustified(2, QLatin1Char('0')));
    return out.join(QLatin1Char(':'));
}

template <size_t N>
std::array<uint8_t, N> bytes_of(const Field& f)
{
    std::array<uint8_t, N> out{};
    // Relies on check_field having passed: it guarantees that the parts are there to index and
    // that each value fits a byte, so the cast loses nothing.
    for (size_t i = 0; i < N; ++i)
        out[i] = uint8_t(f.parts[int(i)].value);
    return out;
}

QString hex4(uint16_t v)
{
    // Pads to four digits, so 31 becomes "001F"; the "0x" in front is left to the caller's text.
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

LogEntry info(const QString& text)
{
    return {LogEntry::Info, text};
}

LogEntry error(const QString& text)
{
    return {LogEntry::Error, text};
}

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
    // The order and widths of these calls are the layout: addresses at bytes 0-19, the MAC at
    // 20-25, ports at 26-35 and single bytes at 36-39. The decoder below has to follow any change.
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
    // A read reply passes offset 4 and so needs 42 bytes. One of 30 to 41 bytes gets past the
    // minimum length in network_config_read and throws here.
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
    return c;
}

NetworkConfigWrite plan_network_config_write(const NetworkConfigForm& form)
{
    NetworkConfigWrite w;
    Field ip{"Local IP", form.local_ip, QLatin1Char('.'), 10, 4, {}};
    Field gateway{"Gateway", form.gateway, QLatin1Char('.'), 10, 4, {}};
    Field subnet{"Subnet mask", form.subnet, QLatin1Char('.'), 10, 4, {}};
    Field remote{"Remote IP", form.remote_ip, QLatin1Char('.'), 10, 4, {}};
    Field mac{"MAC", form.mac, QLatin1Char(':'), 16, 6, {}};
    // This order also decides which error is reported when several fields are wrong. The pointers
    // let read_field fill the parts in place.
    Field* fields[] = {&ip, &gateway, &subnet, &remote, &mac};

    // Texts that are not numbers at all: nothing is logged.
    for (Field* f : fields) {
        w.error = read_field(*f);
        if (!w.ok())
            return w;
    }
    // The broadcast address needs the first four parts of address and mask.
    for (const Field* f : {&ip, &subnet}) {
        // Tests for too few parts only. An address with five parts passes, has its log lines
        // written and is then refused by check_field.
        if (f->parts.size() < 4) {
            w.error = QStringLiteral("%1 has %2 parts, the broadcast address needs 4")
                          .arg(QLatin1String(f->name))
                          .arg(f->parts.size());
            return w;
        }
    }

    // Written before the ranges are checked, so a part of 300 or a port of 70000 appears in the
    // log as it was given. The lines stay in the result when a later check fails.
    w.log_lines = QStringList{
        QStringLiteral("Setting network configuration..."),
        QStringLiteral("  Local IP: ") + decimal_text(ip),
        QStringLiteral("  Gateway: ") + decimal_text(gateway),
        QStringLiteral("  Subnet: ") + decimal_text(subnet),
        QStringLiteral("  Remote IP: %1 (UDP target)").arg(decimal_text(remote)),
        QStringLiteral("  MAC: ") + hex_text(mac),
        QStringLiteral("  TCP Port: %1").arg(form.tcp_port),
        QStringLiteral("  UDP Local Port: %1").arg(form.udp_port),
        QStringLiteral("  Remote UDP Port (TX): %1").arg(form.remote_udp_port),
        QStringLiteral("  Save to Flash: ") + (form.save_to_flash ? QStringLiteral("YES") : QStringLiteral("NO")),
    };

    // Part counts and byte ranges: the lines above are already written.
    for (const Field* f : fields) {
        w.error = check_field(*f);
        if (!w.ok())
            return w;
    }
    const struct {
        const char* name;
        int value;
    } ports[] = {{"TCP port", form.tcp_port},
                 {"UDP local port", form.udp_port},
                 {"Remote UDP port", form.remote_udp_port}};
    for (const auto& p : ports) {
        // Has to be tested while the ports are still ints: the uint16_t cast further down would
        // turn 70000 into 4464 without notice. 0 is accepted here.
        if (p.value < 0 || p.value > 0xFFFF) {
            w.error = QStringLiteral("%1 %2 is outside 0-65535").arg(QLatin1String(p.name)).arg(p.value);
            return w;
        }
    }

    // discovery_port and broadcast_port are not set below and go out with the defaults of
    // NetworkConfig.
    NetworkConfig c;
    c.local_ip = bytes_of<4>(ip);
    c.gateway = bytes_of<4>(gateway);
    c.subnet = bytes_of<4>(subnet);
    // Derived from the bytes just stored, so local_ip and subnet have to be filled first.
    c.broadcast = broadcast_address(c.local_ip, c.subnet);
    c.remote_ip = bytes_of<4>(remote);
    c.mac = bytes_of<6>(mac);
    c.tcp_port = uint16_t(form.tcp_port);
    c.udp_port = uint16_t(form.udp_port);
    c.remote_udp_port = uint16_t(form.remote_udp_port);
    c.config_source = 0;
    c.use_flash_config = form.use_flash ? 1 : 0;
    c.save_to_flash = form.save_to_flash ? 1 : 0;
    // Set only after every check has passed; the error returns above leave the block untouched.
    w.block = encode_network_config_block(c);
    return w;
}

QStringList network_config_log_lines(const NetworkConfig& c)
{
    // Gateway, mask, broadcast and the two fixed ports are not among these lines;
    // network_config_pane_text shows them.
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

// Any non-zero config_source reads as "Flash" and any non-zero use_flash_config as "Enabled", the
// same rule as in the log lines.
QString network_config_pane_text(const NetworkConfig& c)
{
    return QStringLiteral("=== Network Configuration ===\n\n") +
           QStringLiteral("Local IP: %1\n").arg(ipv4_text(c.local_ip)) +
           QStringLiteral("Gateway: %1\n").arg(ipv4_text(c.gateway)) +
           QStringLiteral("Subnet Mask: %1\n").arg(ipv4_text(c.subnet)) +
           QStringLiteral("Broadcast: %1\n").arg(ipv4_text(c.broadcast)) +
           QStringLiteral("Remote IP: %1\n").arg(ipv4_text(c.remote_ip)) +
           QStringLiteral("MAC Address: %1\n").arg(mac_text(c.mac)) +
           QStringLiteral("TCP Port: %1\n").arg(c.tcp_port) +
           QStringLiteral("UDP Local Port (RX): %1\n").arg(c.udp_port) +
           QStringLiteral("Remote UDP Port (TX): %1\n").arg(c.remote_udp_port) +
           QStringLiteral("Discovery Port: %1\n").arg(c.discovery_port) +
           QStringLiteral("Broadcast Port: %1\n").arg(c.broadcast_port) +
           QStringLiteral("\nConfig Source: ") + (c.config_source ? QStringLiteral("Flash") : QStringLiteral("Default")) +
           QStringLiteral("\n") + QStringLiteral("Use Flash Config: ") +
           (c.use_flash_config ? QStringLiteral("Enabled") : QStringLiteral("Disabled")) + QStringLiteral("\n");
}

// Ends in one of four ways: too short gives log lines only, a refusal by the device adds
// append_text, a block cut short sets decode_error, and success sets config. The log lines
// gathered up to that point are kept each time.
NetworkConfigRead network_config_read(const QByteArray& data)
{
    NetworkConfigRead r;
    const int length = data.size();
    r.log << info(QStringLiteral("Parsing network config response (%1 bytes)").arg(length));
    // Also makes the reads of bytes 0 to 2 below valid.
    if (length < NET_CONFIG_READ_MIN_SIZE) {
        r.log << error(QStringLiteral("[X] Response too short: %1 bytes").arg(length));
        return r;
    }
    const int success = uint8_t(data[0]);
    const int error_code = le16(data.constData() + 1);
    r.log << info(QStringLiteral("Response: success=%1, error_code=%2").arg(success).arg(error_code));
    // A read reply reports success with 1, while the replies to a write or flash operation use 0;
    // the checks cannot be shared.
    if (success != 1) {
        const QString text = QStringLiteral("[X] Failed to get network config (error: %1)").arg(error_code);
        r.log << error(text);
        r.append_text = text + QStringLiteral("\n");
        return r;
    }
    // The exception ends here and becomes decode_error, so a block that is cut short does not
    // throw at the caller.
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

// Also decides which commands count as flash operations: network_config_flash_status ignores a
// command whose name is empty, so a new operation needs an entry here.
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
        // The reply is used for its status alone, so the values now in force have to be fetched by
        // another read.
        s.read_again = true;
        return s;
    }
    // The two bytes after the status are looked at only on failure. The code is shown in
    // hexadecimal, unlike the decimal one of a failed read: 31 appears as 0x001F here.
    const QString code = hex4(le16(data.constData() + 1));
    s.log << error(QStringLiteral("[X] Failed to set network configuration (error: 0x%1)").arg(code));
    s.append_text = QStringLiteral("\n[X] Failed to set configuration (error: 0x%1)\n").arg(code);
    return s;
}

NetworkConfigStatus network_config_flash_status(int cmd, const QByteArray& data)
{
    NetworkConfigStatus s;
    const QString name = flash_operation_name(cmd);
    // A command that is no flash operation gives an empty status without even a log line.
    if (name.isEmpty())
        return s;
    const int length = data.size();
    s.log << info(QStringLiteral("Parsing %1 response (%2 bytes)").arg(name).arg(length));
    if (length < NET_CONFIG_STATUS_MIN_SIZE) {
        s.log << error(QStringLiteral("[X] Response too short: %1 bytes (expected 3)").arg(length));
        return s;
    }
    // Same status rule as for a write: 0 is success, and any other value leads to the error code
    // below, with read_again left unset.
    if (uint8_t(data[0]) == 0) {
        s.log << info(QStringLiteral("[OK] %1 successful!").arg(name));
        s.append_text = QStringLiteral("\n[OK] %1 successful!\n").arg(name);
        // Clearing the flash copy leaves the running configuration as it is.
        s.read_again = cmd != TcpCommand::NET_CONFIG_CLEAR_FLASH;
        return s;
    }
    const QString code = hex4(le16(data.constData() + 1));
    s.log << error(QStringLiteral("[X] %1 failed (error: 0x%2)").arg(name, code));
    s.append_text = QStringLiteral("\n[X] %1 failed (error: 0x%2)\n").arg(name, code);
    return s;
}
