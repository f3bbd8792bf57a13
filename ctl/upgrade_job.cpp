/*
 * Replaces a board's firmware in a chain of asynchronous steps: read the image, ask for the
 * current version, upload, wait for the restart, connect again and compare versions. Each step
 * starts the next from a callback, so a reply or timer can arrive after the job has moved on. The
 * flags `upgrading_` and `done_` decide whether such a late event still counts. `data_` fills up
 * along the way and goes out with the outcome, whether the job passes or fails. Both upload paths
 * meet in `upgraded`, and `finish` is the one place that reports the end.
 */
#include "ctl/upgrade_job.h"

#include "ctl/board_link.h"
#include "ctl/info_job.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/exchange.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"
#include "upgrade/firmware_codec.h"
#include "upgrade/firmware_file.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>

// `*image` is written only on success and `*error` only on failure, so the caller's old image
// survives a false return.
bool read_upgrade_image(const QString& path, bool via_bootloader, QByteArray* image, QString* error)
{
    const qint64 max = via_bootloader ? BOOT_FIRMWARE_MAX_SIZE : APP_FIRMWARE_MAX_SIZE;
    const FirmwareFile f = read_firmware_file(path, max);
    switch (f.status) {
    case FirmwareFile::Status::NotFound: *error = QStringLiteral("%1: no such file").arg(path); return false;
    case FirmwareFile::Status::TooLarge:
        *error = QStringLiteral("%1 is %2 bytes, over the %3 bytes the %4 path takes")
                     .arg(path)
                     .arg(f.size)
                     .arg(max)
                     .arg(via_bootloader ? QStringLiteral("bootloader") : QStringLiteral("application"));
        return false;
    case FirmwareFile::Status::ReadFailed: *error = QStringLiteral("%1: %2").arg(path, f.error); return false;
    case FirmwareFile::Status::Ok: break;
    }
    // Emptiness is tested apart from the statuses: a read that ended Ok can still have produced no
    // bytes, and a zero-byte upload must not start.
    if (f.data.isEmpty()) {
        *error = QStringLiteral("%1 is empty").arg(path);
        return false;
    }
    *image = f.data;
    return true;
}

// The session is held by reference and has to outlive the job. Both timers are children of the job
// and go with it.
UpgradeJob::UpgradeJob(DeviceSession& session, const BoardAddress& board, QString file, const UpgradeOptions& options,
                       QObject* parent)
    : BoardJob(parent),
      session_(session),
      board_(board),
      file_(std::move(file)),
      options_(options),
      via_bootloader_(options.via_bootloader),
      timeout_s_(options.reply_timeout_s),
      stall_(new QTimer(this)),
      restart_(new QTimer(this))
{
    // Single shot, because each `start` on a running timer begins the wait anew: a timeout then
    // means silence since the last arming.
    stall_->setSingleShot(true);
    restart_->setSingleShot(true);
}

// The first outcome wins and later calls return at once. `done_` is set before the signal goes
// out, so a slot that calls back into the job, for example through `interrupt`, cannot produce a
// second outcome. Stopping the timers keeps a pending timeout from acting on an ended job.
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
    // These two go in before the first step that can fail, so that even a FileError outcome names
    // the path and the file.
    data_.insert(QStringLiteral("via"), via_bootloader_ ? QStringLiteral("bootloader") : QStringLiteral("app"));
    data_.insert(QStringLiteral("file"), file_);
    QString error;
    if (!read_upgrade_image(file_, via_bootloader_, &image_, &error)) {
        finish(JobOutcome::failed(ExitCode::FileError, error, data_));
        return;
    }
    // The checksum covers the image as read from disk. It is reported in the data and handed to
    // the bootloader path; `AppUpgrade` is given just the image.
    crc_ = ota_calc_crc32(image_);
    data_.insert(QStringLiteral("size"), image_.size());
    // Padded to eight digits, so a checksum of 0xBEEF is reported as "0000BEEF".
    data_.insert(QStringLiteral("crc32"), QStringLiteral("%1").arg(crc_, 8, 16, QLatin1Char('0')).toUpper());
    read_version_before();
}

void UpgradeJob::read_version_before()
{
    // What the board runs now is worth knowing, never a gate: the board that
    // most needs a new image may be the one that cannot say.
    auto go_on = [this](const JobOutcome& o) {
        const QJsonValue before = o.data.value(QStringLiteral("firmware"));
        // A key missing from the reply reads as an undefined value, and inserting that into a
        // QJsonObject removes the entry. The explicit null keeps `firmware_before` present.
        data_.insert(QStringLiteral("firmware_before"), before.isString() ? before : QJsonValue());
        if (o.code != ExitCode::Passed)
            data_.insert(QStringLiteral("before_error"), o.error);
        if (via_bootloader_ && o.code == ExitCode::Unreachable && session_.is_connected()) {
            // Connected but no answer: a board in its bootloader answers no
            // command. The link goes, so the upload needs no reboot command.
            session_.disconnect_from_device();
        }
        // Tested after the possible disconnect above. The bootloader path ignores
        // `cancel_running`, and without a link there is nobody to send the cancel to.
        if (options_.cancel_running && !via_bootloader_ && session_.is_connected())
            cancel_running();
        else
            run_upgrade();
    };
    // Without a link the same continuation gets a made-up Unreachable outcome, so the null version
    // and `before_error` are recorded just as after a failed query.
    if (!session_.is_connected()) {
        go_on(JobOutcome::failed(ExitCode::Unreachable, QStringLiteral("not connected")));
        return;
    }
    auto* info = new InfoJob(session_, timeout_s_, this);
    connect(info, &BoardJob::progress, this, &BoardJob::progress);
    // The query object is still emitting when this runs, hence `deleteLater` and not `delete`. The
    // job may have been interrupted while the query was out, in which case no upload may start.
    // `go_on` is captured by copy because the enclosing function has returned by then.
    connect(info, &BoardJob::finished, this, [this, info, go_on](const JobOutcome& o) {
        info->deleteLater();
        if (!done_)
            go_on(o);
    });
    info->start();
}

// The upgrade goes ahead whatever comes back: a refusal or no reply just leaves
// `cancelled_running` false in the data.
void UpgradeJob::cancel_running()
{
    emit progress(QStringLiteral("cancelling an upgrade left open on the board…"));
    exchange(session_, TcpCommand::OTA_CANCEL, QByteArray(), timeout_s_, this,
             [this](const std::optional<Reply>& reply, const QString&) {
                 if (done_)
                     return;
                 data_.insert(QStringLiteral("cancelled_running"), reply.has_value() && !reply->refused());
                 run_upgrade();
             });
}

QString UpgradeJob::upload_progress(const QString& label, int percent) const
{
    QString text = QStringLiteral("%1: %2%").arg(label).arg(percent);
    const double seconds = upload_clock_.elapsed() / 1000.0;
    // At 0 percent the time left would divide by zero, at 100 nothing is left, and in the first
    // 0.2 s the elapsed time is too short for a usable rate.
    if (percent <= 0 || percent >= 100 || seconds < 0.2)
        return text;
    // For a 102400-byte image at 40 percent after 10 s, 40960 bytes are sent: 4.0 KiB/s, and 10 *
    // 60 / 40 = 15 s left.
    const double sent = image_.size() * percent / 100.0;
    return text + QStringLiteral(", %1 KiB/s, %2 s left")
                      .arg(sent / 1024.0 / seconds, 0, 'f', 1)
                      .arg(std::ceil(seconds * (100 - percent) / percent), 0, 'f', 0);
}

void UpgradeJob::run_upgrade()
{
    // Set before the flows are started, because `upgraded` drops results while this is false.
    upgrading_ = true;
    upload_clock_.start();
    emit progress(QStringLiteral("upgrading: 0%"));
    // Watches the flow's error lines for two things: the first one is kept as the reason for a
    // bootloader failure, and certain openings mark the failure as communication, which turns
    // CheckFailed into Unreachable. The match is on the start of the text, so rewording those log
    // messages changes the exit code.
    auto on_log = [this](const LogLine& line) {
        if (line.level != Level::Error)
            return;
        const QString& text = line.text;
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
        // The board checks the whole image before it answers VERIFY: that
        // reply gets the longer limit.
        auto arm_stall = [this] {
            const bool verifying = app_->state() == AppUpgrade::State::Verifying;
            // With the default options this is 2000 ms per reply and 10000 ms while verifying. The
            // larger value is taken so that a reply limit of 15 s is not cut to 10 s during
            // VERIFY.
            stall_->start(
                int(std::lround(1000.0 * (verifying ? std::max(options_.verify_timeout_s, timeout_s_) : timeout_s_))));
        };
        connect(app_, &AppUpgrade::progress_changed, this, [this, arm_stall](int value) {
            emit progress(upload_progress(QStringLiteral("upgrading"), value));
            // Each step of progress restarts the wait, so the limit applies to silence and not to
            // the length of the upload. After the result is settled the timer must stay stopped.
            if (upgrading_)
                arm_stall();
        });
        connect(app_, &AppUpgrade::refused, this, [this](const QString& text) {
            // With the link still up, the refusal is an answer and counts as CheckFailed; without
            // one the board could not be reached.
            finish(JobOutcome::failed(session_.is_connected() ? ExitCode::CheckFailed : ExitCode::Unreachable,
                                      QStringLiteral("upgrade refused: ") + text, data_));
        });
        connect(app_, &AppUpgrade::state_changed, this, [this, arm_stall](AppUpgrade::State s) {
            if (s == AppUpgrade::State::Verifying && upgrading_) {
                emit progress(QStringLiteral("verifying…"));
                arm_stall();
            } else if (s == AppUpgrade::State::Succeeded)
                upgraded(true, QString());
            else if (s == AppUpgrade::State::Failed)
                upgraded(false, app_->failure());
        });
        // The upgrade waits for each reply without a limit; the job does not.
        connect(stall_, &QTimer::timeout, this, [this] {
            if (!upgrading_)
                return;
            // The flag has to be set before `upgraded`, which reads it to choose the exit code.
            // The cancel comes last: any state change it causes then finds `upgrading_` false and
            // cannot replace the reason given here.
            comm_failure_ = true;
            upgraded(false, QStringLiteral("no reply within %1 s").arg(stall_->interval() / 1000.0));
            app_->ota_cancel_upgrade();
        });
        connect(&session_, &DeviceSession::link_state_changed, this, [this](LinkState state) {
            // Losing the link is a failure only while uploading. The drop that follows a
            // successful upgrade finds `upgrading_` false and is handled by the wait in
            // `upgraded`.
            if (link_down(state) && upgrading_) {
                comm_failure_ = true;
                upgraded(false, QStringLiteral("the connection was closed during the upgrade"));
                app_->ota_cancel_upgrade();
            }
        });
        // Armed before the start so that a board silent from the very first command is noticed
        // too.
        arm_stall();
        app_->ota_start_upgrade();
        return;
    }
    boot_ = new BootloaderUpgrade(session_, this);
    connect(boot_, &BootloaderUpgrade::log, this, on_log);
    connect(boot_, &BootloaderUpgrade::progress_changed, this, [this](int value) {
        emit progress(upload_progress(QStringLiteral("upgrading through the bootloader"), value));
    });
    connect(boot_, &BootloaderUpgrade::status_changed, this,
            [this](const QString& text) { emit progress(QStringLiteral("bootloader: ") + text); });
    connect(boot_, &BootloaderUpgrade::finished, this, [this](bool success) {
        if (boot_->bootloader_lost())
            comm_failure_ = true;  // it went silent or hung up: not a refusal
        // `finished` carries just a bool, so the reason comes from the first error line logged.
        upgraded(success,
                 first_error_line_.isEmpty() ? QStringLiteral("the bootloader upgrade failed") : first_error_line_);
    });
    // The bootloader listens where the board was reached.
    session_.set_entered_endpoint(board_.host, board_.port);
    // If the flow has already reported its failure from inside `start`, the job is done and this
    // second outcome is dropped.
    if (!boot_->start(file_, image_, crc_))
        finish(
            JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("the bootloader upgrade could not start"), data_));
}

// Common end of both upload paths. The first call clears `upgrading_`, so a timeout, a lost link
// and a failed state arriving together count once. Failure ends the job; success still has to be
// proven by the version read back.
void UpgradeJob::upgraded(bool success, const QString& error)
{
    if (!upgrading_ || done_)
        return;
    upgrading_ = false;
    stall_->stop();
    if (!success) {
        QString why = QStringLiteral("upgrade failed: ") + error;
        if (error.contains(QLatin1String("ALREADY_RUNNING")))
            why += QStringLiteral(" (the board still holds an upgrade that was not finished or cancelled: run "
                                  "the upgrade again with --cancel-running, which sends OTA_CANCEL first, or "
                                  "power-cycle the board)");
        finish(JobOutcome::failed(comm_failure_ ? ExitCode::Unreachable : ExitCode::CheckFailed, why, data_));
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
    connect(&session_, &DeviceSession::link_state_changed, this, [this](LinkState state) {
        // The drop and the timeout race, and whichever comes first reconnects. Stopping the timer
        // rules out a second reconnect, and the disconnect made by `reconnect` itself finds the
        // timer inactive and is ignored.
        if (link_down(state) && restart_->isActive()) {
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
    // Started once, here: the 15 s window covers the attempts together, including those made after
    // a failed version query.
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
        // Checked after a failed attempt, so the window limits when a new attempt may begin and
        // not the total time: a failure at 14.9 s still leads to another try.
        if (reconnect_clock_.elapsed() / 1000.0 >= RECONNECT_WINDOW_S) {
            finish(JobOutcome::failed(ExitCode::Unreachable,
                                      QStringLiteral("the board did not come back after the upgrade: ") + error,
                                      data_));
            return;
        }
        session_.disconnect_from_device();
        // The pause goes through the event loop, so an interrupt can come in between; the check at
        // the top of `try_connect` then ends the retries.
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
            // Goes back to `try_connect` and not to `reconnect`, which would restart the clock and
            // could repeat without end. A query that fails at 16 s falls through to the error
            // below.
            QTimer::singleShot(250, this, &UpgradeJob::try_connect);
            return;
        }
        if (o.code != ExitCode::Passed) {
            finish(JobOutcome::failed(o.code, QStringLiteral("after the upgrade: ") + o.error, data_));
            return;
        }
        check_version_after(o.data.value(QStringLiteral("firmware")));
    });
    info->start();
}

void UpgradeJob::check_version_after(const QJsonValue& after)
{
    // Stored before the checks so that a mismatch also reports the version found.
    data_.insert(QStringLiteral("firmware_after"), after);
    const QString now = after.toString();
    const QString before = data_.value(QStringLiteral("firmware_before")).toString();
    if (!options_.expect_version.isEmpty() && now.compare(options_.expect_version, Qt::CaseInsensitive) != 0) {
        finish(JobOutcome::failed(
            ExitCode::CheckFailed,
            QStringLiteral("firmware version %1 after the upgrade, expected %2").arg(now, options_.expect_version),
            data_));
        return;
    }
    // A bootloader that accepts everything and flashes nothing looks like
    // success in every reply; only the version tells.
    if (!options_.allow_same_version && !before.isEmpty() && now.compare(before, Qt::CaseInsensitive) == 0) {
        finish(JobOutcome::failed(ExitCode::CheckFailed, QStringLiteral("firmware version unchanged: %1").arg(now),
                                  data_));
        return;
    }
    finish({ExitCode::Passed, data_, QString()});
}

void UpgradeJob::interrupt()
{
    // The cancel below leaves the job open until its reply or timeout, so `done_` alone would let
    // a second interrupt send it again.
    if (done_ || interrupting_)
        return;
    interrupting_ = true;
    if (upgrading_ && app_) {
        // Cleared before `ota_finish`, so that a Failed state it brings about is not reported as a
        // failed upgrade instead of an interruption.
        upgrading_ = false;
        stall_->stop();
        app_->ota_finish(false, QStringLiteral("Interrupted"));
        emit progress(QStringLiteral("cancelling the upgrade on the board…"));
        exchange(session_, TcpCommand::OTA_CANCEL, QByteArray(), timeout_s_, this,
                 [this](const std::optional<Reply>& reply, const QString& error) {
                     finish(JobOutcome::interrupted(
                         reply ? QStringLiteral("the upgrade was cancelled on the board (OTA_CANCEL); it keeps its "
                                                "old firmware")
                               : QStringLiteral("OTA_CANCEL got no answer (%1): the board may still hold the "
                                                "upgrade; the next upgrade needs --cancel-running")
                                     .arg(error),
                         data_));
                 });
        return;
    }
    if (upgrading_ && boot_) {
        // Cleared first, so that a `finished` signal sent while the upload is torn down is
        // ignored.
        upgrading_ = false;
        // Aborts the upload and waits for its thread.
        delete boot_;
        boot_ = nullptr;
        finish(JobOutcome::interrupted(
            QStringLiteral("nothing: a bootloader upload cannot be undone; the board stays in its bootloader "
                           "until an upload completes: finish it with `lidarctl upgrade %1 %2 --via bootloader`")
                .arg(board_.text(), file_),
            data_));
        return;
    }
    // Before the upload, or after it (waiting for the board to come back).
    finish(JobOutcome::interrupted(QStringLiteral("nothing to undo: no upload was under way"), data_));
}
