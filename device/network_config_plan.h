#pragma once
// What a click on "Set Config" makes of the Network Config tab's fields: the
// lines to log and the block to send, or why no block could be built.

#include <QByteArray>
#include <QString>
#include <QStringList>

// The tab's fields as the user left them.
struct NetworkConfigForm {
    QString local_ip;
    QString gateway;
    QString subnet;
    QString remote_ip;
    QString mac;
    int tcp_port = 0;
    int udp_port = 0;
    int remote_udp_port = 0;
    bool use_flash = false;
    bool save_to_flash = false;
};

// What a click on "Set Config" does: the lines to log, then either the block
// to send or the reason the block could not be built. Texts that are not
// numbers or addresses too short for the broadcast fail before any line;
// wrong part counts and values outside 0-255 fail after the ten lines.
struct NetworkConfigWrite {
    QStringList log_lines;  // empty or the ten "Setting network configuration..." lines
    QByteArray block;       // the 40 bytes to send; empty when `error` is set
    QString error;          // why the block could not be built
    bool ok() const { return error.isEmpty(); }
};
NetworkConfigWrite plan_network_config_write(const NetworkConfigForm& form);
