#pragma once
// A board on the command line: HOST[:PORT], the port 6000 when left out.

#include "core/factory_defaults.h"

#include <QString>
#include <optional>

struct BoardAddress {
    QString host;
    int port = FACTORY_COMMAND_PORT;

    QString text() const { return QStringLiteral("%1:%2").arg(host).arg(port); }
};

// Nothing when the text is not HOST[:PORT] with a port of 1-65535.
std::optional<BoardAddress> parse_board_address(const QString& text);

// Why a text is not HOST[:PORT], for the user: a port out of range, an empty
// host...
QString board_address_problem(const QString& text);
