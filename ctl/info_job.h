#pragma once
// Versions and product data of a board: VERSION_GET_ALL, then
// PRODUCT_INFO_GET. Data: firmware, hardware, bootloader, protocol, config,
// calibration ("v1.2.0.7"), product_name, model, serial, part_number,
// hardware_rev, reply_ms (each reply's time).

#include "ctl/job.h"

#include <QJsonArray>

class DeviceSession;
struct Reply;

class InfoJob : public BoardJob {
    Q_OBJECT
public:
    InfoJob(DeviceSession& session, double reply_timeout_s, QObject* parent = nullptr);
    void start() override;

private:
    void on_versions(const Reply& reply);
    void on_product(const Reply& reply);

    DeviceSession& session_;
    double timeout_s_;
    QJsonObject data_;
    QJsonArray reply_ms_;  // the command replies' times, milliseconds
};
