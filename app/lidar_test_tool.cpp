#include "app/lidar_test_tool.h"

#include "app/connection_panel.h"
#include "app/device_session.h"
#include "device/advanced_tab.h"
#include "device/network_config_tab.h"
#include "device/version_tab.h"
#include "discovery/device_picker.h"
#include "lidar/lidar_control_tab.h"
#include "scan/data_stream_tab.h"
#include "upgrade/firmware_tab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

LidarTestTool::LidarTestTool(QWidget* parent) : QMainWindow(parent), session_(std::make_unique<DeviceSession>())
{
    DeviceSession& session = *session_;
    session.set_dialog_parent(this);

    setWindowTitle(QStringLiteral("LiDAR Kirelo Test Tool v1.2.0"));
    const QString icon_path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/logo.png"));
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));
    setGeometry(100, 100, 1200, 800);

    auto* central = new QWidget;
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);

    auto* connection = new QGroupBox(QStringLiteral("Connection"));
    auto* connection_layout = new QVBoxLayout(connection);
    connection_layout->addWidget(new ConnectionPanel(session));
    connection_layout->addWidget(new DevicePicker(session));
    layout->addWidget(connection);

    auto* splitter = new QSplitter(Qt::Vertical);
    layout->addWidget(splitter);

    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->addTab(new VersionTab(session), QStringLiteral("Version Info"));
    tabs->addTab(new NetworkConfigTab(session), QStringLiteral("Network Config"));
    tabs->addTab(new LidarControlTab(session), QStringLiteral("LiDAR Control"));
    tabs->addTab(new DataStreamTab(session), QStringLiteral("Data Stream"));
    tabs->addTab(new FirmwareTab(session), QStringLiteral("OTA Upgrade"));
    tabs->addTab(new AdvancedTab(session), QStringLiteral("Advanced"));
    splitter->addWidget(tabs);

    auto* log_group = new QGroupBox(QStringLiteral("Communication Log"));
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->addWidget(session.log_pane());
    splitter->addWidget(log_group);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    statusBar()->showMessage(QStringLiteral("Disconnected"));
    connect(&session, &DeviceSession::connection_changed, this, [this](bool connected) {
        statusBar()->showMessage(connected ? QStringLiteral("Connected to %1:%2")
                                                 .arg(session_->link_host())
                                                 .arg(session_->link_port())
                                           : QStringLiteral("Disconnected"));
    });
}

LidarTestTool::~LidarTestTool()
{
    // The tabs stop their own workers; the session's link ends last.
    delete centralWidget();
}
