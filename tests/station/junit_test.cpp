// JUnit reports, read back with an XML parser: one suite per board, one case
// per step and try, the element each verdict gives, the measurements as
// properties; and the file checked by xmllint against the strict schema CI
// servers hold it to (junit.xsd beside this file).

#include "station/junit.h"
#include "support/junit_schema.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

StepResult step(const QString& name, Verdict v, const QString& message = {})
{
    StepResult s;
    s.name = name;
    s.verdict = v;
    s.message = message;
    return s;
}

// What a reader of the report sees, one line per suite and per case:
//   suite NAME tests/failures/errors/skipped
//   case NAME [failure|error|skipped MESSAGE]
QStringList read_report(const QString& path, QString* parse_error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *parse_error = "cannot open";
        return {};
    }
    QXmlStreamReader r(&f);
    QStringList lines;
    while (!r.atEnd()) {
        r.readNext();
        if (!r.isStartElement())
            continue;
        const auto a = r.attributes();
        if (r.name() == QLatin1String("testsuite"))
            lines << QString("suite %1 %2/%3/%4/%5")
                         .arg(a.value("name"), a.value("tests"), a.value("failures"), a.value("errors"),
                              a.value("skipped"));
        else if (r.name() == QLatin1String("testcase"))
            lines << "case " + a.value("name").toString();
        else if (r.name() == QLatin1String("failure") || r.name() == QLatin1String("error") ||
                 r.name() == QLatin1String("skipped"))
            lines.last() += QString(" [%1 %2]").arg(r.name(), a.value("message"));
    }
    *parse_error = r.hasError() ? r.errorString() : QString();
    return lines;
}

// The properties of the suite `suite`, name to value.
QMap<QString, QString> suite_properties(const QString& path, const QString& suite)
{
    QFile f(path);
    QMap<QString, QString> props;
    if (!f.open(QIODevice::ReadOnly))
        return props;
    QXmlStreamReader r(&f);
    bool in_suite = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.name() == QLatin1String("testsuite"))
            in_suite = r.attributes().value("name") == suite;
        else if (in_suite && r.isStartElement() && r.name() == QLatin1String("property"))
            props.insert(r.attributes().value("name").toString(), r.attributes().value("value").toString());
    }
    return props;
}

}  // namespace

class JunitTest : public QObject {
    Q_OBJECT
private slots:
    void report_read_back()
    {
        BoardRun good;
        good.target = "127.0.0.1:6000";
        good.mac = "00:60:6E:90:51:01";
        good.started = QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC);
        good.ended = good.started.addSecs(12);
        good.steps = {step("info", Verdict::Pass, "firmware v1.2.0.7"), step("stream", Verdict::Pass)};
        good.steps[1].figures = QJsonObject{{"fps", 9.5}};

        BoardRun unreachable;  // no MAC known: named by its target
        unreachable.target = "127.0.0.2:6000";
        unreachable.steps = {step("connect", Verdict::Unreachable, "Connection refused")};

        BoardRun mixed;
        mixed.target = "127.0.0.3:6000";
        mixed.mac = "00:60:6E:90:51:03";
        // A board's text may carry control characters that XML cannot hold.
        mixed.steps = {step("motor_test", Verdict::Fail, QString("speed 6.1 Hz <8.0> & \x01stuck")),
                       step("upgrade", Verdict::Skipped, "not in the plan")};

        QTemporaryDir dir;
        const QString path = dir.filePath("report.xml");
        QString error;
        QVERIFY2(write_junit(path, {good, unreachable, mixed}, &error), qPrintable(error));

        QString parse_error;
        const QStringList got = read_report(path, &parse_error);
        QVERIFY2(parse_error.isEmpty(), qPrintable(parse_error));
        const QStringList expected = {
            "suite 00:60:6E:90:51:01 2/0/0/0",
            "case info",
            "case stream",
            "suite 127.0.0.2:6000 1/0/1/0",
            "case connect [error Connection refused]",
            "suite 00:60:6E:90:51:03 2/1/0/1",
            QString("case motor_test [failure speed 6.1 Hz <8.0> & ") + QChar(0xFFFD) + "stuck]",
            "case upgrade [skipped not in the plan]",
        };
        QCOMPARE(got, expected);
    }

    // Every verdict, a retried step and measurements with and without limits:
    // the file passes the strict schema, each try is a case of its own, and
    // each measurement's value, unit, limits and outcome are properties.
    void strict_schema_and_measurements()
    {
        BoardRun run;
        run.target = "127.0.0.4:6000";
        run.mac = "00:60:6E:90:51:04";
        run.serial = "KRL2612150004";
        run.station_host = "line-1";
        run.plan_name = "factory";
        run.slot = 4;
        run.operator_name = "Ana";
        run.started = QDateTime(QDate(2024, 5, 1), QTime(8, 0, 0, 250), Qt::UTC);
        run.ended = run.started.addMSecs(6500);
        StepResult first =
            step("motor_test", Verdict::Fail, "speed error 0.7 Hz is at or over the tolerance of 0.5 Hz");
        first.measurements.push_back({"speed_error_hz", 0.7, "Hz", -0.5, 0.5, Verdict::Fail});
        StepResult second = step("motor_test", Verdict::Pass);
        second.attempt = 2;
        second.measurements.push_back({"speed_error_hz", 0.1, "Hz", -0.5, 0.5, Verdict::Pass});
        StepResult stream = step("stream", Verdict::Error, "no reply within 0.5 s");
        stream.measurements.push_back({"frames_per_s", 9.8, "frames/s", 8.0, std::nullopt, Verdict::Pass});
        run.steps = {step("info", Verdict::Pass), first, second, stream, step("upgrade", Verdict::Skipped, "not run")};

        BoardRun late;  // no serial read: named by its MAC
        late.target = "127.0.0.5:6000";
        late.mac = "00:60:6E:90:51:05";
        late.steps = {step("info", Verdict::Timeout, "the board's time limit of 1 s ran out")};
        BoardRun missing;  // never found: named by its slot, and with no times at all
        missing.target = "slot 8";
        missing.steps = {step("discover", Verdict::Missing, "slot 8: no board found there")};

        QTemporaryDir dir;
        const QString path = dir.filePath("report.xml");
        QString error;
        QVERIFY2(write_junit(path, {run, late, missing}, &error), qPrintable(error));
        const QString invalid = junit_schema_errors(path);
        QVERIFY2(invalid.isEmpty(), qPrintable(invalid));

        QString parse_error;
        QCOMPARE(
            read_report(path, &parse_error),
            (QStringList{"suite KRL2612150004 5/1/1/1", "case info",
                         "case motor_test (try 1) [failure speed error 0.7 Hz is at or over the tolerance of 0.5 Hz]",
                         "case motor_test (try 2)", "case stream [error no reply within 0.5 s]",
                         "case upgrade [skipped not run]", "suite 00:60:6E:90:51:05 1/0/1/0",
                         "case info [error the board's time limit of 1 s ran out]", "suite slot 8 1/0/1/0",
                         "case discover [error slot 8: no board found there]"}));
        const QMap<QString, QString> p = suite_properties(path, "KRL2612150004");
        QCOMPARE(p.value("motor_test (try 1).speed_error_hz"), QString("0.7"));
        QCOMPARE(p.value("motor_test (try 1).speed_error_hz.outcome"), QString("fail"));
        QCOMPARE(p.value("motor_test (try 2).speed_error_hz.low"), QString("-0.5"));
        QCOMPARE(p.value("motor_test (try 2).speed_error_hz.high"), QString("0.5"));
        QCOMPARE(p.value("motor_test (try 2).speed_error_hz.unit"), QString("Hz"));
        QCOMPARE(p.value("stream.frames_per_s.low"), QString("8"));
        QVERIFY(!p.contains("stream.frames_per_s.high"));
        QCOMPARE(p.value("slot"), QString("4"));
        QCOMPARE(p.value("operator"), QString("Ana"));
    }

    // The schema is as strict as the servers that refuse a report: a
    // skipped count on <testsuites> or a suite without its host name fails it.
    void schema_refuses_what_ci_refuses_data()
    {
        QTest::addColumn<QByteArray>("xml");
        const QByteArray suite = "<testsuite name=\"a\" tests=\"0\" failures=\"0\" errors=\"0\" time=\"0\" "
                                 "timestamp=\"2024-05-01T08:00:00\" hostname=\"h\"><properties/></testsuite>";
        QTest::newRow("skipped on testsuites") << "<testsuites skipped=\"0\">" + suite + "</testsuites>";
        QTest::newRow("suite without hostname")
            << QByteArray(suite).replace(" hostname=\"h\"", "").prepend("<testsuites>").append("</testsuites>");
        QTest::newRow("time zone in timestamp")
            << QByteArray(suite).replace("08:00:00", "08:00:00Z").prepend("<testsuites>").append("</testsuites>");
    }

    void schema_refuses_what_ci_refuses()
    {
        QFETCH(QByteArray, xml);
        QTemporaryDir dir;
        const QString path = dir.filePath("bad.xml");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(xml);
        f.close();
        QVERIFY(!junit_schema_errors(path).isEmpty());
    }

    // A report that cannot be written says so and leaves no file.
    void unwritable()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("missing/report.xml");
        QString error;
        QVERIFY(!write_junit(path, {}, &error));
        QVERIFY2(error.startsWith("cannot write " + path + ": "), qPrintable(error));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!junit_writable(path, &error));
        QVERIFY2(error.startsWith("cannot write " + path + ": "), qPrintable(error));
        QVERIFY(!junit_writable(dir.path(), &error));
        QVERIFY(junit_writable(dir.filePath("report.xml"), &error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }
};

QTEST_GUILESS_MAIN(JunitTest)
#include "junit_test.moc"
