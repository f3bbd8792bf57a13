// The Version Info tab against the simulated board, including replies that
// arrive in pieces, behind junk bytes and with a wrong CRC.

#include "core/timings.h"
#include "device/version_tab.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "sim/sim_device.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/widgets.h"
#include "support/window_probe.h"

#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

// Holds the same conversation twice, over a clean link and a rough one, and expects equal results.
// Each run starts its own simulated device, connects a session to it and sends four requests
// through the tab, waiting for each outcome before the next request. The refused request comes
// last, so the pane must still hold the view drawn before it.
Q_DECLARE_METATYPE(sim::SimFaults)

class VersionSimTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { timings().link_io_timeout_s = 0.2; }

    void replies_data()
    {
        QTest::addColumn<sim::SimFaults>("faults");
        QTest::newRow("clean") << sim::SimFaults{};
        sim::SimFaults rough;
        rough.chunk_size = 3;
        rough.chunk_pause_ms = 1;
        rough.garbage_bytes = 5;
        rough.bad_crc = true;
        QTest::newRow("pieces, junk, bad CRC") << rough;
    }
    void replies()
    {
        QFETCH(sim::SimFaults, faults);
        // Set after the fetch, so both rows refuse the hardware request while the other three are
        // answered.
        faults.nack_codes = {TcpCommand::VERSION_GET_HARDWARE};
        sim::SimOptions o;
        o.discovery_enabled = false;
        o.faults = faults;
        sim::SimDevice dev(o);
        QVERIFY(dev.start());

        DeviceSession session;
        LogCapture log_capture{session};
        // The session takes ownership below; the raw pointer is kept to read the recorded calls
        // while the session lives.
        auto* dialogs = new FakeDialogs;
        session.set_dialogs(std::unique_ptr<Dialogs>(dialogs));
        VersionTab w(session);
        auto* display = find_widget<QTextEdit>(&w, "version_display");
        session.connect_to("127.0.0.1", dev.command_port());
        QTRY_VERIFY(session.is_connected());

        const auto fw = dev.firmware_version();
        const QString fw_line =
            QStringLiteral("Firmware    : v%1.%2.%3.%4\n").arg(fw[0]).arg(fw[1]).arg(fw[2]).arg(fw[3]);
        w.get_all_versions();
        // Replies arrive later, so the test polls. Each awaited heading differs from the one
        // before, so old text cannot satisfy the wait.
        QTRY_VERIFY(display->toPlainText().startsWith("=== All Version Information ===\n\n" + fw_line));
        QVERIFY(!display->toPlainText().contains("No data"));

        w.get_firmware_version();
        QTRY_VERIFY(display->toPlainText().startsWith("=== Firmware Version ===\n\n"));

        w.get_product_info();
        QTRY_VERIFY(display->toPlainText().startsWith("=== Product Information ===\n\n"));
        // The session was given an address but no MAC, so the serial number is empty.
        QVERIFY(display->toPlainText().contains("\nSerial Number: \n"));

        w.get_hardware_version();
        // A NACK goes to the log and leaves the pane as it was.
        QTRY_VERIFY(log_capture.texts().last().startsWith("[X] [NACK] result=1, error=0x"));
        QVERIFY(display->toPlainText().startsWith("=== Product Information ==="));

        // Nothing was lost or reported on the way.
        for (const QString& line : log_capture.texts())
            QVERIFY2(!line.contains("Incomplete") && !line.contains("error:"), qPrintable(line));
        QVERIFY(dialogs->calls.isEmpty());
        session.disconnect_from_device();
        dev.stop();
    }
};

QTEST_MAIN(VersionSimTest)
#include "version_sim_test.moc"
