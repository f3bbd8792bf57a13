#pragma once
// The jobs of the window that change the board while they run (the motor
// auto test, the application upgrade, the bootloader upgrade), seen from the
// window's close: which one is running, the question to ask, and how to stop
// it leaving the board as the job found it.

#include "lidar/lidar_codec.h"

#include <QObject>
#include <QString>
#include <optional>

class AppUpgrade;
class BootloaderUpgrade;
class DeviceSession;
class MotorTest;

class RunningJobs : public QObject {
    Q_OBJECT
public:
    RunningJobs(DeviceSession& session, MotorTest& motor_test, AppUpgrade& app, BootloaderUpgrade& boot,
                QObject* parent = nullptr);

    // "motor test", "application upgrade", "bootloader upgrade", or empty.
    QString running() const;
    // "A {job} is running. Stop it and quit?", and for the bootloader how the
    // board comes back from it; empty when nothing runs.
    QString close_question() const;
    // Stops what runs: the motor goes back to the speed the test found (0
    // when it was stopped or unknown), an application upgrade is cancelled
    // on the board (OTA_CANCEL). A bootloader upload cannot be undone; it is
    // left to end with the window.
    void stop();

private:
    DeviceSession& session_;
    MotorTest& motor_test_;
    AppUpgrade& app_;
    BootloaderUpgrade& boot_;
    std::optional<MotorStatus> found_;  // step 1 of the running motor test
    bool speed_asked_ = false;          // the test went past step 1
};
