#include "upgrade/bootloader_upgrade.h"

#include "app/device_session.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "upgrade/bootloader_upload.h"

#include <QTimer>

namespace {
const QString RULE(40, QLatin1Char('='));
}

BootloaderUpgrade::BootloaderUpgrade(DeviceSession& session, QObject* parent) : QObject(parent), session_(session)
{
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
    if (running_)
        return false;
    running_ = true;
    firmware_ = firmware;
    firmware_crc_ = firmware_crc;
    emit running_changed(true);
    emit status_changed(QStringLiteral("Starting..."), QString());
    emit progress_changed(0);

    // The bootloader listens where the command link was pointed.
    device_ip_ = session_.link_host();
    device_port_ = session_.link_port();

    emit log(RULE, QStringLiteral("info"));
    emit log(QStringLiteral("Starting Full Bootloader OTA Upgrade"), QStringLiteral("info"));
    emit log(QStringLiteral("Device: %1:%2").arg(device_ip_, QString::number(device_port_)), QStringLiteral("info"));
    emit log(QStringLiteral("Firmware: %1").arg(firmware_path), QStringLiteral("info"));
    emit log(QStringLiteral("Size: %1 bytes, CRC: 0x%2")
                 .arg(firmware.size())
                 .arg(QStringLiteral("%1").arg(firmware_crc, 8, 16, QLatin1Char('0')).toUpper()),
             QStringLiteral("info"));
    emit log(RULE, QStringLiteral("info"));

    const Timings& t = timings();
    if (session_.is_connected()) {
        emit log(QStringLiteral("Step 1: Triggering reboot to bootloader..."), QStringLiteral("info"));
        session_.send(TcpCommand::OTA_REBOOT_TO_BOOTLOADER);  // the flow goes on either way
        emit log(QStringLiteral("Reboot command sent, waiting for bootloader..."), QStringLiteral("info"));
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
    emit log(QStringLiteral("Waiting 3 seconds for bootloader to start..."), QStringLiteral("info"));
    emit status_changed(QStringLiteral("Waiting for bootloader..."), QString());
    // A precise timer: a coarse one may fire up to 5 % late on a wait this long.
    QTimer::singleShot(t.bootloader_start_wait_steps * t.bootloader_step_ms, Qt::PreciseTimer, this,
                       &BootloaderUpgrade::connect_to_bootloader);
}

void BootloaderUpgrade::connect_to_bootloader()
{
    emit log(QStringLiteral("Step 2: Connecting to bootloader..."), QStringLiteral("info"));
    emit status_changed(QStringLiteral("Connecting to bootloader..."), QString());

    // The worker's reports are posted to this object: they arrive in order,
    // and those still queued when it is destroyed are dropped with it.
    auto post = [this](std::function<void()> fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    };
    BootloaderUpload::Events events;
    events.log = [this, post](const QString& message, const QString& level) {
        post([this, message, level] { emit log(message, level); });
    };
    events.progress = [this, post](int value) { post([this, value] { emit progress_changed(value); }); };
    events.status = [this, post](const QString& text) {
        post([this, text] { emit status_changed(text, QString()); });
    };
    upload_ = std::make_unique<BootloaderUpload>(std::move(events));
    if (worker_.joinable())
        worker_.join();
    BootloaderUpload* upload = upload_.get();
    worker_ = std::thread([this, upload, post, ip = device_ip_, port = device_port_, data = firmware_,
                           crc = firmware_crc_] {
        const bool ok = upload->bootloader_upload_firmware(ip, port, data, crc);
        post([this, ok] { upload_done(ok); });
    });
}

void BootloaderUpgrade::upload_done(bool success)
{
    if (worker_.joinable())
        worker_.join();
    upload_.reset();
    firmware_.clear();
    running_ = false;
    emit running_changed(false);
    if (success) {
        emit status_changed(QStringLiteral("Complete!"), QStringLiteral("font-weight: bold; color: #00AA00;"));
        emit progress_changed(100);
        emit log(RULE, QStringLiteral("info"));
        emit log(QStringLiteral("OTA upgrade completed successfully!"), QStringLiteral("success"));
        session_.dialogs().information(session_.dialog_parent(), QStringLiteral("OTA Complete"),
                                       QStringLiteral("Firmware upgrade completed!\nDevice is rebooting with new firmware."));
    } else {
        emit status_changed(QStringLiteral("Failed"), QStringLiteral("font-weight: bold; color: #CC0000;"));
        emit log(RULE, QStringLiteral("info"));
        emit log(QStringLiteral("OTA upgrade failed!"), QStringLiteral("error"));
    }
    emit finished(success);
}
