#include "app/lidar_test_tool.h"

#include "app/accessibility.h"
#include "app/connection_panel.h"
#include "app/install_paths.h"
#include "app/log_pane.h"
#include "app/qt_dialogs.h"
#include "app/running_jobs.h"
#include "device/advanced_tab.h"
#include "device/network_config_tab.h"
#include "device/version_tab.h"
#include "discovery/device_picker.h"
#include "lidar/lidar_control_tab.h"
#include "lidar_version.h"
#include "scan/tab/data_stream_tab.h"
#include "session/device_session.h"
#include "upgrade/firmware_tab.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// A tab page that scrolls where the window is smaller than the page needs
// (large fonts, a small screen at 200 %), so no page sets the window's
// minimum size. At the size the window opens with, no page scrolls.
QScrollArea* scrolling(QWidget* page)
{
    auto* area = new QScrollArea;
    area->setWidget(page);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    // The tab's own background shows through, as without the scroll area.
    area->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return area;
}

// Height of a log pane that shows `lines` lines, also while a long line
// brings its horizontal scroll bar.
int log_height_for(QTextEdit* pane, int lines)
{
    const int row = int(std::ceil(QFontMetricsF(pane->document()->defaultFont()).lineSpacing()));
    return lines * row + int(std::ceil(2 * pane->document()->documentMargin())) + 2 * pane->frameWidth() +
           pane->horizontalScrollBar()->sizeHint().height();
}

}  // namespace

QRect LidarTestTool::opening_geometry(const QRect& available)
{
    const int w = std::max(1, std::min(1200, available.width() - FRAME_ALLOWANCE_W));
    const int h = std::max(1, std::min(800, available.height() - FRAME_ALLOWANCE_H));
    const int side = FRAME_ALLOWANCE_W / 2;
    const int bottom = FRAME_ALLOWANCE_H - FRAME_TOP;
    // At (100, 100) unless that would push the window over the far edge.
    const int x = std::max(side, std::min(100, available.width() - w - side));
    const int y = std::max(FRAME_TOP, std::min(100, available.height() - h - bottom));
    return QRect(available.x() + x, available.y() + y, w, h);
}

LidarTestTool::LidarTestTool(QWidget* parent) : QMainWindow(parent), session_(std::make_unique<DeviceSession>())
{
    DeviceSession& session = *session_;
    session.set_dialogs(std::make_unique<QtDialogs>(this));
    log_pane_ = new LogPane(session.log());

    setWindowTitle(QStringLiteral("LiDAR Kirelo Test Tool v") + QStringLiteral(LIDAR_VERSION));
    // Beside the program in the build tree, under share/ when installed.
    const QString icon_path = logo_path();
    if (!icon_path.isEmpty())
        setWindowIcon(QIcon(icon_path));
    const QScreen* screen = QGuiApplication::primaryScreen();
    setGeometry(screen ? opening_geometry(screen->availableGeometry()) : QRect(100, 100, 1200, 800));

    auto* central = new QWidget;
    setCentralWidget(central);
    // Margins kept small: at the opened size (1200 x 800) the tabs get the
    // height the Data Stream's 400 px scan view needs.
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 6);

    auto* connection = new QGroupBox(QStringLiteral("Connection"));
    auto* connection_layout = new QVBoxLayout(connection);
    connection_layout->setContentsMargins(9, 3, 9, 6);
    connection_layout->addWidget(new ConnectionPanel(session, *log_pane_));
    connection_layout->addWidget(new DevicePicker(session));
    layout->addWidget(connection);

    auto* splitter = new QSplitter(Qt::Vertical);
    layout->addWidget(splitter);

    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->addTab(scrolling(new VersionTab(session)), QStringLiteral("Version Info"));
    tabs->addTab(scrolling(new NetworkConfigTab(session)), QStringLiteral("Network Config"));
    auto* lidar_tab = new LidarControlTab(session);
    auto* firmware_tab = new FirmwareTab(session);
    tabs->addTab(scrolling(lidar_tab), QStringLiteral("LiDAR Control"));
    tabs->addTab(scrolling(new DataStreamTab(session)), QStringLiteral("Data Stream"));
    tabs->addTab(scrolling(firmware_tab), QStringLiteral("OTA Upgrade"));
    tabs->addTab(scrolling(new AdvancedTab(session)), QStringLiteral("Advanced"));
    splitter->addWidget(tabs);

    auto* log_group = new QGroupBox(QStringLiteral("Communication Log"));
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->setContentsMargins(9, 3, 9, 6);
    QTextEdit* log_pane = log_pane_;
    log_pane->setMinimumHeight(log_height_for(log_pane, 6));
    log_layout->addWidget(log_pane);
    splitter->addWidget(log_group);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    statusBar()->showMessage(QStringLiteral("Disconnected"));
    connect(&session, &DeviceSession::link_state_changed, this, [this](LinkState state) {
        if (state == LinkState::Connected)
            statusBar()->showMessage(
                QStringLiteral("Connected to %1:%2").arg(session_->link_host()).arg(session_->link_port()));
        else if (link_down(state))
            statusBar()->showMessage(QStringLiteral("Disconnected"));
    });

    running_jobs_ = new RunningJobs(session, lidar_tab->motor_test(), firmware_tab->app_upgrade(),
                                    firmware_tab->bootloader_upgrade(), lidar_tab);

    // Last, once every panel and tab is in place: spoken names, focus order, Ctrl+1..6.
    make_keyboard_and_reader_friendly(this, tabs);
}

void LidarTestTool::closeEvent(QCloseEvent* event)
{
    const QString question = running_jobs_->close_question();
    if (question.isEmpty()) {
        event->accept();
        return;
    }
    if (!session_->dialogs().question(this, QStringLiteral("Quit"), question, true)) {
        event->ignore();
        return;
    }
    running_jobs_->stop();
    event->accept();
}

LidarTestTool::~LidarTestTool()
{
    // The tabs stop their own workers; the session's link ends last.
    delete centralWidget();
}
