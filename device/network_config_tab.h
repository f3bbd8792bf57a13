#pragma once
// The "Network Config" tab: the device's network settings in editable fields,
// reading and writing them, the flash copy (save, reload, clear, factory
// reset) and the soft reboot.

#include <QByteArray>
#include <QWidget>

class DeviceSession;
class NetworkConfigFlow;
struct NetworkConfig;
class QCheckBox;
class QLineEdit;
class QSpinBox;
class QTextEdit;

class NetworkConfigTab : public QWidget {
    Q_OBJECT
public:
    explicit NetworkConfigTab(DeviceSession& session, QWidget* parent = nullptr);

    void get_network_config();
    void set_network_config();
    void save_config_to_flash();
    void reload_config_from_flash();
    void clear_flash_config();
    void factory_reset();
    void reset_device();

    void parse_network_config(const QByteArray& data);
    void parse_network_config_set_response(const QByteArray& data);
    void parse_network_config_simple_response(int cmd, const QByteArray& data);

private:
    // A complete, successful read: the pane, the fields and the session's target.
    void show_config(const NetworkConfig& c);

    DeviceSession& session_;
    // Sends what the buttons send and interprets every reply with one of this
    // tab's codes that answers a request (sent here, by hand or by anyone else).
    NetworkConfigFlow* flow_ = nullptr;
    QLineEdit* ip_input_ = nullptr;
    QLineEdit* gateway_input_ = nullptr;
    QLineEdit* subnet_input_ = nullptr;
    QLineEdit* mac_input_ = nullptr;
    QSpinBox* tcp_port_input_ = nullptr;
    QSpinBox* udp_port_input_ = nullptr;
    QLineEdit* remote_ip_input_ = nullptr;
    QSpinBox* remote_udp_port_input_ = nullptr;
    QCheckBox* use_flash_checkbox_ = nullptr;
    QCheckBox* save_flash_checkbox_ = nullptr;
    QTextEdit* config_display_ = nullptr;
};
