// JUnit reports, read back with an XML parser: one suite per board, one case
// per step, and the element each verdict gives.

#include "station/junit.h"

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

    // A report that cannot be written says so and leaves no file.
    void unwritable()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("missing/report.xml");
        QString error;
        QVERIFY(!write_junit(path, {}, &error));
        QVERIFY2(error.startsWith("cannot write " + path + ": "), qPrintable(error));
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(JunitTest)
#include "junit_test.moc"
