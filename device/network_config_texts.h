#pragma once
// Every text the Network Config tab writes for a read reply or a status reply,
// and the configuration a successful read carries. No widgets: the tab applies
// the outcomes.

#include "core/log_line.h"
#include "device/network_config_block.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>
#include <string>

// A reply to NET_CONFIG_GET: the lines to log in order, text to add below the
// pane, and the configuration when the read is complete and successful. A
// reply of 30-41 bytes with success 1 ends in `decode_error`, which the tab
// raises so the dispatcher reports it.
struct NetworkConfigRead {
    QVector<LogLine> log;
    QString append_text;
    std::optional<NetworkConfig> config;
    std::string decode_error;
};
NetworkConfigRead network_config_read(const QByteArray& data);

// The nine lines logged for a successful read.
QStringList network_config_log_lines(const NetworkConfig& c);
// The pane's text for a successful read.
QString network_config_pane_text(const NetworkConfig& c);

// A reply to NET_CONFIG_SET or to one of the four flash operations.
struct NetworkConfigStatus {
    QVector<LogLine> log;
    QString append_text;
    bool read_again = false;  // the change succeeded and the configuration is read again
};
NetworkConfigStatus network_config_set_status(const QByteArray& data);
// `cmd` is one of NET_CONFIG_CLEAR_FLASH, _RELOAD_FLASH, _SAVE_FLASH, _FACTORY_RESET.
NetworkConfigStatus network_config_flash_status(int cmd, const QByteArray& data);

// "Save to Flash", "Reload from Flash", "Clear Flash", "Factory Reset"; empty otherwise.
QString flash_operation_name(int cmd);
