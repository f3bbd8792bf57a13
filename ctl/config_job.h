#pragma once
// A board's network configuration from lidarctl: the Network Config tab's own
// flow (NetworkConfigFlow) run as a checked job, its outcome as a JobOutcome.
// NetworkConfigChange, network_config_form and implausible_network_change
// come with the flow.
//
// ConfigGetJob reads the block (NET_CONFIG_GET). Data: ip, mask, gateway,
// broadcast, remote_ip, mac (texts); tcp_port, udp_port, remote_port,
// discovery_port, broadcast_port (ints); config_source ("flash" or
// "default"); use_flash_config (bool).
//
// ConfigSetJob reads the block first, changes only the given fields, writes
// it (NET_CONFIG_SET), reads it back and checks that the board now holds what
// was written; then, when asked, stores it in flash (NET_CONFIG_SAVE_FLASH),
// checks the read that follows the save as well, and reboots the board
// (RESET_DEVICE). A change implausible_network_change
// refuses is not written (exit code 2) unless `force`. Data: the read-back block as above,
// plus `changed` (the names of the fields that differ from before), `saved`
// and `rebooted`.

#include "ctl/job.h"
#include "device/network_config_codec.h"
#include "device/network_config_flow.h"

#include <QStringList>
#include <optional>

class DeviceSession;

// The block's fields as lidarctl prints them (the keys above).
QJsonObject network_config_json(const NetworkConfig& c);

class ConfigGetJob : public BoardJob {
    Q_OBJECT
public:
    ConfigGetJob(DeviceSession& session, double reply_timeout_s, QObject* parent = nullptr);
    void start() override;
    // The block read, once finished with Passed.
    const std::optional<NetworkConfig>& config() const { return config_; }
    // Nothing to undo; a reply that still comes finishes nothing.
    void interrupt() override
    {
        QObject::disconnect(&flow_, nullptr, this, nullptr);
        BoardJob::interrupt();
    }

private:
    NetworkConfigFlow flow_;
    std::optional<NetworkConfig> config_;
};

class ConfigSetJob : public BoardJob {
    Q_OBJECT
public:
    ConfigSetJob(DeviceSession& session, const NetworkConfigChange& change, double reply_timeout_s,
                 QObject* parent = nullptr);
    void start() override;
    // A write cannot be taken back half-way: the job stops where it stands
    // and says so.
    void interrupt() override
    {
        QObject::disconnect(&flow_, nullptr, this, nullptr);
        emit finished(JobOutcome::interrupted(QStringLiteral(
            "nothing: the configuration write stopped where it stood; read it with `lidarctl config get`")));
    }

private:
    NetworkConfigFlow flow_;
    NetworkConfigChange change_;
};
