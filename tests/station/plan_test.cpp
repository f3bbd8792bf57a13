// Reading test plans: the fields of a good plan, the order of its checks, and
// an error naming the line and the key for every kind of bad plan.

#include "station/plan.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

void write_file(const QString& path, qint64 size)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(QByteArray(static_cast<int>(size), '\x5A')), size);
}

QList<StepKind> kinds(const Plan& p)
{
    QList<StepKind> k;
    for (const PlanStep& s : p.steps)
        k << s.kind();
    return k;
}

}  // namespace

class PlanTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Relative plan names ("f.toml") resolve their upgrade files here.
        QVERIFY(QDir::setCurrent(_dir.path()));
        write_file(_dir.filePath("fw.bin"), 1000);
        write_file(_dir.filePath("big.bin"), PLAN_APP_IMAGE_MAX + 1);
    }

    void full_plan_in_file_order()
    {
        const QByteArray text = "name = \"line 3\"\n"
                                "[stream]\n"
                                "seconds = 2.5\n"
                                "min_fps = 8\n"
                                "max_lost = 0\n"
                                "points_per_rev = 360\n"
                                "[upgrade]\n"
                                "file = \"fw.bin\"\n"
                                "via = \"bootloader\"\n"
                                "expect_version = \"1.2.0.8\"\n"
                                "[info]\n"
                                "firmware = \"v1.2.0.7\"\n"
                                "[limits]\n"
                                "reply_timeout_s = 1\n"
                                "board_time_limit_s = 60.5\n"
                                "[config]\n"
                                "ip = \"10.10.10.100\"\n"
                                "mac = \"00:60:6e:90:51:0a\"\n"
                                "tcp_port = 6000\n"
                                "remote_port = 7000\n"
                                "[motor_test]\n"
                                "tolerance_hz = 0.5\n";
        QString error;
        const auto plan = parse_plan(text, "f.toml", &error);
        QVERIFY2(plan, qPrintable(error));
        QCOMPARE(plan->name, QString("line 3"));
        QCOMPARE(plan->hash, QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
        QCOMPARE(plan->hash.size(), 64);
        QCOMPARE(kinds(*plan), (QList<StepKind>{StepKind::Stream, StepKind::Upgrade, StepKind::Info, StepKind::Config,
                                                StepKind::MotorTest}));
        QCOMPARE(plan->limits.reply_timeout_s, 1.0);
        QCOMPARE(plan->limits.connect_timeout_s, 10.0);  // default
        QCOMPARE(plan->limits.board_time_limit_s, 60.5);

        const PlanStep& stream = plan->steps[0];
        QCOMPARE(stream.line, 2);
        QCOMPARE(stream.stream()->seconds, 2.5);
        QCOMPARE(stream.stream()->min_fps, std::optional<double>(8.0));
        QCOMPARE(stream.stream()->max_lost, std::optional<int>(0));
        QCOMPARE(stream.stream()->points_per_rev, std::optional<int>(360));

        const UpgradeStep& up = *plan->steps[1].upgrade();
        QCOMPARE(up.file, QDir(_dir.path()).absoluteFilePath("fw.bin"));
        QCOMPARE(up.via, UpgradeVia::Bootloader);
        QCOMPARE(up.expect_version, QString("v1.2.0.8"));

        QCOMPARE(plan->steps[2].info()->firmware, std::optional<QString>("v1.2.0.7"));
        QCOMPARE(plan->steps[2].info()->hardware, std::nullopt);

        const ConfigCheck& cfg = *plan->steps[3].config();
        QCOMPARE(cfg.ip, std::optional<QString>("10.10.10.100"));
        QCOMPARE(cfg.mac, std::optional<QString>("00:60:6E:90:51:0A"));
        QCOMPARE(cfg.tcp_port, std::optional<int>(6000));
        QCOMPARE(cfg.remote_port, std::optional<int>(7000));
        QCOMPARE(cfg.mask, std::nullopt);
        QCOMPARE(plan->steps[4].motor()->tolerance_hz, 0.5);
    }

    // The shipped examples are valid plans (the upgrade one with its image beside it).
    void examples()
    {
        QString error;
        const auto factory = load_plan(LIDAR_SOURCE_DIR "/examples/factory.toml", &error);
        QVERIFY2(factory, qPrintable(error));
        QCOMPARE(factory->name, QString("factory"));
        QCOMPARE(kinds(*factory),
                 (QList<StepKind>{StepKind::Info, StepKind::Config, StepKind::MotorTest, StepKind::Stream}));
        QCOMPARE(factory->steps[2].motor()->tolerance_hz, 0.5);
        QCOMPARE(factory->steps[3].stream()->seconds, 3.0);

        QTemporaryDir d;
        QVERIFY(QFile::copy(LIDAR_SOURCE_DIR "/examples/upgrade.toml", d.filePath("upgrade.toml")));
        write_file(d.filePath("firmware-1.2.0.8.bin"), 4096);
        const auto upgrade = load_plan(d.filePath("upgrade.toml"), &error);
        QVERIFY2(upgrade, qPrintable(error));
        QCOMPARE(kinds(*upgrade),
                 (QList<StepKind>{StepKind::Info, StepKind::Upgrade, StepKind::MotorTest, StepKind::Stream}));
        QCOMPARE(upgrade->steps[1].upgrade()->file, d.filePath("firmware-1.2.0.8.bin"));

        QVERIFY(!load_plan(d.filePath("none.toml"), &error));
        QVERIFY2(error.startsWith(d.filePath("none.toml") + ": cannot read the plan: "), qPrintable(error));
    }

    void defaults()
    {
        QString error;
        const auto plan = parse_plan("[stream]\nseconds = 3\n", "plans/quick.toml", &error);
        QVERIFY2(plan, qPrintable(error));
        QCOMPARE(plan->name, QString("quick"));
        QCOMPARE(plan->limits.reply_timeout_s, 2.0);
        QCOMPARE(plan->limits.board_time_limit_s, 120.0);
        QCOMPARE(plan->steps.size(), size_t(1));
        QCOMPARE(plan->steps[0].stream()->min_fps, std::nullopt);
        QCOMPARE(plan->steps[0].stream()->max_lost, std::nullopt);
        // One try; a failure stops the board's plan.
        QCOMPARE(plan->steps[0].retries, 0);
        QCOMPARE(plan->steps[0].retry_delay_s, 0.0);
        QCOMPARE(plan->steps[0].on_fail, OnFail::Stop);
    }

    // How often each step is tried and what its failure means, per table.
    void attempts()
    {
        QString error;
        const auto plan = parse_plan("[motor_test]\ntolerance_hz = 0.5\nretries = 2\nretry_delay_s = 1.5\n"
                                     "on_fail = \"continue\"\n[info]\non_fail = \"stop\"\nretry_delay_s = 0\n",
                                     "a.toml", &error);
        QVERIFY2(plan, qPrintable(error));
        QCOMPARE(plan->steps[0].kind(), StepKind::MotorTest);
        QCOMPARE(plan->steps[0].retries, 2);
        QCOMPARE(plan->steps[0].retry_delay_s, 1.5);
        QCOMPARE(plan->steps[0].on_fail, OnFail::Continue);
        QCOMPARE(plan->steps[0].motor()->tolerance_hz, 0.5);
        QCOMPARE(plan->steps[1].on_fail, OnFail::Stop);
        QCOMPARE(plan->steps[1].retries, 0);
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");  // %DIR%: the plan's folder

        QTest::newRow("number 0") << QByteArray("[motor_test]\n\ntolerance_hz = 0\n")
                                  << "f.toml:3: motor_test.tolerance_hz: expected a number above 0";
        QTest::newRow("number as text") << QByteArray("[motor_test]\ntolerance_hz = \"0.5\"\n")
                                        << "f.toml:2: motor_test.tolerance_hz: expected a number above 0";
        QTest::newRow("nan") << QByteArray("[motor_test]\ntolerance_hz = nan\n")
                             << "f.toml:2: motor_test.tolerance_hz: expected a number above 0";
        QTest::newRow("inline table") << QByteArray("name = \"x\"\nmotor_test = { tolerance_hz = -1 }\n")
                                      << "f.toml:2: motor_test.tolerance_hz: expected a number above 0";
        QTest::newRow("missing required")
            << QByteArray("[info]\n[stream]\nmin_fps = 5\n") << "f.toml:2: stream.seconds: missing (required)";
        QTest::newRow("seconds too long") << QByteArray("[stream]\nseconds = 3601\n")
                                          << "f.toml:2: stream.seconds: expected a number above 0 and at most 3600";
        QTest::newRow("fraction for a count")
            << QByteArray("[stream]\nseconds = 3\nmax_lost = 1.5\n")
            << "f.toml:3: stream.max_lost: expected a whole number from 0 to 2147483647";
        QTest::newRow("unknown key, required one missing") << QByteArray("[motor_test]\ntolerence_hz = 0.5\n")
                                                           << "f.toml:1: motor_test.tolerance_hz: missing (required)\n"
                                                              "f.toml:2: motor_test.tolerence_hz: unknown key";
        QTest::newRow("unknown table") << QByteArray("[info]\n\n[strem]\nseconds = 3\n")
                                       << "f.toml:3: strem: unknown key";
        QTest::newRow("unknown nested table")
            << QByteArray("[stream]\nseconds = 3\n[stream.extra]\n") << "f.toml:3: stream.extra: unknown key";
        QTest::newRow("array of tables") << QByteArray("[[info]]\nfirmware = \"v1.0.0.0\"\n")
                                         << "f.toml:1: info: expected a table [info]";
        QTest::newRow("version as number")
            << QByteArray("[info]\nfirmware = 107\n") << "f.toml:2: info.firmware: expected a text in double quotes";
        QTest::newRow("short version") << QByteArray("[info]\nhardware = \"v1.2\"\n")
                                       << "f.toml:2: info.hardware: expected a version like \"v1.2.0.7\"";
        QTest::newRow("address") << QByteArray("[config]\nip = \"10.10.10.256\"\n")
                                 << "f.toml:2: config.ip: expected an IPv4 address like \"10.10.10.100\"";
        QTest::newRow("port") << QByteArray("[config]\ntcp_port = 70000\n")
                              << "f.toml:2: config.tcp_port: expected a whole number from 1 to 65535";
        QTest::newRow("mac") << QByteArray("[config]\nmac = \"00-60-6E-90-51-02\"\n")
                             << "f.toml:2: config.mac: expected a MAC address like \"00:60:6E:90:51:02\"";
        QTest::newRow("via") << QByteArray(
                                    "[upgrade]\nfile = \"fw.bin\"\nvia = \"usb\"\nexpect_version = \"v1.0.0.1\"\n")
                             << "f.toml:3: upgrade.via: expected \"app\" or \"bootloader\"";
        QTest::newRow("image missing")
            << QByteArray("[upgrade]\nfile = \"nofw.bin\"\nvia = \"app\"\nexpect_version = \"v1.0.0.1\"\n")
            << "f.toml:2: upgrade.file: no readable file %DIR%/nofw.bin";
        QTest::newRow("image too large for app")
            << QByteArray("[upgrade]\nfile = \"big.bin\"\nvia = \"app\"\nexpect_version = \"v1.0.0.1\"\n")
            << "f.toml:2: upgrade.file: %DIR%/big.bin has 49153 bytes, more than the 49152 an upgrade via app takes";
        QTest::newRow("upgrade without expectation") << QByteArray("[upgrade]\nfile = \"fw.bin\"\nvia = \"app\"\n")
                                                     << "f.toml:1: upgrade.expect_version: missing (required)";
        QTest::newRow("limit") << QByteArray("[limits]\nreply_timeout_s = -1\n[info]\n")
                               << "f.toml:2: limits.reply_timeout_s: expected a number above 0 and at most 3600";
        QTest::newRow("time limit past a day") << QByteArray("[limits]\nboard_time_limit_s = 2147484\n[info]\n")
                                               << "f.toml:2: limits.board_time_limit_s: expected a number above 0 "
                                                  "and at most 86400";
        // Refused before the TOML parser, which would recurse once per level.
        QTest::newRow("deep dotted key")
            << (QByteArray("[info]\n# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q\nx = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q\"\n") +
                QByteArray(
                    "y = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5]\n") +
                "k" + QByteArray(40000, '.').replace(".", ".k") + " = 1\n")
            << "f.toml:5: a key of more than 16 dotted parts";
        QTest::newRow("deep header") << QByteArray("[info]\n\n[" + QByteArray("a.").repeated(20) + "b]\n")
                                     << "f.toml:3: a key of more than 16 dotted parts";
        QTest::newRow("deep arrays") << QByteArray("[info]\nx = " + QByteArray(40000, '[') + QByteArray(40000, ']') +
                                                   "\n")
                                     << "f.toml:2: tables and arrays nested more than 16 deep";
        QTest::newRow("retries negative")
            << QByteArray("[info]\nretries = -1\n") << "f.toml:2: info.retries: expected a whole number from 0 to 100";
        QTest::newRow("retries as fraction") << QByteArray("[config]\nretries = 1.5\n")
                                             << "f.toml:2: config.retries: expected a whole number from 0 to 100";
        QTest::newRow("retry delay negative")
            << QByteArray("[stream]\nseconds = 1\nretry_delay_s = -0.5\n")
            << "f.toml:3: stream.retry_delay_s: expected a number from 0 and at most 3600";
        QTest::newRow("on_fail unknown") << QByteArray("[info]\n\non_fail = \"retry\"\n")
                                         << "f.toml:3: info.on_fail: expected \"stop\" or \"continue\"";
        QTest::newRow("attempts outside a check")
            << QByteArray("[limits]\nretries = 1\n[info]\n") << "f.toml:2: limits.retries: unknown key";
        QTest::newRow("empty name") << QByteArray("name = \" \"\n[info]\n")
                                    << "f.toml:1: name: expected a text that is not empty";
        QTest::newRow("no checks") << QByteArray("name = \"x\"\n[limits]\n")
                                   << "f.toml:1: no checks: expected at least one of [info], [config], "
                                      "[motor_test], [stream], [upgrade]";
        QTest::newRow("several, in line order")
            << QByteArray("[stream]\nseconds = 0\n[config]\nip = \"1.2.3\"\ntypo = 1\n")
            << "f.toml:2: stream.seconds: expected a number above 0 and at most 3600\n"
               "f.toml:4: config.ip: expected an IPv4 address like \"10.10.10.100\"\n"
               "f.toml:5: config.typo: unknown key";
    }

    void malformed()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        QString got = "untouched";
        QVERIFY(!parse_plan(text, "f.toml", &got));
        QCOMPARE(got, QString(error).replace("%DIR%", QDir(_dir.path()).absolutePath()));
    }

    // TOML's own syntax errors, with the line toml++ names.
    void syntax_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("open header") << QByteArray("[info]\n[stream\nseconds = 3\n") << "f.toml:2: TOML syntax: ";
        QTest::newRow("table twice") << QByteArray("[info]\n[stream]\nseconds = 3\n[info]\n")
                                     << "f.toml:4: TOML syntax: ";
        QTest::newRow("key twice") << QByteArray("[stream]\nseconds = 3\nseconds = 4\n") << "f.toml:3: TOML syntax: ";
    }

    void syntax()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, prefix);
        QString got;
        QVERIFY(!parse_plan(text, "f.toml", &got));
        QVERIFY2(got.startsWith(prefix) && got.size() > prefix.size(), qPrintable(got));
    }
};

QTEST_GUILESS_MAIN(PlanTest)
#include "plan_test.moc"
