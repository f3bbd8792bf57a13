#include "ctl/target.h"


std::optional<BoardAddress> parse_board_address(const QString& text)
{
    BoardAddress a;
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    a.host = colon < 0 ? text : text.left(colon);
    if (colon >= 0) {
        bool ok = false;
        a.port = text.mid(colon + 1).toInt(&ok);
        if (!ok || a.port < 1 || a.port > 65535)
            return std::nullopt;
    }
    // A name or an IPv4 address; no blanks, nothing empty.
    if (a.host.isEmpty() || a.host.contains(QLatin1Char(' ')) || a.host.contains(QLatin1Char('/')))
        return std::nullopt;
    return a;
}
