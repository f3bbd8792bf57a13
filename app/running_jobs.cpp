/*
 * Follows the motor test's signals to remember what its first step found, and asks the jobs
 * themselves whether they run. stop() relies on that memory, so this object has to exist before a
 * test starts. It holds plain references, so the session and the jobs must outlive its use.
 */
#include "app/running_jobs.h"

#include "lidar/motor_test_flow.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"

RunningJobs::RunningJobs(DeviceSession& session, MotorTest& motor_test, AppUpgrade& app, BootloaderUpgrade& boot,
                         QObject* parent)
    : QObject(parent),
      session_(session),
      motor_test_(motor_test),
      app_(app),
      boot_(boot)
{
    connect(&motor_test_, &MotorTest::step_started, this, [this](int step) {
        // Step 1 opens a new test, so what an earlier one found must not be restored after this
        // one.
        if (step == 1) {
            found_.reset();
            speed_asked_ = false;
        }
    });
    connect(&motor_test_, &MotorTest::step_finished, this,
            [this](int step, bool, const std::optional<MotorStatus>& status) {
                if (step == 1) {
                    // May be empty when the step brought no status; stop() then falls back to 0.
                    found_ = status;
                    speed_asked_ = true;  // step 2, the test speed, follows at once
                }
            });
}

QString RunningJobs::running() const
{
    // The order decides which job is named if more than one reports running.
    if (boot_.is_running())
        return QStringLiteral("bootloader upgrade");
    if (app_.ota_in_progress())
        return QStringLiteral("application upgrade");
    if (motor_test_.is_running())
        return QStringLiteral("motor test");
    return QString();
}

QString RunningJobs::close_question() const
{
    const QString job = running();
    if (job.isEmpty())
        return QString();
    QString text = QStringLiteral("A %1 is running. Stop it and quit?").arg(job);
    if (boot_.is_running())
        text += QStringLiteral("\n\nA bootloader upload cannot be undone: the board stays in its bootloader. "
                               "To recover it, start the tool again, enter the board's address (do not "
                               "connect) and run Full OTA Upgrade, or run "
                               "`lidarctl upgrade HOST:PORT FILE --via bootloader`.");
    return text;
}

void RunningJobs::stop()
{
    if (app_.ota_in_progress())
        app_.ota_cancel_upgrade();  // sends OTA_CANCEL
    // Until step 1 has finished no test speed was asked for, so the motor is left alone.
    if (motor_test_.is_running() && speed_asked_) {
        // A found state of 1 with target 3000 sends 3000 back; another state, or no status, sends
        // 0.
        const uint16_t tenths = found_ && found_->state == 1 ? found_->target : 0;
        session_.send(TcpCommand::LIDAR_SET_MOTOR_PWM, motor_speed_payload_raw(tenths));
    }
}
