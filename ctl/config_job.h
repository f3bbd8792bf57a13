#pragma once
// A board's network configuration from lidarctl, on the Network Config tab's
// own codec: the same 40-byte block, the same write plan and checks.
//
// ConfigGetJob reads the block (NET_CONFIG_GET). Data: ip, mask, gateway,
// broadcast, remote_ip, mac (texts); tcp_port, udp_port, remote_port,
// discovery_port, broadcast_port (ints); config_source ("flash" or
// "default"); use_flash_config (bool).
//
// ConfigSetJob reads the block first, changes only the given fields, writes
// it (NET_CONFIG_SET), reads it back and checks that the board now holds what
// was written; then, when asked, stores it in flash (NET_CONFIG_SAVE_FLASH)
// and reboots the board (RESET_DEVICE). A change implausible_network_change
// refuses is not written (exit code 2) unless `force`. Data: the read-back block as above,
// plus `changed` (the names of the fields that differ from before), `saved`
// and `rebooted`.

#include "ctl/job.h"
#include "device/network_config_codec.h"

#include <QStringList>
#include <optional>

class DeviceSession;
struct Reply;

// The block's fields as lidarctl prints them (the keys above).
QJsonObject network_config_json(const NetworkConfig& c);

class ConfigGetJob : public BoardJob {
    Q_OBJECT
public:
    ConfigGetJob(DeviceSession& session, double reply_timeout_s, QObject* parent = nullptr);
    void start() override;
    // The block read, once finished with Passed.
    const std::optional<NetworkConfig>& config() const { return config_; }

private:
    DeviceSession& session_;
    double timeout_s_;
    std::optional<NetworkConfig> config_;
};

// What `config set` changes; a field left empty (or unset) keeps the board's value.
struct NetworkConfigChange {
    QString ip;
    QString mask;
    QString gateway;
    QString remote_ip;
    QString mac;
    std::optional<int> tcp_port;
    std::optional<int> udp_port;
    std::optional<int> remote_port;
    std::optional<bool> use_flash;
    bool save = false;    // store the block in flash after a checked write
    bool reboot = false;  // then reboot the board
    bool force = false;   // write even what implausible_network_change refuses

    bool changes_fields() const;
};

// The Network Config tab's fields for a write: the board's block `base` with
// the given fields of `change` typed over it.
NetworkConfigForm network_config_form(const NetworkConfig& base, const NetworkConfigChange& change);

// Why the changed fields of `after` (the block about to be written over
// `before`) would most likely cut the board off its network: a mask that is
// not contiguous, a board address that is its subnet's network or broadcast
// address, a gateway outside the subnet, a remote address of 0.0.0.0 or a
// broadcast, a port of 0. Names the field; empty when nothing is amiss.
// Fields left as they were are not judged.
QString implausible_network_change(const NetworkConfig& before, const NetworkConfig& after);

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
        emit finished(JobOutcome::interrupted(QStringLiteral(
            "nothing: the configuration write stopped where it stood; read it with `lidarctl config get`")));
    }

private:
    void write(const NetworkConfig& before);
    void read_back();
    void save();
    void reboot();
    void pass();

    DeviceSession& session_;
    NetworkConfigChange change_;
    double timeout_s_;
    NetworkConfig before_;
    NetworkConfig written_;
    QJsonObject data_;
};
