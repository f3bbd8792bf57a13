/*
 * Turns raw address bytes into display text, refusing a wrong length instead of showing part of an
 * address.
 */
#include "core/address_text.h"

#include "core/byte_reader.h"
#include "core/hex.h"

#include <cstdint>
#include <string>

QString format_mac(const QByteArray& mac)
{
    if (mac.size() != 6)
        throw DecodeError("a MAC address needs 6 bytes, got " + std::to_string(mac.size()));
    return hex_upper(mac, QStringLiteral(":"));
}

QString format_ipv4(const QByteArray& ip)
{
    if (ip.size() != 4)
        throw DecodeError("an IPv4 address needs 4 bytes, got " + std::to_string(ip.size()));
    // The casts make arg() print numbers: 0xC0 gives 192, where a plain char would be inserted as
    // a character.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(uint8_t(ip[0]))
        .arg(uint8_t(ip[1]))
        .arg(uint8_t(ip[2]))
        .arg(uint8_t(ip[3]));
}
