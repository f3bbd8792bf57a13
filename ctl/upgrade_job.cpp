#include "ctl/upgrade_job.h"

#include "ctl/board_link.h"
#include "ctl/info_job.h"
#include "session/device_session.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"
#include "upgrade/firmware_codec.h"
#include "upgrade/firmware_image.h"

#include <QFileInfo>
#include <cmath>

bool read_upgrade_image(const QString& path, bool via_bootloader, QByteArray* image, QString* error)
{
    const qint64 max = via_bootloader ? BOOT_FIRMWARE_MAX_SIZE : APP_FIRMWARE_MAX_SIZE;
    const FirmwareFile f = read_firmware_file(path, max);
    switch (f.status) {
    case FirmwareFile::Status::NotFound:
        *error = QStringLiteral("%1: no such file").arg(path);
        return false;
    case FirmwareFile::Status::TooLarge:
        *error = QStringLiteral("%1 is %2 bytes, over the %3 bytes the %4 path takes")
                     .arg(path)
                     .arg(f.size)
                     .arg(max)
                     .arg(via_bootloader ? QStringLiteral("bootloader") : QStringLiteral("application"));
        return false;
    case FirmwareFile::Status::ReadFailed:
        *error = QStringLiteral("%1: %2").arg(path, f.error);
        return false;
    case FirmwareFile::Status::Ok:
        break;
    }
    if (f.data.isEmpty()) {
        *error = QStringLiteral("%1 is empty").arg(path);
        return false;
    }
    *image = f.data;
    return true;
}

UpgradeJob::UpgradeJob(DeviceSession& session, const BoardAddress& board, QString file, bool via_bootloader,
                       double reply_timeout_s, QObject* parent)
    : BoardJob(parent),
      session_(session),
      board_(board),
      file_(std::move(file)),
      via_bootloader_(via_bootloader),
      timeout_s_(reply_timeout_s),
      stall_(new QTimer(this)),
      restart_(new QTimer(this))
{
    stall_->setSingleShot(true);
    restart_->setSingleShot(true);
}

void UpgradeJob::finish(const JobOutcome& outcome)
{
    if (done_)
        return;
    done_ = true;
    upgrading_ = false;
    stall_->stop();
    restart_->stop();
    emit finished(outcome);
}

void UpgradeJob::start()
{
    data_.insert(QStringLiteral("via"), via_bootloader_ ? QStringLiteral("bootloader") : QStringLiteral("app"));
    data_.insert(QStringLiteral("file"), file_);
    QString error;
    if (!read_upgrade_image(file_, via_bootloader_, &image_, &error)) {
        finish(JobOutcome::failed(ExitCode::FileError, error, data_));
        return;
    }
    crc_ = ota_calc_crc32(image_);
    data_.insert(QStringLiteral("size"), image_.size());
    data_.insert(QStringLiteral("crc32"), QStringLiteral("%1").arg(crc_, 8, 16, QLatin1Char('0')).toUpper());
    read_version_before();
}

void UpgradeJob::read_version_before()
{
    auto* info = new InfoJob(session_, timeout_s_, this);
    connect(info, &BoardJob::progress, this, &BoardJob::progress);
    connect(info, &BoardJob::finished, this, [this, info](const JobOutcome& o) {
        info->deleteLater();
        if (o.code != ExitCode::Passed) {
            finish(JobOutcome::failed(o.code, QStringLiteral("before the upgrade: ") + o.error, data_));
            return;
        }
        data_.insert(QStringLiteral("firmware_before"), o.data.value(QStringLiteral("firmware")));
        run_upgrade();
    });
    info->start();
}

void UpgradeJob::run_upgrade()
{
    upgrading_ = true;
    emit progress(QStringLiteral("upgrading: 0%"));
    auto on_log = [this](const QString& text, Level level) {
        if (level != Level::Error)
            return;
        if (first_error_line_.isEmpty())
            first_error_line_ = text;
        // What the flows say when the board or its bootloader did not answer.
        for (const char* p : {"Connection timeout", "Failed to connect", "No reply to", "Recv error",
                              "Error during upload", "Failed to send"}) {
            if (text.startsWith(QLatin1String(p)))
                comm_failure_ = true;
        }
    };
    if (!via_bootloader_) {
        app_ = new AppUpgrade(session_, this);
        app_->set_firmware(image_);
        connect(app_, &AppUpgrade::log, this, on_log);
        connect(app_, &AppUpgrade::progress_changed, this, [this](int value) {
            emit progress(QStringLiteral("upgrading: %1%").arg(value));
            if (upgrading_)
                stall_->start();
        });
        connect(app_, &AppUpgrade::refused, this, [this](const QString& text) {
            finish(JobOutcome::failed(session_.is_connected() ? ExitCode::CheckFailed : ExitCode::Unreachable,
                                      QStringLiteral("upgrade refused: ") + text, data_));
        });
        connect(app_, &AppUpgrade::state_changed, this, [this](AppUpgrade::State s) {
            if (s == AppUpgrade::State::Succeeded)
                upgraded(true, QString());
            else if (s == AppUpgrade::State::Failed)
                upgraded(false, app_->failure());
        });
        // The upgrade waits for each reply without a limit; the job does not.
        stall_->setInterval(int(std::lround(timeout_s_ * 1000.0)));
        connect(stall_, &QTimer::timeout, this, [this] {
            if (!upgrading_)
                return;
            comm_failure_ = true;
            upgraded(false, QStringLiteral("no reply within %1 s").arg(timeout_s_));
            app_->ota_cancel_upgrade();
        });
        connect(&session_, &DeviceSession::connection_changed, this, [this](bool connected) {
            if (!connected && upgrading_) {
                comm_failure_ = true;
                upgraded(false, QStringLiteral("the connection was closed during the upgrade"));
                app_->ota_cancel_upgrade();
            }
        });
        stall_->start();
        app_->ota_start_upgrade();
        return;
    }
    boot_ = new BootloaderUpgrade(session_, this);
    connect(boot_, &BootloaderUpgrade::log, this, on_log);
    connect(boot_, &BootloaderUpgrade::progress_changed, this,
            [this](int value) { emit progress(QStringLiteral("upgrading through the bootloader: %1%").arg(value)); });
    connect(boot_, &BootloaderUpgrade::status_changed, this,
            [this](const QString& text) { emit progress(QStringLiteral("bootloader: ") + text); });
    connect(boot_, &BootloaderUpgrade::finished, this, [this](bool success) {
        upgraded(success, first_error_line_.isEmpty() ? QStringLiteral("the bootloader upgrade failed") : first_error_line_);
    });
    // The bootloader listens where the board was reached.
    session_.set_entered_endpoint(board_.host, board_.port);
    if (!boot_->start(file_, image_, crc_))
        finish(JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("the bootloader upgrade could not start"), data_));
}

void UpgradeJob::upgraded(bool success, const QString& error)
{
    if (!upgrading_ || done_)
        return;
    upgrading_ = false;
    stall_->stop();
    if (!success) {
        finish(JobOutcome::failed(comm_failure_ ? ExitCode::Unreachable : ExitCode::CheckFailed,
                                  QStringLiteral("upgrade failed: ") + error, data_));
        return;
    }
    emit progress(QStringLiteral("waiting for the board to restart…"));
    // The board restarts into the new firmware and drops the link; a link
    // still up when the wait is over is closed here.
    if (!session_.link_open()) {
        reconnect();
        return;
    }
    connect(restart_, &QTimer::timeout, this, &UpgradeJob::reconnect);
    connect(&session_, &DeviceSession::connection_changed, this, [this](bool connected) {
        if (!connected && restart_->isActive()) {
            restart_->stop();
            reconnect();
        }
    });
    restart_->start(RESTART_WAIT_MS);
}

void UpgradeJob::reconnect()
{
    if (done_)
        return;
    session_.disconnect_from_device();
    reconnect_clock_.start();
    try_connect();
}

void UpgradeJob::try_connect()
{
    if (done_)
        return;
    emit progress(QStringLiteral("reconnecting…"));
    connect_board(session_, board_, this, [this](bool connected, const QString& error) {
        if (done_)
            return;
        if (connected) {
            read_version_after();
            return;
        }
        if (reconnect_clock_.elapsed() / 1000.0 >= RECONNECT_WINDOW_S) {
            finish(JobOutcome::failed(ExitCode::Unreachable,
                                      QStringLiteral("the board did not come back after the upgrade: ") + error, data_));
            return;
        }
        session_.disconnect_from_device();
        QTimer::singleShot(250, this, &UpgradeJob::try_connect);
    });
}

void UpgradeJob::read_version_after()
{
    auto* info = new InfoJob(session_, timeout_s_, this);
    connect(info, &BoardJob::progress, this, &BoardJob::progress);
    connect(info, &BoardJob::finished, this, [this, info](const JobOutcome& o) {
        info->deleteLater();
        if (o.code == ExitCode::Unreachable && reconnect_clock_.elapsed() / 1000.0 < RECONNECT_WINDOW_S) {
            // Taken by what was still running as the board restarted (the
            // bootloader hands over to the application a moment after it
            // reports success): the board is not back yet.
            session_.disconnect_from_device();
            QTimer::singleShot(250, this, &UpgradeJob::try_connect);
            return;
        }
        if (o.code != ExitCode::Passed) {
            finish(JobOutcome::failed(o.code, QStringLiteral("after the upgrade: ") + o.error, data_));
            return;
        }
        data_.insert(QStringLiteral("firmware_after"), o.data.value(QStringLiteral("firmware")));
        finish({ExitCode::Passed, data_, QString()});
    });
    info->start();
}
