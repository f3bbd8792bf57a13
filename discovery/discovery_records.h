/*
 * Holds one decoded discovery answer and declares it to Qt's metatype system, so that a QVariant
 * can carry it.
 */
#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

// One discovered device.
struct DeviceInfo {
    QString ip;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    QString mac;
    QString product_name;
    QString product_model;
    QString serial_number;
    QString firmware;
    QString part_number;
    QString status;
    QString source_ip;
};
Q_DECLARE_METATYPE(DeviceInfo)
