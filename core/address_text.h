#pragma once
// Hardware and IPv4 addresses from their wire bytes, as every pane shows them.

#include <QByteArray>
#include <QString>

// Six bytes as upper-case hex pairs joined by ':' (00:60:6E:90:51:02).
// Throws DecodeError when `mac` is not 6 bytes long.
QString format_mac(const QByteArray& mac);

// Four bytes in dotted decimal order (10.10.10.100).
// Throws DecodeError when `ip` is not 4 bytes long.
QString format_ipv4(const QByteArray& ip);
