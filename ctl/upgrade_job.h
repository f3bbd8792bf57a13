#pragma once
// Replaces a board's firmware through the running application (AppUpgrade)
// or through its bootloader (BootloaderUpgrade), then connects again and
// reads the version back. Data: `via` ("app" or "bootloader"), `file`,
// `size`, `crc32`, `firmware_before`, `firmware_after`.
//
// The image is read and checked (missing, empty, too large, not a regular
// file) before the board is touched; a bad one finishes FileError. The board
// refusing or the upload failing is CheckFailed; no reply, or no board to
// read the version from afterwards, is Unreachable. The versions read before
// the upgrade are best effort (null when the board did not say): they never
// stop an upgrade. A board that does not answer commands is taken to be in
// its bootloader by the bootloader path, which then uploads without a reboot
// command. The version read back must differ from the one before (unless
// `allow_same_version`) and equal `expect_version` when one is given.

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

struct UpgradeOptions {
    bool via_bootloader = false;
    double reply_timeout_s = 2.0;
    // The application path's VERIFY: the board checks the whole image first.
    double verify_timeout_s = 10.0;
    bool allow_same_version = false;  // a deliberate re-flash of the same version
    QString expect_version;           // "v1.2.0.8"; empty: any other version
    bool cancel_running = false;      // OTA_CANCEL first, for an upgrade left open on the board
};

class UpgradeJob : public BoardJob {
    Q_OBJECT
public:
    UpgradeJob(DeviceSession& session, const BoardAddress& board, QString file, const UpgradeOptions& options,
               QObject* parent = nullptr);
    void start() override;
    // Before the upgrade and after it nothing needs undoing; an application
    // upgrade under way is cancelled on the board (OTA_CANCEL); a bootloader
    // upload cannot be undone, and the outcome says how to finish it.
    void interrupt() override;

private:
    void read_version_before();
    void cancel_running();
    void check_version_after(const QJsonValue& after);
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
    UpgradeOptions options_;
    bool via_bootloader_;
    double timeout_s_;
    QByteArray image_;
    uint32_t crc_ = 0;
    QJsonObject data_;
    AppUpgrade* app_ = nullptr;
    BootloaderUpgrade* boot_ = nullptr;
    QTimer* stall_ = nullptr;  // the application path has no reply limit of its own
    QTimer* restart_ = nullptr;
    QString first_error_line_;
    bool comm_failure_ = false;
    bool upgrading_ = false;
    QElapsedTimer reconnect_clock_;
    QElapsedTimer upload_clock_;
    // "upgrading: 42%, 3.1 KiB/s, 9 s left", from the share of the image sent.
    QString upload_progress(const QString& label, int percent) const;
    bool done_ = false;
    bool interrupting_ = false;
};
