/*
 * Encodes the scan request, decodes answers into DeviceInfo and words the results for the log and
 * the device list. The decoder takes its fields in wire order from one ByteReader, so adding or
 * dropping a read shifts the fields after it. The functions share no state.
 */
#include "discovery/discovery_codec.h"

#include "core/bytes.h"

#include <QLocale>

QByteArray build_discovery_request()
{
    QByteArray out;
    put_u32(out, DISCOVERY_MAGIC);
    put_u8(out, DISCOVERY_VERSION);
    put_u8(out, DISCOVERY_TYPE_REQUEST);
    put_u16(out, DISCOVERY_SEQUENCE);
    return out;
}

std::optional<DeviceInfo> parse_discovery_response(const QByteArray& data, const QString& sender_ip)
{
    if (data.size() < DISCOVERY_MIN_RESPONSE_SIZE)
        return std::nullopt;
    try {
        ByteReader r(data);
        const uint32_t magic = r.u32();
        // Version and sequence are read only to move past them; a response with other values there
        // is still accepted.
        r.u8();  // version
        const uint8_t type = r.u8();
        r.u16();  // sequence
        if (magic != DISCOVERY_MAGIC || type != DISCOVERY_TYPE_RESPONSE)
            return std::nullopt;

        DeviceInfo d;
        d.product_name = decode_fixed_text(r.bytes(16));
        d.product_model = decode_fixed_text(r.bytes(16));
        d.serial_number = decode_fixed_text(r.bytes(16));
        d.ip = format_ipv4(r.bytes(4));
        d.mac = format_mac(r.bytes(6));
        d.tcp_port = r.u16();
        d.udp_port = r.u16();
        const uint8_t major = r.u8(), minor = r.u8(), patch = r.u8(), build = r.u8();
        d.firmware = QStringLiteral("%1.%2.%3.%4").arg(major).arg(minor).arg(patch).arg(build);

        // A 74-byte response ends just before the status byte; it takes 0 here and so reads as
        // "Error".
        const uint8_t status = data.size() > DISCOVERY_STATUS_OFFSET ? r.u8() : 0;
        d.status = status == 1 ? QStringLiteral("Normal") : QStringLiteral("Error");
        // The reader stands at 75 after the status byte, so it jumps to 78; the 32 bytes from
        // there end at 110, the size tested. Shorter responses leave part_number empty.
        if (data.size() >= DISCOVERY_FULL_RESPONSE_SIZE) {
            r.seek(DISCOVERY_PART_NUMBER_OFFSET);
            d.part_number = decode_fixed_text(r.bytes(DISCOVERY_PART_NUMBER_SIZE));
        }
        d.source_ip = sender_ip;
        return d;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

QString discovery_hex(const QByteArray& data)
{
    return hex_lower(data, QStringLiteral(" "));
}

QString format_sender(const QString& ip, uint16_t port)
{
    return QStringLiteral("('") + ip + QStringLiteral("', ") + QString::number(port) + QStringLiteral(")");
}

QString format_seconds(double seconds)
{
    QString s = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    // A whole number comes out bare, so "3" becomes "3.0"; the 'n' test keeps "inf" and "nan" as
    // they are.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n')))
        s += QStringLiteral(".0");
    return s;
}

// Device texts are joined by concatenation, never by chained QString::arg():
// a name such as "%2" must show as it is and not swallow the next value.
QString device_combo_text(const DeviceInfo& d)
{
    return d.ip + QLatin1Char(':') + QString::number(d.tcp_port) + QStringLiteral("  MAC=") + d.mac +
           QStringLiteral("  ") + d.product_name + QLatin1Char('/') + d.product_model + QStringLiteral("  FW=") +
           d.firmware;
}

QStringList device_found_log_lines(const DeviceInfo& d)
{
    QStringList lines;
    lines << QStringLiteral("[OK] Found device: ") + d.product_name + QStringLiteral(" @ ") + d.ip + QLatin1Char(':') +
                 QString::number(d.tcp_port);
    lines << QStringLiteral("  Model: ") + d.product_model;
    if (!d.part_number.isEmpty())
        lines << QStringLiteral("  PN: ") + d.part_number;
    lines << QStringLiteral("  Internal Code: ") + d.serial_number;
    lines << QStringLiteral("  Firmware: v") + d.firmware;
    lines << QStringLiteral("  MAC: ") + d.mac;
    return lines;
}
