// The results database on SQLite and on a real PostgreSQL server: runs read
// back as written (measurements, tries, operator and fixture among them),
// filters, the schema version, a database of the first version brought up to
// date with every row kept (also by several stations at once), that a run
// interrupted half-way leaves nothing behind, also among runs written together. The PostgreSQL rows need
// LIDAR_TEST_PG_URL (scripts/test starts a server and sets it).

#include "station/results_db.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <thread>

namespace {

const char* PG_ENV = "LIDAR_TEST_PG_URL";

QDateTime at(int minute, int ms = 0)
{
    return QDateTime(QDate(2024, 5, 1), QTime(8, minute, 0, ms), Qt::UTC);
}

StepResult step(const QString& name, Verdict v, const QString& message = {}, const QJsonObject& figures = {})
{
    StepResult s;
    s.name = name;
    s.verdict = v;
    s.message = message;
    s.figures = figures;
    return s;
}

Measurement measured(const QString& name, double value, const QString& unit, std::optional<double> low,
                     std::optional<double> high, Verdict outcome)
{
    return Measurement{name, value, unit, low, high, outcome};
}

BoardRun board_run(const QString& mac, int minute, std::vector<StepResult> steps)
{
    BoardRun r;
    r.target = "127.0.0.1:6000";
    r.ip = "10.10.10.100";
    r.mac = mac;
    r.serial = "SN-" + mac.right(2);
    r.firmware_before = "v1.2.0.7";
    r.firmware_after = "v1.2.0.8";
    r.started = at(minute, 125);
    r.ended = at(minute + 1, 250);
    r.station_host = "station-1";
    r.plan_name = "factory";
    r.plan_hash = QByteArray(64, 'a');
    r.operator_name = "Zoë O'Neil";
    r.fixture = "F-" + mac.right(2);
    r.slot = mac.right(1).toInt();
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].started = r.started.addMSecs(static_cast<qint64>(i) * 1000);
        steps[i].ended = steps[i].started.addMSecs(500);
    }
    r.steps = std::move(steps);
    return r;
}

// A run as listed: its JSON without the database's number.
QJsonObject comparable(const BoardRun& r)
{
    QJsonObject o = to_json(r);
    o.remove("id");
    return o;
}

// A plain connection of the test's own to the same database, for looking
// behind the library's back.
class RawDb {
public:
    RawDb(const QString& backend, const QString& url) : _name("raw_" + QString::number(++_count))
    {
        QSqlDatabase db;
        if (backend == "sqlite") {
            db = QSqlDatabase::addDatabase("QSQLITE", _name);
            db.setDatabaseName(url.mid(QString("sqlite:").size()));
        } else {
            const QUrl u(url);
            db = QSqlDatabase::addDatabase("QPSQL", _name);
            db.setHostName(u.host());
            db.setPort(u.port());
            db.setDatabaseName(u.path().mid(1));
            db.setUserName(u.userName());
            db.setPassword(u.password());
        }
        _ok = db.open();
        if (_ok && backend != "sqlite")
            exec("SET client_min_messages TO WARNING");
    }
    ~RawDb()
    {
        QSqlDatabase::database(_name, false).close();
        QSqlDatabase::removeDatabase(_name);
    }
    bool ok() const { return _ok; }
    bool exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(_name, false));
        return q.exec(sql);
    }
    int count(const QString& table) { return value("SELECT COUNT(*) FROM " + table).toInt(); }
    // The first column of the first row; invalid when the query fails.
    QVariant value(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(_name, false));
        if (!q.exec(sql) || !q.next())
            return {};
        return q.value(0);
    }
    // Every row of a query, its columns joined by "|".
    QStringList rows(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(_name, false));
        QStringList out;
        if (!q.exec(sql))
            return {"error: " + q.lastError().text()};
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i)
                cells << q.value(i).toString();
            out << cells.join('|');
        }
        return out;
    }
    // Runs an SQL dump: statements end with ";" outside quotes; lines of
    // "--" comments are left out.
    bool run_script(const QString& path, QString* error)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = path + ": " + f.errorString();
            return false;
        }
        QString text;
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (!line.startsWith("--"))
                text += line + '\n';
        QString statement;
        bool quoted = false;
        for (QChar c : text) {
            statement += c;
            if (c == '\'')
                quoted = !quoted;
            if (c != ';' || quoted)
                continue;
            QSqlQuery q(QSqlDatabase::database(_name, false));
            if (!q.exec(statement.trimmed())) {
                *error = statement.trimmed().left(200) + ": " + q.lastError().text();
                return false;
            }
            statement.clear();
        }
        return true;
    }

private:
    static int _count;
    QString _name;
    bool _ok = false;
};
int RawDb::_count = 0;

}  // namespace

// The database address of the row's backend, on a fresh database; skips the
// row when there is no PostgreSQL server to test against.
#define BACKEND_URL(url)                                                                                               \
    QFETCH(QString, backend);                                                                                          \
    const QString url = fresh_url(backend);                                                                            \
    if (url.isEmpty())                                                                                                 \
        QSKIP("LIDAR_TEST_PG_URL is not set: no PostgreSQL server to test against (scripts/test starts one)");

class ResultsDbTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _dir;

    QString fresh_url(const QString& backend)
    {
        if (backend == "sqlite")
            return "sqlite:" + _dir->filePath("results.sqlite");
        const QString url = qEnvironmentVariable(PG_ENV);
        if (url.isEmpty())
            return {};
        RawDb raw(backend, url);
        if (!raw.ok()) {
            QTest::qFail("cannot connect to the PostgreSQL test server", __FILE__, __LINE__);
            return {};
        }
        raw.exec("DROP VIEW IF EXISTS station_result");
        raw.exec("DROP TABLE IF EXISTS station_measurement, station_step, station_run, schema_version CASCADE");
        return url;
    }

    // The database at url as the program of the first schema version left it.
    void load_first_version(const QString& backend, const QString& url)
    {
        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QString error;
        QVERIFY2(
            raw.run_script(QString(LIDAR_SOURCE_DIR "/tests/station/fixtures/results_v1.%1.sql").arg(backend), &error),
            qPrintable(error));
    }

    void backends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

private slots:
    // Leaves the shared server's database empty for the tests after this one.
    void cleanupTestCase() { fresh_url("postgresql"); }

    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void round_trip_and_filters_data() { backends(); }
    void round_trip_and_filters()
    {
        BACKEND_URL(url);
        StepResult motor_1 = step("motor_test", Verdict::Fail, "step 3 failed");
        motor_1.measurements = {measured("speed_error_hz", 0.81, "Hz", -0.5, 0.5, Verdict::Fail)};
        StepResult motor_2 = step("motor_test", Verdict::Pass);
        motor_2.attempt = 2;
        motor_2.measurements = {measured("speed_error_hz", -0.125, "Hz", -0.5, 0.5, Verdict::Pass)};
        StepResult stream = step("stream", Verdict::Fail, "8.1 frames/s, below 9 — \"slow\"",
                                 QJsonObject{{"fps", 8.1}, {"lost", 0}, {"points", QJsonArray{360, 359}}});
        stream.measurements = {measured("frames_per_s", 8.1, "frames/s", 9.0, std::nullopt, Verdict::Fail),
                               measured("lost_frames", 0, "frames", std::nullopt, 0.0, Verdict::Pass),
                               measured("reply_ms", std::nan(""), "ms", std::nullopt, std::nullopt, Verdict::Fail)};
        const std::vector<BoardRun> written = {
            board_run("00:60:6E:90:51:01", 10, {step("info", Verdict::Pass, "firmware v1.2.0.7"), stream}),
            board_run("00:60:6E:90:51:02", 20, {step("connect", Verdict::Unreachable, "Connection refused")}),
            board_run(
                "00:60:6E:90:51:01", 30,
                {step("info", Verdict::Pass), motor_1, motor_2, step("upgrade", Verdict::Skipped, "not in the plan")}),
            board_run("00:60:6E:90:51:03", 40, {step("info", Verdict::Pass), motor_1}),
        };
        BoardRun other_plan = board_run("00:60:6E:90:51:04", 50, {step("info", Verdict::Pass)});
        other_plan.plan_name = "upgrade";
        other_plan.serial = "KRL'; DROP TABLE station_run; --";
        {
            QString error;
            auto db = ResultsDb::open(url, &error);
            QVERIFY2(db, qPrintable(error));
            QCOMPARE(db->backend(), backend);
            qint64 last_id = 0;
            for (const BoardRun& r : written) {
                qint64 id = 0;
                QVERIFY2(db->record(r, &error, &id), qPrintable(error));
                QVERIFY(id > last_id);
                last_id = id;
            }
            QVERIFY2(db->record(other_plan, &error), qPrintable(error));
        }
        // A second opening finds the schema and the runs.
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));

        auto only = [](auto set) {
            ResultsFilter f;
            set(f);
            return f;
        };
        auto verdicts = [](const QString& step, std::vector<Verdict> v) { return VerdictCondition{step, v}; };
        struct Case {
            const char* what;
            ResultsFilter filter;
            std::vector<int> expected;  // indexes into written (4: other_plan), newest first
        };
        const Case cases[] = {
            {"all", {}, {4, 3, 2, 1, 0}},
            {"one board, any case", only([](auto& f) { f.mac = "00:60:6e:90:51:01"; }), {2, 0}},
            {"since, inclusive", only([](auto& f) { f.since = at(20, 125); }), {4, 3, 2, 1}},
            {"until, exclusive", only([](auto& f) { f.until = at(30, 125); }), {1, 0}},
            {"since and until",
             only([](auto& f) {
                 f.since = at(20);
                 f.until = at(40);
             }),
             {2, 1}},
            {"newest one", only([](auto& f) { f.limit = 1; }), {4}},
            {"board and limit",
             only([](auto& f) {
                 f.mac = "00:60:6E:90:51:01";
                 f.limit = 1;
             }),
             {2}},
            {"unknown board", only([](auto& f) { f.mac = "00:00:00:00:00:00"; }), {}},
            {"serial", only([](auto& f) { f.serial = "SN-03"; }), {3}},
            {"serial with SQL in it", only([](auto& f) { f.serial = "KRL'; DROP TABLE station_run; --"; }), {4}},
            {"plan",
             only([](auto& f) {
                 f.plan = "factory";
                 f.limit = 2;
             }),
             {3, 2}},
            {"run verdict",
             only([](auto& f) {
                 f.verdicts = {{QString(), {Verdict::Fail}}};
             }),
             {3, 0}},
            {"run verdict, either",
             only([](auto& f) {
                 f.verdicts = {{QString(), {Verdict::Unreachable, Verdict::Fail}}};
             }),
             {3, 1, 0}},
            // The retried motor test passed at its second try: only the board
            // whose single try failed counts as failing it.
            {"step verdict, last try",
             only([&](auto& f) { f.verdicts = {verdicts("motor_test", {Verdict::Fail})}; }),
             {3}},
            {"step verdict passed",
             only([&](auto& f) { f.verdicts = {verdicts("motor_test", {Verdict::Pass})}; }),
             {2}},
            {"step and run verdicts",
             only([&](auto& f) {
                 f.verdicts = {verdicts("info", {Verdict::Pass}), verdicts("", {Verdict::Pass})};
             }),
             {4, 2}},
            {"all conditions at once",
             only([&](auto& f) {
                 f.since = at(0);
                 f.until = at(59);
                 f.mac = "00:60:6E:90:51:03";
                 f.serial = "SN-03";
                 f.plan = "factory";
                 f.verdicts = {verdicts("motor_test", {Verdict::Fail})};
                 f.limit = 5;
             }),
             {3}},
        };
        for (const Case& c : cases) {
            const std::vector<BoardRun> got = db->list(c.filter, &error);
            QVERIFY2(error.isEmpty(), qPrintable(QString(c.what) + ": " + error));
            QVERIFY2(got.size() == c.expected.size(), c.what);
            for (size_t i = 0; i < got.size(); ++i) {
                QVERIFY2(got[i].id > 0, c.what);
                const BoardRun& want = c.expected[i] == 4 ? other_plan : written[size_t(c.expected[i])];
                QVERIFY2(comparable(got[i]) == comparable(want),
                         qPrintable(QString(c.what) + ": " + QJsonDocument(to_json(got[i])).toJson()));
            }
        }
        const auto all = db->list({}, &error);
        QCOMPARE(all[3].verdict(), Verdict::Unreachable);
        // The figure not measured reads back as no number, its limits as none.
        const Measurement& unmeasured = all[4].steps[1].measurements[2];
        QVERIFY(std::isnan(unmeasured.value));
        QVERIFY(!unmeasured.low && !unmeasured.high);
        QCOMPARE(all[2].steps[2].attempt, 2);
    }

    void newer_schema_refused_data() { backends(); }
    void newer_schema_refused()
    {
        BACKEND_URL(url);
        QString error;
        QVERIFY2(ResultsDb::open(url, &error), qPrintable(error));
        {
            RawDb raw(backend, url);
            QVERIFY(raw.ok());
            QCOMPARE(raw.count("schema_version"), 1);
            QVERIFY(raw.exec("UPDATE schema_version SET version = 3"));
        }
        QVERIFY(!ResultsDb::open(url, &error));
        QVERIFY2(
            error.startsWith("cannot use the results database ") &&
                error.endsWith(": its schema version 3 is newer than this program's 2; a newer lidarctl is needed"),
            qPrintable(error));
    }

    // A database of the first schema version, made by the program of that
    // version, opened by this one: at the current version, every run and step
    // still there with every value, the new columns at their defaults, times
    // and figures typed on PostgreSQL (JSON on SQLite), the view, and a new
    // run numbered after the old ones.
    void migrates_first_version_data() { backends(); }
    void migrates_first_version()
    {
        BACKEND_URL(url);
        load_first_version(backend, url);
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));

        QFile listed(QString(LIDAR_SOURCE_DIR "/tests/station/fixtures/results_v1.listed.json"));
        QVERIFY(listed.open(QIODevice::ReadOnly));
        const QJsonArray before = QJsonDocument::fromJson(listed.readAll()).array();
        const std::vector<BoardRun> after = db->list({}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(after.size(), size_t(before.size()));
        QCOMPARE(before.size(), 7);
        for (int i = 0; i < before.size(); ++i) {
            QJsonObject want = before[i].toObject();
            // The first version listed a value it did not know as ""; it is null now.
            auto unknown_is_null = [](QJsonObject& o, std::initializer_list<const char*> keys) {
                for (const char* k : keys)
                    if (o.value(k) == QJsonValue(QString()))
                        o.insert(k, QJsonValue());
            };
            unknown_is_null(
                want, {"ip", "mac", "serial", "firmware_before", "firmware_after", "started", "ended", "station_host"});
            want.insert("operator", QJsonValue());
            want.insert("fixture", QJsonValue());
            want.insert("slot", QJsonValue());
            QJsonArray steps;
            for (const QJsonValue& s : want.value("steps").toArray()) {
                QJsonObject step = s.toObject();
                unknown_is_null(step, {"started", "ended"});
                step.insert("attempt", 1);
                step.insert("measurements", QJsonArray());
                steps.append(step);
            }
            want.insert("steps", steps);
            QCOMPARE(to_json(after[size_t(i)]), want);
        }

        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QCOMPARE(raw.rows("SELECT version FROM schema_version"), QStringList{"2"});
        QCOMPARE(raw.count("station_step"), 15);
        QCOMPARE(raw.count("station_result"), 16);  // the run without steps too
        // Times compare as times, figures are read as JSON.
        QCOMPARE(raw.value("SELECT COUNT(*) FROM station_run WHERE started_utc >= '2026-12-15T00:00:00.000Z'").toInt(),
                 5);
        const QString fps =
            backend == "postgresql" ? "figures->>'frames_per_s'" : "json_extract(figures, '$.frames_per_s')";
        QCOMPARE(raw.rows("SELECT serial FROM station_result WHERE CAST(" + fps + " AS REAL) > 9.5"),
                 QStringList{"KRL2612150001"});
        if (backend == "postgresql") {
            QCOMPARE(raw.rows("SELECT table_name, column_name, data_type FROM information_schema.columns "
                              "WHERE column_name IN ('started_utc', 'figures') AND table_name LIKE 'station_%' "
                              "AND table_name <> 'station_result' ORDER BY 1, 2"),
                     (QStringList{"station_run|started_utc|timestamp with time zone", "station_step|figures|jsonb",
                                  "station_step|started_utc|timestamp with time zone"}));
        }
        qint64 id = 0;
        QVERIFY2(db->record(board_run("00:60:6E:90:51:09", 10, {step("info", Verdict::Pass)}), &error, &id),
                 qPrintable(error));
        QCOMPARE(id, qint64(8));
    }

    // Stations that open a database of the first version at the same moment:
    // each opens it, and it is migrated once.
    void concurrent_migration_data() { backends(); }
    void concurrent_migration()
    {
        BACKEND_URL(url);
        load_first_version(backend, url);
        constexpr int STATIONS = 4;
        QString errors[STATIONS];
        bool opened[STATIONS] = {};
        std::vector<std::thread> stations;
        for (int i = 0; i < STATIONS; ++i)
            stations.emplace_back([&, i] { opened[i] = bool(ResultsDb::open(url, &errors[i])); });
        for (std::thread& t : stations)
            t.join();
        for (int i = 0; i < STATIONS; ++i)
            QVERIFY2(opened[i], qPrintable(errors[i]));
        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QCOMPARE(raw.rows("SELECT version FROM schema_version"), QStringList{"2"});
        QCOMPARE(raw.count("station_run"), 7);
        QCOMPARE(raw.count("station_step"), 15);
    }

    // A migration that fails half-way changes nothing: the database stays at
    // the first version with its rows, and says why.
    void failed_migration_changes_nothing_data() { backends(); }
    void failed_migration_changes_nothing()
    {
        BACKEND_URL(url);
        load_first_version(backend, url);
        {
            RawDb raw(backend, url);
            // A table in the way of one the migration makes.
            QVERIFY(raw.exec("CREATE TABLE station_measurement (x INTEGER)"));
        }
        QString error;
        QVERIFY(!ResultsDb::open(url, &error));
        QVERIFY2(error.startsWith("cannot update the results database ") &&
                     error.contains(": schema version 1 to 2, nothing changed: "),
                 qPrintable(error));
        RawDb raw(backend, url);
        QCOMPARE(raw.rows("SELECT version FROM schema_version"), QStringList{"1"});
        QCOMPARE(raw.count("station_run"), 7);
        QVERIFY(!raw.exec("SELECT attempt FROM station_step"));
    }

    // Which boards failed the motor test this week, and with which firmware:
    // one query on the view, as the README gives it for each engine.
    void failed_motor_test_this_week_data() { backends(); }
    void failed_motor_test_this_week()
    {
        BACKEND_URL(url);
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        struct Board {
            const char* mac;
            int days_ago;
            Verdict motor;
            const char* firmware;
        };
        for (const Board& b : {Board{"02:4C:49:44:00:01", 2, Verdict::Fail, "v1.2.0.7"},
                               Board{"02:4C:49:44:00:02", 1, Verdict::Pass, "v1.2.0.7"},
                               Board{"02:4C:49:44:00:03", 10, Verdict::Fail, "v1.2.0.6"},
                               Board{"02:4C:49:44:00:04", 0, Verdict::Fail, "v1.2.0.8"}}) {
            BoardRun r = board_run(b.mac, 0, {step("info", Verdict::Pass), step("motor_test", b.motor)});
            r.started = now.addDays(-b.days_ago);
            r.firmware_after = b.firmware;
            QVERIFY2(db->record(r, &error), qPrintable(error));
        }
        const QString query =
            backend == "postgresql"
                ? "SELECT serial, mac, firmware_after FROM station_result WHERE step = 'motor_test' AND "
                  "step_verdict = 'fail' AND run_started >= now() - interval '7 days' ORDER BY run_started DESC"
                : "SELECT serial, mac, firmware_after FROM station_result WHERE step = 'motor_test' AND "
                  "step_verdict = 'fail' AND run_started >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days') "
                  "ORDER BY run_started DESC";
        RawDb raw(backend, url);
        QCOMPARE(raw.rows(query),
                 (QStringList{"SN-04|02:4C:49:44:00:04|v1.2.0.8", "SN-01|02:4C:49:44:00:01|v1.2.0.7"}));
    }

    // A write that stops after the run's row leaves no trace of that run; the
    // next run records as usual.
    void interrupted_run_data() { backends(); }
    void interrupted_run()
    {
        BACKEND_URL(url);
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->record(board_run("00:60:6E:90:51:01", 10, {step("info", Verdict::Pass)}), &error),
                 qPrintable(error));

        db->set_fail_after_run_row_for_testing(true);
        QVERIFY(!db->record(
            board_run("00:60:6E:90:51:02", 20, {step("info", Verdict::Pass), step("stream", Verdict::Pass)}), &error));
        QVERIFY2(error.startsWith("run not recorded in "), qPrintable(error));

        db->set_fail_after_run_row_for_testing(false);
        QVERIFY2(db->record(board_run("00:60:6E:90:51:03", 30, {step("info", Verdict::Fail)}), &error),
                 qPrintable(error));

        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QCOMPARE(raw.count("station_run"), 2);
        QCOMPARE(raw.count("station_step"), 2);
        const auto runs = db->list({}, &error);
        QCOMPARE(runs.size(), size_t(2));
        QCOMPARE(runs[0].mac, QString("00:60:6E:90:51:03"));
        QCOMPARE(runs[1].mac, QString("00:60:6E:90:51:01"));
    }

    // Runs written together: each is all or nothing on its own. One that
    // fails half-way and one that cannot be written at all leave no trace,
    // the others of the same transaction are recorded with their own numbers.
    void runs_written_together_data() { backends(); }
    void runs_written_together()
    {
        BACKEND_URL(url);
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));
        std::vector<BoardRun> runs;
        for (int i = 1; i <= 4; ++i) {
            BoardRun r = board_run(QStringLiteral("00:60:6E:90:51:0%1").arg(i), 10 * i,
                                   {step("info", Verdict::Pass), step("stream", Verdict::Pass)});
            r.target = QStringLiteral("127.0.0.%1:6000").arg(i + 1);
            r.steps[1].measurements = {measured("frames_per_s", 120, "frames/s", 100, {}, Verdict::Pass)};
            runs.push_back(r);
        }
        runs[3].started = QDateTime();  // cannot be written
        db->set_fail_after_run_row_for_testing(true, runs[1].target);
        const std::vector<ResultsDb::RecordOutcome> out = db->record_all(runs);
        QCOMPARE(out.size(), size_t(4));
        QVERIFY2(out[0].ok && out[2].ok, qPrintable(out[0].error + out[2].error));
        QVERIFY(!out[1].ok && !out[3].ok);
        QVERIFY2(out[1].error.startsWith("run not recorded in "), qPrintable(out[1].error));
        QVERIFY2(out[3].error.contains("no start time"), qPrintable(out[3].error));

        db->set_fail_after_run_row_for_testing(false);
        QVERIFY2(db->record(runs[1], &error), qPrintable(error));  // the connection still serves
        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QCOMPARE(raw.count("station_run"), 3);
        QCOMPARE(raw.count("station_step"), 6);
        QCOMPARE(raw.count("station_measurement"), 3);
        const std::vector<BoardRun> listed = db->list({}, &error);
        QCOMPARE(listed.size(), size_t(3));
        QCOMPARE(listed[0].id, out[2].id);  // newest first
        QCOMPARE(listed[0].mac, runs[2].mac);
        QCOMPARE(listed[2].id, out[0].id);
        QCOMPARE(listed[2].mac, runs[0].mac);
        QCOMPARE(listed[2].steps.size(), size_t(2));
    }

    // The server drops the station's connection between two runs: that run
    // is not recorded (and nothing of it is there), the next one connects
    // afresh and is.
    void lost_connection()
    {
        const QString backend = "postgresql";
        const QString url = fresh_url(backend);
        if (url.isEmpty())
            QSKIP("LIDAR_TEST_PG_URL is not set: no PostgreSQL server to test against (scripts/test starts one)");
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->record(board_run("00:60:6E:90:51:01", 10, {step("info", Verdict::Pass)}), &error),
                 qPrintable(error));
        RawDb raw(backend, url);
        QVERIFY(raw.ok());
        QVERIFY(raw.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE datname = current_database() AND pid <> pg_backend_pid()"));

        QVERIFY(!db->record(board_run("00:60:6E:90:51:02", 20, {step("info", Verdict::Pass)}), &error));
        QVERIFY2(error.startsWith("run not recorded in "), qPrintable(error));
        QVERIFY2(!error.contains(QUrl(url).password()), qPrintable(error));

        QVERIFY2(db->record(board_run("00:60:6E:90:51:03", 30, {step("info", Verdict::Pass)}), &error),
                 qPrintable(error));
        QCOMPARE(raw.count("station_run"), 2);
        QCOMPARE(raw.count("station_step"), 2);
    }

    void password_from_environment()
    {
        const QString url = fresh_url("postgresql");
        if (url.isEmpty())
            QSKIP("LIDAR_TEST_PG_URL is not set: no PostgreSQL server to test against (scripts/test starts one)");
        QUrl bare(url);
        const QString password = bare.password();
        bare.setPassword(QString());
        const QByteArray saved = qgetenv("PGPASSWORD");
        qputenv("PGPASSWORD", password.toUtf8());
        QString error;
        const bool opened = bool(ResultsDb::open(bare.toString(), &error));
        if (saved.isNull())
            qunsetenv("PGPASSWORD");
        else
            qputenv("PGPASSWORD", saved);
        QVERIFY2(opened, qPrintable(error));
    }

    void default_file_in_working_directory()
    {
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(_dir->path()));
        QString error;
        auto db = ResultsDb::open(QString(), &error);
        QDir::setCurrent(cwd);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->url(), QDir(_dir->path()).filePath("lidar-results.sqlite"));
        QVERIFY(QFile::exists(_dir->filePath("lidar-results.sqlite")));
    }

    void open_failure_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");  // the whole text, or its start when it ends in ": "
        QTest::newRow("no folder") << "sqlite:/nonexistent-dir/x/results.sqlite"
                                   << "cannot open the results database sqlite:/nonexistent-dir/x/results.sqlite: ";
        QTest::newRow("no database name") << "postgresql://station:hunter2@127.0.0.1:1"
                                          << "cannot open the results database postgresql://station:***@127.0.0.1:1: "
                                             "expected postgresql://user[:password]@host[:port]/dbname";
        QTest::newRow("no user") << "postgres://127.0.0.1:1/results"
                                 << "cannot open the results database postgres://127.0.0.1:1/results: "
                                    "no user name in the address";
        QTest::newRow("option with spaces") << "postgresql://station:hunter2@127.0.0.1:1/results?sslmode=x%20y"
                                            << "cannot open the results database postgresql://station:***@127.0.0.1:1/"
                                               "results?sslmode=x%20y: unusable connection option sslmode";
        // A mistyped scheme is no file name: refused, and never shown (it may
        // carry a password).
        const char* const forms =
            "; expected sqlite:PATH, a file path, or postgresql://user[:password]@host[:port]/dbname";
        QTest::newRow("postgresql:/") << "postgresql:/station:hunter2@127.0.0.1:1/results"
                                      << QStringLiteral(
                                             "cannot open the results database: postgresql: must be followed by //") +
                                             forms;
        QTest::newRow("psql://") << "psql://station:hunter2@127.0.0.1:1/results"
                                 << QStringLiteral(
                                        "cannot open the results database: the scheme psql: is not supported") +
                                        forms;
        QTest::newRow("mysql://") << "mysql://station:hunter2@h/results"
                                  << QStringLiteral(
                                         "cannot open the results database: the scheme mysql: is not supported") +
                                         forms;
        QTest::newRow("password as an option, server not there")
            << "postgresql://station@127.0.0.1:1/results?sslmode=disable&password=hunter2"
            << "cannot open the results database postgresql://station@127.0.0.1:1/results?sslmode=disable&password=***: ";
        // Nothing listens on port 1 of the loopback: refused at once.
        QTest::newRow("server not there")
            << "postgresql://station:hunter2@127.0.0.1:1/results"
            << "cannot open the results database postgresql://station:***@127.0.0.1:1/results: ";
    }

    void open_failure()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        if (url.startsWith("postgres") && !QSqlDatabase::isDriverAvailable("QPSQL"))
            QSKIP("the Qt PostgreSQL driver is not installed");
        QString got;
        QVERIFY(!ResultsDb::open(url, &got));
        // A text ending in ": " is followed by the driver's own words.
        if (error.endsWith(": "))
            QVERIFY2(got.startsWith(error) && got.size() > error.size(), qPrintable(got));
        else
            QCOMPARE(got, error);
        QVERIFY(!got.contains("hunter2"));
    }

    void run_verdict_data()
    {
        // One letter a step (p f u s e t i m: pass, fail, unreachable,
        // skipped, error, timeout, interrupted, missing), a digit after it
        // for a step's try past the first (all of one name).
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("all pass") << "pp"
                                  << "pass";
        QTest::newRow("skipped ignored") << "psp"
                                         << "pass";
        QTest::newRow("a failure") << "pfp"
                                   << "fail";
        QTest::newRow("unreachable over fail") << "fu"
                                               << "unreachable";
        QTest::newRow("error over timeout over fail") << "fte"
                                                      << "error";
        QTest::newRow("interrupted over missing") << "mi"
                                                  << "interrupted";
        QTest::newRow("nothing ran") << "ss"
                                     << "skipped";
        QTest::newRow("no steps") << ""
                                  << "skipped";
        QTest::newRow("passed at the second try") << "fp2"
                                                  << "pass";
        QTest::newRow("failed at the last try") << "pe2f3"
                                                << "fail";
    }

    void run_verdict()
    {
        QFETCH(QString, steps);
        QFETCH(QString, verdict);
        const QMap<QChar, Verdict> letters{
            {'p', Verdict::Pass},  {'f', Verdict::Fail},    {'u', Verdict::Unreachable}, {'s', Verdict::Skipped},
            {'e', Verdict::Error}, {'t', Verdict::Timeout}, {'i', Verdict::Interrupted}, {'m', Verdict::Missing}};
        BoardRun r;
        for (QChar c : steps) {
            if (c.isDigit())
                r.steps.back().attempt = c.digitValue();
            else
                r.steps.push_back(step("x", letters.value(c)));
        }
        QCOMPARE(verdict_text(r.verdict()), verdict);
        QCOMPARE(to_json(r).value("verdict").toString(), verdict);
        QVERIFY(!verdict_from_text("PASS"));
    }

    void redaction_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        QTest::newRow("password") << "postgresql://u:s3cret@db.example:5432/results"
                                  << "postgresql://u:***@db.example:5432/results";
        QTest::newRow("password with @") << "postgres://u:p@ss@h/results"
                                         << "postgres://u:***@h/results";
        QTest::newRow("no password") << "postgresql://u@h/results"
                                     << "postgresql://u@h/results";
        QTest::newRow("port, no user") << "postgresql://h:5432/results"
                                       << "postgresql://h:5432/results";
        QTest::newRow("@ forgotten") << "postgresql://u:s3cret/results"
                                     << "postgresql://u:***/results";
        QTest::newRow("sqlite") << "sqlite:/tmp/a:b@c"
                                << "sqlite:/tmp/a:b@c";
        QTest::newRow("password as an option") << "postgresql://u@h/results?sslmode=require&password=s3cret"
                                               << "postgresql://u@h/results?sslmode=require&password=***";
        QTest::newRow("both, @ in the option") << "postgresql://u:s3cret@h/r?PassWord=a@b&x=1"
                                               << "postgresql://u:***@h/r?PassWord=***&x=1";
        QTest::newRow("unknown scheme") << "psql://u:s3cret@h/results"
                                        << "(an address of unknown kind)";
    }

    void redaction()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QCOMPARE(redacted_url(url), shown);
    }
};

QTEST_GUILESS_MAIN(ResultsDbTest)
#include "results_db_test.moc"
