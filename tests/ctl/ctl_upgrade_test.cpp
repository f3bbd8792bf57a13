// lidarctl upgrade, run as a program against a simulated board on loopback:
// both paths end with the new version read back from the restarted board.

#include "ctl_runner.h"
#include "sim/sim_device.h"
#include "upgrade/firmware_codec.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString version_text(const std::array<uint8_t, 4>& v)
{
    return QStringLiteral("v%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

}  // namespace

class CtlUpgradeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgrade_data();
    void upgrade();
    void refused_image_data();
    void refused_image();

private:
    QString write_file(const QString& name, int size);
    QTemporaryDir dir_;
};

void CtlUpgradeTest::initTestCase()
{
    QVERIFY(dir_.isValid());
}

QString CtlUpgradeTest::write_file(const QString& name, int size)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 7 + 3) & 0xFF);
    f.write(image);
    return path;
}

void CtlUpgradeTest::upgrade_data()
{
    QTest::addColumn<QString>("via");
    QTest::addColumn<int>("refuse_packet");  // the application path refuses this DATA packet; -1: none
    QTest::addColumn<bool>("fail_verify");   // the bootloader's VERIFY fails
    QTest::addColumn<int>("code");

    QTest::newRow("app path") << QStringLiteral("app") << -1 << false << 0;
    QTest::newRow("bootloader path") << QStringLiteral("bootloader") << -1 << false << 0;
    QTest::newRow("app: board refuses a packet") << QStringLiteral("app") << 3 << false << 1;
    QTest::newRow("bootloader: verify fails") << QStringLiteral("bootloader") << -1 << true << 1;
}

void CtlUpgradeTest::upgrade()
{
    QFETCH(QString, via);
    QFETCH(int, refuse_packet);
    QFETCH(bool, fail_verify);
    QFETCH(int, code);

    sim::SimOptions o;
    o.reboot_delay_ms = 50;
    o.bootloader_delay_ms = 100;
    o.app_restart_delay_ms = 100;
    o.faults.ota_refuse_packet = refuse_packet;
    o.faults.boot_fail_verify = fail_verify;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString before = version_text(dev.firmware_version());
    const QString image = write_file(QStringLiteral("fw-%1.bin").arg(via), 3000);
    QVERIFY(!image.isEmpty());

    const CtlRun r = run_ctl({QStringLiteral("upgrade"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), image,
                              QStringLiteral("--via"), via, QStringLiteral("--json"), QStringLiteral("--timeout"),
                              QStringLiteral("1")},
                             60000);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    const QJsonObject res = r.json().value(0);
    QCOMPARE(res.value(QStringLiteral("ok")).toBool(), code == 0);
    QCOMPARE(res.value(QStringLiteral("firmware_before")).toString(), before);
    if (code == 0) {
        // The version read back is the one the board runs now, and it moved on.
        QVERIFY(dev.wait_for_mode(sim::SimMode::Application, 2000));
        const QString after = version_text(dev.firmware_version());
        QVERIFY(after != before);
        QCOMPARE(res.value(QStringLiteral("firmware_after")).toString(), after);
        QCOMPARE(dev.installed_image().size(), 3000);
    } else {
        QVERIFY(!res.contains(QStringLiteral("firmware_after")));
        QVERIFY(r.err.contains(QStringLiteral("upgrade failed")));
        QVERIFY(dev.installed_image().isEmpty());
    }
    dev.stop();
}

void CtlUpgradeTest::refused_image_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("via");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << dir_.filePath(QStringLiteral("none.bin")) << QStringLiteral("app")
                             << QStringLiteral("no such file");
    QTest::newRow("empty") << write_file(QStringLiteral("empty.bin"), 0) << QStringLiteral("app")
                           << QStringLiteral("is empty");
    QTest::newRow("over the app limit") << write_file(QStringLiteral("big.bin"), APP_FIRMWARE_MAX_SIZE + 1)
                                        << QStringLiteral("app") << QStringLiteral("over the 49152 bytes");
    QTest::newRow("over the bootloader limit") << write_file(QStringLiteral("bigger.bin"), BOOT_FIRMWARE_MAX_SIZE + 1)
                                               << QStringLiteral("bootloader") << QStringLiteral("over the 53248 bytes");
    QTest::newRow("a directory") << dir_.path() << QStringLiteral("app") << dir_.path();
}

// A bad image is refused before the board is touched: nothing reaches it.
void CtlUpgradeTest::refused_image()
{
    QFETCH(QString, file);
    QFETCH(QString, via);
    QFETCH(QString, reason);
    sim::SimDevice dev;
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const CtlRun r = run_ctl({QStringLiteral("upgrade"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()), file,
                              QStringLiteral("--via"), via});
    QCOMPARE(r.code, 4);
    QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    QCOMPARE(dev.connections_accepted(), uint64_t(0));
    dev.stop();
}

QTEST_GUILESS_MAIN(CtlUpgradeTest)
#include "ctl_upgrade_test.moc"
