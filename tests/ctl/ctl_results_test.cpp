// lidarctl results as a QA engineer uses it: the filters, combined, in text
// and as JSON, with the measurements; and the usage errors of the filters.
// The runs are written straight into an SQLite database first.

#include "ctl_runner.h"
#include "station/results_db.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace {

// Writes five runs of known age, plan, firmware and verdict into one SQLite file, then lists them
// with lidarctl results under different filters and compares the serials in order. initTestCase
// must succeed first: the tests read the database it leaves in _db and add nothing to it. The
// expected lists follow from its table of runs, so a change there means working them out again.
// step builds a bare result with just a name, a verdict and a try number.
StepResult step(const QString& name, Verdict v, int attempt = 1)
{
    StepResult s;
    s.name = name;
    s.verdict = v;
    s.attempt = attempt;
    return s;
}

}  // namespace

class CtlResultsTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // The whole URL with its sqlite: prefix, used both to open the database here and as the --db
    // argument.
    QString _db;

    // The runs' serials a listing gives, in its order.
    static QStringList serials(const CtlRun& r)
    {
        QStringList out;
        // A line that is not a JSON object parses to an empty one and adds an empty serial, so
        // stray output breaks the comparison.
        for (const QJsonObject& o : r.json())
            out << o.value("serial").toString();
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _db = "sqlite:" + _dir.filePath("results.sqlite");
        QString error;
        auto db = ResultsDb::open(_db, &error);
        QVERIFY2(db, qPrintable(error));
        // Ages count back from the present because filters such as 7d do. One reading of the clock
        // keeps the runs' distances exact.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        struct Run {
            const char* serial;
            int days_ago;
            const char* plan;
            const char* firmware;
            std::vector<StepResult> steps;
        };
        // 0.8 Hz lies above the high limit of 0.5, so the step and its measurement are both marked
        // as failed; nothing here works the verdict out.
        StepResult slow = step("motor_test", Verdict::Fail);
        slow.measurements = {Measurement{"speed_error_hz", 0.8, "Hz", -0.5, 0.5, Verdict::Fail}};
        // KRL04 is nine days old and KRL05 four, so the table is not in order of time and a
        // listing in insertion order would not pass as newest first.
        const Run runs[] = {
            {"KRL01", 1, "factory", "v1.2.0.7", {step("info", Verdict::Pass), slow}},
            {"KRL02", 2, "factory", "v1.2.0.7", {step("info", Verdict::Pass), step("motor_test", Verdict::Pass)}},
            // Failed its first try, passed the second.
            {"KRL03",
             3,
             "factory",
             "v1.2.0.8",
             {step("motor_test", Verdict::Fail), step("motor_test", Verdict::Pass, 2)}},
            {"KRL04", 9, "factory", "v1.2.0.6", {step("motor_test", Verdict::Fail)}},
            {"KRL05", 4, "upgrade", "v1.2.0.8", {step("upgrade", Verdict::Error)}},
        };
        int n = 0;
        for (const Run& r : runs) {
            BoardRun b;
            b.target = QString("10.10.10.%1:6000").arg(101 + n);
            b.mac = QString("02:4C:49:44:00:%1").arg(++n, 2, 10, QChar('0'));
            b.serial = r.serial;
            b.plan_name = r.plan;
            b.firmware_before = b.firmware_after = r.firmware;
            b.started = now.addDays(-r.days_ago);
            b.ended = b.started.addSecs(10);
            b.operator_name = "ana";
            b.steps = r.steps;
            QVERIFY2(db->record(b, &error), qPrintable(error));
        }
    }

    void filters_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("all, newest first") << QStringList{} << QStringList{"KRL01", "KRL02", "KRL03", "KRL05", "KRL04"};
        // KRL04 failed the motor test too but is nine days old. KRL03 failed only its first try,
        // and a step counts by its last.
        QTest::newRow("failed the motor test this week")
            << QStringList{"--verdict", "motor_test=fail", "--since", "7d"} << QStringList{"KRL01"};
        // A comma means either verdict, and without a step name it is the whole run's verdict that
        // counts.
        QTest::newRow("run verdicts, either")
            << QStringList{"--verdict", "fail,error"} << QStringList{"KRL01", "KRL05", "KRL04"};
        // A repeated --verdict means both must hold, and capitals are accepted. KRL03 is listed
        // because its second try passed.
        QTest::newRow("two conditions") << QStringList{"--verdict", "PASS", "--verdict", "motor_test=pass"}
                                        << QStringList{"KRL02", "KRL03"};
        QTest::newRow("serial") << QStringList{"--serial", "KRL03"} << QStringList{"KRL03"};
        // Asked for in lower case though stored with a capital C, so the match must ignore case.
        QTest::newRow("mac") << QStringList{"--mac", "02:4c:49:44:00:02"} << QStringList{"KRL02"};
        QTest::newRow("plan") << QStringList{"--plan", "upgrade"} << QStringList{"KRL05"};
        // 36h is a day and a half, which drops KRL01 at one day; 5d drops KRL04 at nine. Ages of
        // two, three and four days remain.
        QTest::newRow("between two times")
            << QStringList{"--since", "5d", "--until", "36h"} << QStringList{"KRL02", "KRL03", "KRL05"};
        QTest::newRow("until a date") << QStringList{"--until", "2000-01-01"} << QStringList{};
        // Four runs have this plan; the limit keeps the newest two of those that match.
        QTest::newRow("limit") << QStringList{"--plan", "factory", "--limit", "2"} << QStringList{"KRL01", "KRL02"};
    }

    // The same filters give the same runs as JSON and as text.
    void filters()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, listed);
        const CtlRun json = run_ctl(QStringList{"results", "--db", _db, "--json"} + args);
        QVERIFY2(json.code == 0, qPrintable(json.err));
        QCOMPARE(serials(json), listed);
        const CtlRun text = run_ctl(QStringList{"results", "--db", _db} + args);
        QVERIFY2(text.code == 0, qPrintable(text.err));
        QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
        // Taking the first item of an empty list is not allowed in Qt, hence the guard for a
        // listing that prints nothing at all.
        if (!lines.isEmpty())
            lines.removeFirst();  // the header
        QCOMPARE(lines.size(), listed.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].contains(" " + listed[i] + " "), qPrintable(lines[i]));
    }

    // --json carries each try, the measurements with unit and limits, and who ran the line.
    void json_has_measurements()
    {
        const CtlRun r = run_ctl({"results", "--db", _db, "--json", "--serial", "KRL01"});
        QCOMPARE(r.code, 0);
        const QJsonObject run = r.json().value(0);
        QCOMPARE(run.value("operator").toString(), QString("ana"));
        // Steps keep the order in which they were recorded: info is at 0, the motor test at 1.
        const QJsonObject motor = run.value("steps").toArray().at(1).toObject();
        QCOMPARE(motor.value("attempt").toInt(), 1);
        // Compares the whole object, so an added or missing key fails as well as a wrong value;
        // the order of keys does not matter.
        QCOMPARE(motor.value("measurements").toArray().at(0).toObject(), (QJsonObject{{"name", "speed_error_hz"},
                                                                                      {"value", 0.8},
                                                                                      {"unit", "Hz"},
                                                                                      {"low", -0.5},
                                                                                      {"high", 0.5},
                                                                                      {"outcome", "fail"}}));
    }

    // In text, --measurements puts each measurement under its run.
    void text_with_measurements()
    {
        const CtlRun r = run_ctl({"results", "--db", _db, "--serial", "KRL01", "--measurements"});
        QCOMPARE(r.code, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        // KRL01's info step has no measurements, so only the motor test adds a line under the run.
        QCOMPARE(lines.size(), 3);  // the header, the run, its measurement
        QCOMPARE(lines[2], QString("    motor_test  speed_error_hz = 0.8 Hz  [-0.5, 0.5]  fail"));
    }

    void usage_errors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("no such verdict") << QStringList{"--verdict", "broken"} << "--verdict: 'broken' is no verdict";
        QTest::newRow("step without a name")
            << QStringList{"--verdict", "=fail"} << "--verdict: no step name before '='";
        // Nothing after the equals sign is read as an empty verdict, which the message shows as a
        // pair of quotes.
        QTest::newRow("no verdict after the step") << QStringList{"--verdict", "motor_test="} << "'' is no verdict";
        QTest::newRow("until no time") << QStringList{"--until", "yesterday"}
                                       << "--until: expected an ISO 8601 time or an age like 1h or 2d, got 'yesterday'";
        QTest::newRow("limit 0") << QStringList{"--limit", "0"} << "--limit";
    }
    void usage_errors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const CtlRun r = run_ctl(QStringList{"results", "--db", _db} + args);
        // The database exists and opens, so exit code 2 comes from the arguments alone.
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(CtlResultsTest)
#include "ctl_results_test.moc"
