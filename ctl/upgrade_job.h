#pragma once
// Replaces a board's firmware through the running application (AppUpgrade)
// or through its bootloader (BootloaderUpgrade), then connects again and
// reads the version back. Data: `via` ("app" or "bootloader"), `file`,
// `size`, `crc32`, `firmware_before`, `firmware_after`.
//
// The image is read and checked (missing, empty, too large, not a regular
// file) before the board is touched; a bad one finishes FileError. The board
// refusing or the upload failing is CheckFailed; no reply, or no board to
// read the version from afterwards, is Unreachable.

#include "ctl/job.h"
#include "ctl/target.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

class AppUpgrade;
class BootloaderUpgrade;
class DeviceSession;

// Reads and checks an image for the chosen path before anything is sent:
// false with *error set ("FILE: no such file", "... is empty", "... is N
// bytes, over the M bytes the ... path takes", or why it could not be read).
bool read_upgrade_image(const QString& path, bool via_bootloader, QByteArray* image, QString* error);

class UpgradeJob : public BoardJob {
    Q_OBJECT
public:
    UpgradeJob(DeviceSession& session, const BoardAddress& board, QString file, bool via_bootloader,
               double reply_timeout_s, QObject* parent = nullptr);
    void start() override;

private:
    void read_version_before();
    void run_upgrade();
    void upgraded(bool success, const QString& error);
    void reconnect();
    void read_version_after();
    void finish(const JobOutcome& outcome);
    void try_connect();

    // How long the board may take to come back with its new firmware.
    static constexpr double RECONNECT_WINDOW_S = 15.0;
    // How long a finished upgrade may take to drop the link as the board restarts.
    static constexpr int RESTART_WAIT_MS = 3000;

    DeviceSession& session_;
    BoardAddress board_;
    QString file_;
    bool via_bootloader_;
    double timeout_s_;
    QByteArray image_;
    uint32_t crc_ = 0;
    QJsonObject data_;
    AppUpgrade* app_ = nullptr;
    BootloaderUpgrade* boot_ = nullptr;
    QTimer* stall_ = nullptr;     // the application path has no reply limit of its own
    QTimer* restart_ = nullptr;
    QString first_error_line_;
    bool comm_failure_ = false;
    bool upgrading_ = false;
    QElapsedTimer reconnect_clock_;
    bool done_ = false;
};
