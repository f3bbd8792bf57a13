#pragma once
// The one-click upgrade through the bootloader, after the user confirmed it:
// the reboot command over the command link, the link closed, the wait for the
// bootloader, then the upload (BootloaderUpload) on a worker thread.
//
// Nothing here blocks the UI thread: the pauses are single-shot timers and the
// upload's connect, writes and reads happen on the worker, whose reports come
// back queued. No widgets: the tab shows what the signals say.

#include "core/log_line.h"
#include "core/ui_work_queue.h"
#include "upgrade/firmware_codec.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class BootloaderUpload;
class DeviceSession;

class BootloaderUpgrade : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,
        Rebooting,
        Uploading,
        Succeeded,
        Failed
    };
    Q_ENUM(State)

    explicit BootloaderUpgrade(DeviceSession& session, QObject* parent = nullptr);
    State state() const { return state_; }
    // A running upload is aborted and its thread joined.
    ~BootloaderUpgrade() override;

    // Runs the upgrade of an image already read and confirmed. False (and
    // nothing happens) while one is running.
    bool start(const QString& firmware_path, const QByteArray& firmware, uint32_t firmware_crc);
    // Rebooting the board or uploading to its bootloader.
    bool is_running() const { return state_ == State::Rebooting || state_ == State::Uploading; }
    // The last upload failed because the bootloader stopped answering or
    // hung up, not because it refused: the board could not be reached.
    bool bootloader_lost() const { return bootloader_lost_; }

signals:
    // One line for the upgrade log, with its level.
    void log(const LogLine& line);
    void state_changed(BootloaderUpgrade::State state);
    // New status text, as the upload reports its steps.
    void status_changed(const QString& text);
    void progress_changed(int value);
    void finished(bool success);

private:
    // What the upload reports from its thread.
    struct Report {
        enum Kind {
            Log,
            Progress,
            Status,
            Done
        } kind = Log;
        QString text;               // Log, Status
        Level level = Level::Info;  // Log
        int value = 0;              // Progress; Done: 1 verified, 0 failed
    };

    void wait_for_bootloader();
    void connect_to_bootloader();
    void report(const Report& r);
    void take_report(const Report& r);
    void upload_done(bool success);

    void set_state(State state, const QString& status);

    DeviceSession& session_;
    State state_ = State::Idle;
    bool bootloader_lost_ = false;
    QString device_ip_;
    int device_port_ = 0;
    QByteArray firmware_;
    uint32_t firmware_crc_ = 0;
    std::unique_ptr<BootloaderUpload> upload_;
    std::thread worker_;
    UiWorkQueue<Report> reports_;
};
