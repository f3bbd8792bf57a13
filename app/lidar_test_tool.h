#pragma once
// The main window. It only composes: the connection panel (with the device
// picker row), the six tabs in their order, the communication log and the
// status bar. Each tab reaches the device through the shared session.

#include <QMainWindow>
#include <QRect>
#include <memory>

class DeviceSession;
class LogPane;
class RunningJobs;
class QTabWidget;

class LidarTestTool : public QMainWindow {
    Q_OBJECT
public:
    explicit LidarTestTool(QWidget* parent = nullptr);
    ~LidarTestTool() override;

    // Where the window opens on a screen whose free area (without task bars)
    // is `available`: at (100, 100) with 1200 x 800, made smaller and moved
    // as far as needed for the whole window, its frame included, to lie on it.
    static QRect opening_geometry(const QRect& available);
    // Room left around the window for its frame: both sides, title bar and
    // bottom edge together.
    static constexpr int FRAME_ALLOWANCE_W = 16;
    static constexpr int FRAME_ALLOWANCE_H = 40;
    static constexpr int FRAME_TOP = 32;  // of FRAME_ALLOWANCE_H, above the window

    DeviceSession& session() { return *session_; }
    // The communication log as the window shows it.
    LogPane& log_pane() { return *log_pane_; }

protected:
    // With a job running that changes the board, asks first (default No);
    // Yes stops the job, leaving the board as it found it where that can be
    // done, and closes.
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<DeviceSession> session_;
    RunningJobs* running_jobs_ = nullptr;
    LogPane* log_pane_ = nullptr;  // in the window's layout
};
