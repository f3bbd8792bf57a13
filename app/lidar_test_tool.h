#pragma once
// The main window. One class owns every widget and handler; each feature's
// handlers are defined in the file of the folder that owns the feature
// (device/version_info.cpp, scan/data_stream_tab.cpp, ...).

#include "app/dialogs.h"
#include "discovery/discovery_records.h"
#include "link/command_frame.h"
#include "scan/scan_records.h"

#include <QMainWindow>
#include <QString>
#include <QVector>
#include <cstdint>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTextEdit;
class QWidget;

class TcpClient;
class UdpClient;
class DeviceDiscovery;
class LidarVisualizer;

class LidarTestTool : public QMainWindow {
    Q_OBJECT
public:
    explicit LidarTestTool(QWidget* parent = nullptr);
    ~LidarTestTool() override;

    // Test seam: replaces the message boxes and file dialogs.
    void set_dialogs(std::unique_ptr<Dialogs> dialogs);
    Dialogs& dialogs() { return *dialogs_; }

    // --- components (app/lidar_test_tool.cpp) ---
    TcpClient* tcp_client = nullptr;
    UdpClient* udp_client = nullptr;
    DeviceDiscovery* discovery = nullptr;
    QVector<DeviceInfo> discovered_devices;

    // --- window, connection panel row 1, log (app/lidar_test_tool.cpp, app/communication_log.cpp) ---
    QTabWidget* tabs = nullptr;
    QLineEdit* host_input = nullptr;
    QSpinBox* port_input = nullptr;
    QPushButton* connect_btn = nullptr;
    QPushButton* clear_log_btn = nullptr;
    QTextEdit* log_text = nullptr;
    uint64_t total_frames = 0;
    uint64_t total_points = 0;
    QString _device_mac;

    void log_info(const QString& message);
    void log_error(const QString& message);
    void clear_log();
    void toggle_connection();
    void on_connected();
    void on_disconnected();
    void on_error(const QString& message);

    // --- received packets and dispatch (app/response_dispatch.cpp) ---
    void on_data_received(const QByteArray& payload, const PacketInfo& info);
    void log_packet(const QString& cmd_name, const PacketInfo& info);
    void parse_response(int cmd, const QByteArray& payload);

    // --- Version Info tab (device/version_info.cpp) ---
    QTextEdit* version_display = nullptr;
    QWidget* create_version_tab();
    void get_all_versions();
    void get_firmware_version();
    void get_hardware_version();
    void get_bootloader_version();
    void get_product_info();
    void parse_all_versions(const QByteArray& data);
    void parse_single_version(int cmd, const QByteArray& data);
    void parse_product_info(const QByteArray& data);

    // --- Data Stream tab (scan/data_stream_tab.cpp) ---
    QSpinBox* udp_port_input_stream = nullptr;
    QPushButton* udp_listen_btn = nullptr;
    QLabel* frame_count_label = nullptr;
    QLabel* point_count_label = nullptr;
    LidarVisualizer* lidar_visualizer = nullptr;
    QCheckBox* auto_update_checkbox = nullptr;
    QSpinBox* max_distance_input = nullptr;
    QTextEdit* data_display = nullptr;
    QWidget* create_data_stream_tab();
    void toggle_udp_listening();
    void on_lidar_data_received(const ScanFrame& frame);
    void on_status_data_received(const StatusReport& report);
    void on_udp_error(const QString& message);
    void clear_visualizer();
    void start_data_stream();
    void stop_data_stream();
    void get_data_once();
    // Counters and details are rewritten at most every scan_display_refresh_ms;
    // a scan arriving sooner waits here and the newest one is shown.
    ScanFrame pending_scan;
    bool scan_display_pending = false;
    int64_t scan_display_shown_ms = -1;
    void refresh_scan_display(const ScanFrame& frame);
    void flush_scan_display();

    // --- device picker, connection panel row 2 (discovery/device_picker.cpp) ---
    QPushButton* scan_devices_btn = nullptr;
    QComboBox* device_combo = nullptr;
    QPushButton* use_selected_btn = nullptr;
    QLabel* scan_status = nullptr;
    QWidget* create_device_picker_row();
    void scan_devices();
    void on_device_found(const DeviceInfo& device);
    void use_selected_device();
    void on_scan_complete(int count);

    // --- tabs not built yet: empty pages ---
    QWidget* create_network_config_tab();
    QWidget* create_lidar_control_tab();
    QWidget* create_ota_tab();
    QWidget* create_advanced_tab();

private:
    QWidget* create_connection_panel();
    void init_ui();
    void wire_signals();
    void append_log_line(const QString& color, const QString& text);

    std::unique_ptr<Dialogs> dialogs_;
};
