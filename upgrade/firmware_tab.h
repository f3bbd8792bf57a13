#pragma once
// The "OTA Upgrade" tab: the firmware file and its summary, the progress bar
// and status, the two upgrade paths and the upgrade log.
//
// The application path is driven by AppUpgrade (replies routed by the
// session), the bootloader path by BootloaderUpgrade (its own connection on a
// worker thread); the tab holds the widgets and shows what the two report.

#include "core/log_line.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <cstdint>

class AppUpgrade;
class BootloaderUpgrade;
class DeviceSession;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;

class FirmwareTab : public QWidget {
    Q_OBJECT
public:
    explicit FirmwareTab(DeviceSession& session, QWidget* parent = nullptr);
    ~FirmwareTab() override;

    // One line in the upgrade log. Levels: "info" (default), "success",
    // "error", "warning"; any other shows as "info".
    void ota_log(const QString& message, Level level = Level::Info) { ota_log(LogLine{level, message}); }
    void ota_log(const LogLine& line);
    static uint32_t ota_calc_crc32(const QByteArray& data);

    // "Browse...": picks a file and loads it for the application path.
    void ota_browse_file();
    // Loads and checks an image for the application path; false when refused.
    bool ota_load_firmware(const QString& file_path);

    // Bootloader path.
    void ota_reboot_to_bootloader();
    void ota_full_bootloader_upgrade();

    // Application path.
    void ota_start_upgrade();
    void ota_cancel_upgrade();
    void ota_get_status();

    AppUpgrade& app_upgrade() { return *app_; }
    BootloaderUpgrade& bootloader_upgrade() { return *boot_; }

private:
    void build();
    void set_progress(int value);
    void set_progress_format(const QString& format);
    // Before the bar takes a new value or text: holds its painting until the
    // end of this pass of the event loop, or of the frame (see the .cpp).
    void bar_changing();
    void release_bar();

    DeviceSession& session_;
    AppUpgrade* app_ = nullptr;
    BootloaderUpgrade* boot_ = nullptr;

    QLineEdit* ota_file_path = nullptr;
    QLabel* ota_file_size_label = nullptr;
    QLabel* ota_crc_label = nullptr;
    QLabel* ota_packets_label = nullptr;
    QLabel* ota_max_size_label = nullptr;
    QProgressBar* ota_progress_bar = nullptr;
    QLabel* ota_status_label = nullptr;
    QPushButton* ota_full_upgrade_btn = nullptr;
    QPushButton* ota_bootloader_btn = nullptr;
    QPushButton* ota_start_btn = nullptr;
    QPushButton* ota_cancel_btn = nullptr;
    QTextEdit* ota_log_display = nullptr;
    bool bar_held_ = false;  // the bar's painting waits for bar_release_
    QTimer* bar_release_ = nullptr;
    QElapsedTimer bar_painted_;  // since the bar was last let paint
};
