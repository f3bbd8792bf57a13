#include "upgrade/bootloader_upgrade.h"

#include "core/timings.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "upgrade/bootloader_upload.h"

#include <QTimer>

namespace {
const QString RULE(40, QLatin1Char('='));
}

// The UI thread shows the upload's reports in slices of this many ms.
constexpr int REPORT_SLICE_MS = 8;

BootloaderUpgrade::BootloaderUpgrade(DeviceSession& session, QObject* parent)
    : QObject(parent),
      session_(session),
      reports_(
          this, [this](Report& r) { take_report(r); }, [] { return REPORT_SLICE_MS; })
{
}

void BootloaderUpgrade::set_state(State state, const QString& status)
{
    state_ = state;
    emit status_changed(status);
    emit state_changed(state);
}

BootloaderUpgrade::~BootloaderUpgrade()
{
    if (upload_)
        upload_->abort();
    if (worker_.joinable())
        worker_.join();
}

bool BootloaderUpgrade::start(const QString& firmware_path, const QByteArray& firmware, uint32_t firmware_crc)
{
    // An empty image is never sent: the tab refuses it before this.
    if (is_running() || firmware.isEmpty())
        return false;
    bootloader_lost_ = false;
    firmware_ = firmware;
    firmware_crc_ = firmware_crc;
    set_state(State::Rebooting, QStringLiteral("Starting..."));
    emit progress_changed(0);

    // The bootloader listens at the address entered in the connection fields,
    // which need not be where the link last connected (or ever connected).
    device_ip_ = session_.entered_host();
    device_port_ = session_.entered_port();

    emit log(LogLine{Level::Info, RULE});
    emit log(LogLine{Level::Info, QStringLiteral("Starting Full Bootloader OTA Upgrade")});
    emit log(LogLine{Level::Info, QStringLiteral("Device: %1:%2").arg(device_ip_, QString::number(device_port_))});
    emit log(LogLine{Level::Info, QStringLiteral("Firmware: %1").arg(firmware_path)});
    emit log(LogLine{Level::Info, QStringLiteral("Size: %1 bytes, CRC: 0x%2")
                                      .arg(firmware.size())
                                      .arg(QStringLiteral("%1").arg(firmware_crc, 8, 16, QLatin1Char('0')).toUpper())});
    emit log(LogLine{Level::Info, RULE});

    const Timings& t = timings();
    if (session_.is_connected()) {
        emit log(LogLine{Level::Info, QStringLiteral("Step 1: Triggering reboot to bootloader...")});
        session_.send(TcpCommand::OTA_REBOOT_TO_BOOTLOADER);  // the flow goes on either way
        emit log(LogLine{Level::Info, QStringLiteral("Reboot command sent, waiting for bootloader...")});
        QTimer::singleShot(t.bootloader_reboot_pause_steps * t.bootloader_step_ms, Qt::PreciseTimer, this, [this] {
            session_.disconnect_from_device();
            wait_for_bootloader();
        });
    } else {
        // Taken to be in its bootloader already: no reboot command.
        wait_for_bootloader();
    }
    return true;
}

void BootloaderUpgrade::wait_for_bootloader()
{
    const Timings& t = timings();
    emit log(LogLine{Level::Info, QStringLiteral("Waiting 3 seconds for bootloader to start...")});
    emit status_changed(QStringLiteral("Waiting for bootloader..."));
    // A precise timer: a coarse one may fire up to 5 % late on a wait this long.
    QTimer::singleShot(t.bootloader_start_wait_steps * t.bootloader_step_ms, Qt::PreciseTimer, this,
                       &BootloaderUpgrade::connect_to_bootloader);
}

void BootloaderUpgrade::connect_to_bootloader()
{
    emit log(LogLine{Level::Info, QStringLiteral("Step 2: Connecting to bootloader...")});
    emit status_changed(QStringLiteral("Connecting to bootloader..."));

    BootloaderUpload::Events events;
    events.log = [this](const LogLine& line) { report({Report::Log, line.text, line.level, 0}); };
    events.progress = [this](int value) { report({Report::Progress, QString(), Level::Info, value}); };
    events.status = [this](const QString& text) { report({Report::Status, text, Level::Info, 0}); };
    upload_ = std::make_unique<BootloaderUpload>(std::move(events));
    if (worker_.joinable())
        worker_.join();
    BootloaderUpload* upload = upload_.get();
    worker_ = std::thread([this, upload, ip = device_ip_, port = device_port_, data = firmware_, crc = firmware_crc_] {
        const bool ok = upload->bootloader_upload_firmware(ip, port, data, crc);
        report({Report::Done, QString(), Level::Info, ok ? 1 : 0});
    });
}

// Worker thread. Reports wait in one queue, in order, for the UI thread. A
// bar value or a status that was not shown yet is replaced by a newer one (the
// upload runs far faster than the window can paint each packet); log lines
// are never merged.
void BootloaderUpgrade::report(const Report& r)
{
    reports_.push_merged(r, [](std::deque<Report>& waiting, Report& item) {
        if (item.kind != Report::Progress && item.kind != Report::Status)
            return false;
        for (auto it = waiting.rbegin(); it != waiting.rend() && it->kind != Report::Log; ++it) {
            if (it->kind == item.kind) {
                *it = item;
                return true;
            }
        }
        return false;
    });
}

void BootloaderUpgrade::take_report(const Report& r)
{
    switch (r.kind) {
    case Report::Log: emit log(LogLine{r.level, r.text}); break;
    case Report::Progress: emit progress_changed(r.value); break;
    case Report::Status:
        if (state_ == State::Rebooting)
            set_state(State::Uploading, r.text);
        else
            emit status_changed(r.text);
        break;
    case Report::Done: upload_done(r.value != 0); break;
    }
}

void BootloaderUpgrade::upload_done(bool success)
{
    if (worker_.joinable())
        worker_.join();
    if (upload_) {
        const BootloaderUpload::Miss miss = upload_->last_miss();
        bootloader_lost_ =
            !success && (miss == BootloaderUpload::Miss::Timeout || miss == BootloaderUpload::Miss::Closed ||
                         miss == BootloaderUpload::Miss::Failed);
    }
    upload_.reset();
    firmware_.clear();
    if (success) {
        emit progress_changed(100);
        emit log(LogLine{Level::Info, RULE});
        emit log(LogLine{Level::Success, QStringLiteral("OTA upgrade completed successfully!")});
        set_state(State::Succeeded, QStringLiteral("Complete!"));
    } else {
        set_state(State::Failed, QStringLiteral("Failed"));
        emit log(LogLine{Level::Info, RULE});
        emit log(LogLine{Level::Error, QStringLiteral("OTA upgrade failed!")});
    }
    emit finished(success);
}
