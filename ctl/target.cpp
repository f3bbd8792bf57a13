/*
 * Splits HOST[:PORT] into a board address, and words the reason for the user when the text does
 * not fit.
 */
#include "ctl/target.h"

std::optional<BoardAddress> parse_board_address(const QString& text)
{
    BoardAddress a;
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    a.host = colon < 0 ? text : text.left(colon);
    if (colon >= 0) {
        bool ok = false;
        a.port = text.mid(colon + 1).toInt(&ok);
        // A colon with nothing after it fails here too, as empty text is no number. Without a
        // colon the port keeps its default.
        if (!ok || a.port < 1 || a.port > 65535)
            return std::nullopt;
    }
    // A name or an IPv4 address; no blanks, nothing empty.
    if (a.host.isEmpty() || a.host.contains(QLatin1Char(' ')) || a.host.contains(QLatin1Char('/')))
        return std::nullopt;
    return a;
}

QString board_address_problem(const QString& text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        bool ok = false;
        // Read wider than parse_board_address() does, so 99999999999 is reported as out of range
        // and not as "not a number".
        const qlonglong port = text.mid(colon + 1).toLongLong(&ok);
        if (!ok)
            return QStringLiteral("'%1' is not HOST[:PORT]: the port '%2' is not a number")
                .arg(text, text.mid(colon + 1));
        if (port < 1 || port > 65535)
            return QStringLiteral("'%1' is not HOST[:PORT]: the port %2 is out of range (1-65535)").arg(text).arg(port);
    }
    // Reached when the port is fine or absent, so the fault lies in the host part.
    return QStringLiteral("'%1' is not HOST[:PORT]").arg(text);
}
