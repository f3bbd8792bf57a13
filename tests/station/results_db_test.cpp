// The results database on SQLite and on a real PostgreSQL server: runs read
// back as written, filters, the schema version, and that a run interrupted
// half-way leaves nothing behind. The PostgreSQL rows need LIDAR_TEST_PG_URL
// (scripts/test starts a server and sets it).

#include "station/results_db.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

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
    int count(const QString& table)
    {
        QSqlQuery q(QSqlDatabase::database(_name, false));
        if (!q.exec("SELECT COUNT(*) FROM " + table) || !q.next())
            return -1;
        return q.value(0).toInt();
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
#define BACKEND_URL(url)                                                                                 \
    QFETCH(QString, backend);                                                                            \
    const QString url = fresh_url(backend);                                                              \
    if (url.isEmpty())                                                                                   \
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
        for (const char* t : {"station_step", "station_run", "schema_version"})
            raw.exec(QString("DROP TABLE IF EXISTS %1").arg(t));
        return url;
    }

    void backends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

private slots:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void round_trip_and_filters_data() { backends(); }
    void round_trip_and_filters()
    {
        BACKEND_URL(url);
        const std::vector<BoardRun> written = {
            board_run("00:60:6E:90:51:01", 10,
                      {step("info", Verdict::Pass, "firmware v1.2.0.7"),
                       step("stream", Verdict::Fail, "8.1 frames/s, below 9 — \"slow\"",
                            QJsonObject{{"fps", 8.1}, {"lost", 0}, {"points", QJsonArray{360, 359}}})}),
            board_run("00:60:6E:90:51:02", 20, {step("connect", Verdict::Unreachable, "Connection refused")}),
            board_run("00:60:6E:90:51:01", 30,
                      {step("info", Verdict::Pass), step("upgrade", Verdict::Skipped, "not in the plan")}),
        };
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
        }
        // A second opening finds the schema and the runs.
        QString error;
        auto db = ResultsDb::open(url, &error);
        QVERIFY2(db, qPrintable(error));

        struct Case {
            const char* what;
            ResultsFilter filter;
            std::vector<int> expected;  // indexes into written, newest first
        };
        const Case cases[] = {
            {"all", {}, {2, 1, 0}},
            {"one board, any case", {QDateTime(), "00:60:6e:90:51:01", 0}, {2, 0}},
            {"since, inclusive", {at(20, 125), QString(), 0}, {2, 1}},
            {"newest one", {QDateTime(), QString(), 1}, {2}},
            {"board and limit", {QDateTime(), "00:60:6E:90:51:01", 1}, {2}},
            {"unknown board", {QDateTime(), "00:00:00:00:00:00", 0}, {}},
        };
        for (const Case& c : cases) {
            const std::vector<BoardRun> got = db->list(c.filter, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(got.size() == c.expected.size(), c.what);
            for (size_t i = 0; i < got.size(); ++i) {
                QVERIFY2(got[i].id > 0, c.what);
                QVERIFY2(comparable(got[i]) == comparable(written[c.expected[i]]),
                         qPrintable(QString(c.what) + ": " + QJsonDocument(to_json(got[i])).toJson()));
            }
        }
        QCOMPARE(db->list({}, &error)[1].verdict(), Verdict::Unreachable);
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
            QVERIFY(raw.exec("INSERT INTO schema_version (version) VALUES (2)"));
        }
        QVERIFY(!ResultsDb::open(url, &error));
        QVERIFY2(error.startsWith("cannot use the results database ") &&
                     error.endsWith(": its schema version 2 is newer than this program's 1; a newer lidarctl is needed"),
                 qPrintable(error));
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
            board_run("00:60:6E:90:51:02", 20, {step("info", Verdict::Pass), step("stream", Verdict::Pass)}),
            &error));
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
        const char* const forms = "; expected sqlite:PATH, a file path, or postgresql://user[:password]@host[:port]/dbname";
        QTest::newRow("postgresql:/") << "postgresql:/station:hunter2@127.0.0.1:1/results"
                                      << QStringLiteral("cannot open the results database: postgresql: must be followed by //") + forms;
        QTest::newRow("psql://") << "psql://station:hunter2@127.0.0.1:1/results"
                                 << QStringLiteral("cannot open the results database: the scheme psql: is not supported") + forms;
        QTest::newRow("mysql://") << "mysql://station:hunter2@h/results"
                                  << QStringLiteral("cannot open the results database: the scheme mysql: is not supported") + forms;
        QTest::newRow("password as an option, server not there")
            << "postgresql://station@127.0.0.1:1/results?sslmode=disable&password=hunter2"
            << "cannot open the results database postgresql://station@127.0.0.1:1/results?sslmode=disable&password=***: ";
        // Nothing listens on port 1 of the loopback: refused at once.
        QTest::newRow("server not there") << "postgresql://station:hunter2@127.0.0.1:1/results"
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
        QTest::addColumn<QString>("steps");  // one letter a step: p f u s
        QTest::addColumn<QString>("verdict");
        QTest::newRow("all pass") << "pp" << "pass";
        QTest::newRow("skipped ignored") << "psp" << "pass";
        QTest::newRow("a failure") << "pfp" << "fail";
        QTest::newRow("unreachable over fail") << "fu" << "unreachable";
        QTest::newRow("nothing ran") << "ss" << "skipped";
        QTest::newRow("no steps") << "" << "skipped";
    }

    void run_verdict()
    {
        QFETCH(QString, steps);
        QFETCH(QString, verdict);
        BoardRun r;
        for (QChar c : steps)
            r.steps.push_back(step("x", *verdict_from_text(c == 'p'   ? "pass"
                                                            : c == 'f' ? "fail"
                                                            : c == 'u' ? "unreachable"
                                                                       : "skipped")));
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
        QTest::newRow("password with @") << "postgres://u:p@ss@h/results" << "postgres://u:***@h/results";
        QTest::newRow("no password") << "postgresql://u@h/results" << "postgresql://u@h/results";
        QTest::newRow("port, no user") << "postgresql://h:5432/results" << "postgresql://h:5432/results";
        QTest::newRow("@ forgotten") << "postgresql://u:s3cret/results" << "postgresql://u:***/results";
        QTest::newRow("sqlite") << "sqlite:/tmp/a:b@c" << "sqlite:/tmp/a:b@c";
        QTest::newRow("password as an option") << "postgresql://u@h/results?sslmode=require&password=s3cret"
                                               << "postgresql://u@h/results?sslmode=require&password=***";
        QTest::newRow("both, @ in the option") << "postgresql://u:s3cret@h/r?PassWord=a@b&x=1"
                                               << "postgresql://u:***@h/r?PassWord=***&x=1";
        QTest::newRow("unknown scheme") << "psql://u:s3cret@h/results" << "(an address of unknown kind)";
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
