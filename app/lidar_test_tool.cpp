#include "app/lidar_test_tool.h"

#include "app/ui_helpers.h"
#include "core/bytes.h"
#include "discovery/device_discovery.h"
#include "link/tcp_client.h"
#include "scan/udp_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

static void register_metatypes()
{
    qRegisterMetaType<PacketInfo>("PacketInfo");
    qRegisterMetaType<ScanPoint>("ScanPoint");
    qRegisterMetaType<ScanFrame>("ScanFrame");
    qRegisterMetaType<StatusReport>("StatusReport");
    qRegisterMetaType<DeviceInfo>("DeviceInfo");
}

LidarTestTool::LidarTestTool(QWidget* parent) : QMainWindow(parent), dialogs_(std::make_unique<QtDialogs>())
{
    register_metatypes();
    tcp_client = new TcpClient(this);
    udp_client = new UdpClient(this);
    discovery = new DeviceDiscovery(this);
    discovered_devices.clear();
    init_ui();
    wire_signals();
    total_frames = 0;
    total_points = 0;
}

LidarTestTool::~LidarTestTool()
{
    // The process normally ends without tearing the window down; when it is
    // destroyed (tests), stop the workers before their objects go.
    tcp_client->disconnect_from_device();
    udp_client->stop_listening();
    tcp_client->wait();
    udp_client->wait();
    discovery->wait();
}

void LidarTestTool::set_dialogs(std::unique_ptr<Dialogs> dialogs)
{
    dialogs_ = std::move(dialogs);
}

void LidarTestTool::init_ui()
{
    setWindowTitle(QStringLiteral("LiDAR Kirelo Test Tool v1.2.0"));
    const QString icon_path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/logo.png"));
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));
    setGeometry(100, 100, 1200, 800);

    auto* central = new QWidget;
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(create_connection_panel());

    auto* splitter = new QSplitter(Qt::Vertical);
    layout->addWidget(splitter);

    tabs = new QTabWidget;
    tabs->addTab(create_version_tab(), QStringLiteral("Version Info"));
    tabs->addTab(create_network_config_tab(), QStringLiteral("Network Config"));
    tabs->addTab(create_lidar_control_tab(), QStringLiteral("LiDAR Control"));
    tabs->addTab(create_data_stream_tab(), QStringLiteral("Data Stream"));
    tabs->addTab(create_ota_tab(), QStringLiteral("OTA Upgrade"));
    tabs->addTab(create_advanced_tab(), QStringLiteral("Advanced"));
    splitter->addWidget(tabs);

    auto* log_group = new QGroupBox(QStringLiteral("Communication Log"));
    auto* log_layout = new QVBoxLayout(log_group);
    log_text = make_log_pane(9);
    log_text->setMaximumHeight(200);
    log_layout->addWidget(log_text);
    splitter->addWidget(log_group);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    statusBar()->showMessage(QStringLiteral("Disconnected"));
}

QWidget* LidarTestTool::create_connection_panel()
{
    auto* group = new QGroupBox(QStringLiteral("Connection"));
    auto* layout = new QVBoxLayout(group);

    auto* row1 = new QHBoxLayout;
    row1->addWidget(new QLabel(QStringLiteral("Host:")));
    host_input = new QLineEdit(QStringLiteral("10.10.10.100"));
    host_input->setMaximumWidth(150);
    row1->addWidget(host_input);
    row1->addWidget(new QLabel(QStringLiteral("Port:")));
    port_input = new QSpinBox;
    port_input->setRange(1, 65535);
    port_input->setValue(6000);
    port_input->setMaximumWidth(80);
    row1->addWidget(port_input);
    connect_btn = new QPushButton(QStringLiteral("Connect"));
    connect(connect_btn, &QPushButton::clicked, this, &LidarTestTool::toggle_connection);
    row1->addWidget(connect_btn);
    clear_log_btn = new QPushButton(QStringLiteral("Clear Log"));
    connect(clear_log_btn, &QPushButton::clicked, this, &LidarTestTool::clear_log);
    row1->addWidget(clear_log_btn);
    row1->addStretch();
    layout->addLayout(row1);

    layout->addWidget(create_device_picker_row());
    return group;
}

void LidarTestTool::wire_signals()
{
    connect(tcp_client, &TcpClient::connected, this, &LidarTestTool::on_connected);
    connect(tcp_client, &TcpClient::disconnected, this, &LidarTestTool::on_disconnected);
    connect(tcp_client, &TcpClient::data_received, this, &LidarTestTool::on_data_received);
    connect(tcp_client, &TcpClient::error_occurred, this, &LidarTestTool::on_error);
    connect(udp_client, &UdpClient::lidar_data_received, this, &LidarTestTool::on_lidar_data_received);
    connect(udp_client, &UdpClient::status_data_received, this, &LidarTestTool::on_status_data_received);
    connect(udp_client, &UdpClient::error_occurred, this, &LidarTestTool::on_udp_error);
    connect(discovery, &DeviceDiscovery::device_found, this, &LidarTestTool::on_device_found);
    connect(discovery, &DeviceDiscovery::scan_complete, this, &LidarTestTool::on_scan_complete);
    connect(discovery, &DeviceDiscovery::error_occurred, this, &LidarTestTool::on_error);
}

void LidarTestTool::toggle_connection()
{
    if (tcp_client->is_running)
        tcp_client->disconnect_from_device();
    else
        tcp_client->connect_to_device(host_input->text(), port_input->value());
}

void LidarTestTool::on_connected()
{
    const QString where = QStringLiteral("%1:%2").arg(tcp_client->host).arg(tcp_client->port);
    connect_btn->setText(QStringLiteral("Disconnect"));
    statusBar()->showMessage(QStringLiteral("Connected to ") + where);
    log_info(QStringLiteral("[OK] Connected to ") + where);
}

void LidarTestTool::on_disconnected()
{
    connect_btn->setText(QStringLiteral("Connect"));
    statusBar()->showMessage(QStringLiteral("Disconnected"));
    log_info(QStringLiteral("[X] Disconnected"));
}

void LidarTestTool::on_error(const QString& message)
{
    log_error(message);
    dialogs().warning(this, QStringLiteral("Error"), message);
}

// Tabs whose features are not built yet.
QWidget* LidarTestTool::create_network_config_tab() { return new QWidget; }
QWidget* LidarTestTool::create_lidar_control_tab() { return new QWidget; }
QWidget* LidarTestTool::create_ota_tab() { return new QWidget; }
QWidget* LidarTestTool::create_advanced_tab() { return new QWidget; }
