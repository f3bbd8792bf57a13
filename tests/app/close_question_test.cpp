// Closing the window while a job changes the board: the window asks first
// (default No); No keeps it open and the job running, Yes stops the job the
// way that leaves the board as the job found it. With nothing running it
// closes without a question.

#include "app/lidar_test_tool.h"
#include "core/timings.h"
#include "lidar/lidar_codec.h"
#include "lidar/lidar_control_tab.h"
#include "lidar/motor_test_flow.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/timings_guard.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"
#include "upgrade/firmware_codec.h"
#include "upgrade/firmware_tab.h"

#include <QtTest>
#include <memory>

class CloseQuestionTest : public QObject {
    Q_OBJECT

private slots:
    void close_while_a_job_runs_data();
    void close_while_a_job_runs();
};

void CloseQuestionTest::close_while_a_job_runs_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("undo_cmd");  // what Yes sends; -1: nothing
    QTest::newRow("nothing running") << "" << -1;
    QTest::newRow("motor test") << "motor test" << int(TcpCommand::LIDAR_SET_MOTOR_PWM);
    QTest::newRow("application upgrade") << "application upgrade" << int(TcpCommand::OTA_CANCEL);
    QTest::newRow("bootloader upgrade") << "bootloader upgrade" << -1;
}

void CloseQuestionTest::close_while_a_job_runs()
{
    QFETCH(QString, job);
    QFETCH(int, undo_cmd);
    TimingsGuard guard;
    timings().bootloader_start_wait_steps = 600;  // the upgrade stays in its wait while the window asks
    sim::SimOptions o;
    o.record_frames = 256;
    o.faults.reply_delay_ms = job == QLatin1String("application upgrade") ? 200 : 0;  // the upload lasts a while
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());

    auto w = std::make_unique<LidarTestTool>();
    auto fake = std::make_unique<FakeDialogs>();
    FakeDialogs* dialogs = fake.get();
    w->session().set_dialogs(std::move(fake));
    w->show();
    w->session().connect_to(QStringLiteral("127.0.0.1"), dev.command_port());
    QTRY_VERIFY(w->session().is_connected());
    auto* lidar = w->findChild<LidarControlTab*>();
    auto* firmware = w->findChild<FirmwareTab*>();
    QVERIFY(lidar && firmware);

    if (job == QLatin1String("motor test")) {
        QVERIFY(lidar->motor_test().start());
        QTRY_VERIFY(dev.received_count(TcpCommand::LIDAR_SET_MOTOR_PWM) >= 1);
    } else if (job == QLatin1String("application upgrade")) {
        firmware->app_upgrade().set_firmware(QByteArray(20000, '\x33'));
        QVERIFY(firmware->app_upgrade().ota_start_upgrade());
        QTRY_VERIFY(dev.received_count(TcpCommand::OTA_DATA) >= 1);
    } else if (job == QLatin1String("bootloader upgrade")) {
        const QByteArray image(3000, '\x44');
        QVERIFY(firmware->bootloader_upgrade().start(QStringLiteral("fw.bin"), image, ota_calc_crc32(image)));
        QTRY_VERIFY(dev.received_count(TcpCommand::OTA_REBOOT_TO_BOOTLOADER) >= 1);
    }
    const size_t undo_before = undo_cmd >= 0 ? dev.received_count(undo_cmd) : 0;

    if (job.isEmpty()) {
        QVERIFY(w->close());
        QVERIFY(dialogs->calls.isEmpty());
        return;
    }
    // No: the window stays, the job goes on.
    QVERIFY(!w->close());
    QCOMPARE(dialogs->calls.size(), 1);
    QCOMPARE(dialogs->calls[0].kind, QStringLiteral("question"));
    QVERIFY2(dialogs->calls[0].text.startsWith(QStringLiteral("A %1 is running. Stop it and quit?").arg(job)),
             qPrintable(dialogs->calls[0].text));
    QCOMPARE(dialogs->calls[0].text.contains(QStringLiteral("stays in its bootloader")),
             job == QLatin1String("bootloader upgrade"));
    QVERIFY(w->isVisible());
    // Yes: stopped and undone, and the window closes.
    dialogs->answers = {true};
    QVERIFY(w->close());
    if (undo_cmd >= 0) {
        QTRY_COMPARE(dev.received_count(undo_cmd), undo_before + 1);
        if (undo_cmd == TcpCommand::LIDAR_SET_MOTOR_PWM) {
            QByteArray last;
            for (const sim::SimReceived& r : dev.received())
                if (r.cmd == undo_cmd && r.channel == sim::SimChannel::Command)
                    last = r.payload;
            QVERIFY(last != motor_speed_payload_raw(MOTOR_TEST_SPEED_TENTHS));  // the speed it found
        }
    }
    w.reset();
    dev.stop();
}

QTEST_MAIN(CloseQuestionTest)
#include "close_question_test.moc"
