#include "station/results_db.h"
#include "station/results_schema.h"

#include <QAtomicInteger>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <cmath>
#include <map>

namespace {

const QString DEFAULT_FILE = QStringLiteral("lidar-results.sqlite");

// What an address names: an SQLite file (sqlite:PATH or a bare path), a
// PostgreSQL server (postgresql:// or postgres://), or something else, which
// is refused without being shown (a mistyped scheme may carry a password).
enum class AddressKind {
    Sqlite,
    Postgres,
    Unknown
};

AddressKind address_kind(const QString& url)
{
    static const QRegularExpression scheme_re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
    const QRegularExpressionMatch m = scheme_re.match(url);
    if (!m.hasMatch())
        return AddressKind::Sqlite;
    const QString scheme = m.captured(1).toLower();
    if (scheme == QLatin1String("sqlite"))
        return AddressKind::Sqlite;
    if ((scheme == QLatin1String("postgresql") || scheme == QLatin1String("postgres")) &&
        url.midRef(m.capturedLength()).startsWith(QLatin1String("//")))
        return AddressKind::Postgres;
    return AddressKind::Unknown;
}

const char* ADDRESS_FORMS = "expected sqlite:PATH, a file path, or postgresql://user[:password]@host[:port]/dbname";

QString sql_error(const QSqlError& e)
{
    QString t = e.text().simplified();
    return t.isEmpty() ? QStringLiteral("unknown database error") : t;
}

// Texts are stored as "" rather than NULL, so a run reads back as it was written.
QVariant text_value(const QString& s)
{
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

QVariant time_value(const QDateTime& t)
{
    return t.isValid() ? QVariant(station_time_text(t)) : QVariant(QVariant::String);
}

const char* RUN_COLUMNS = "r.id, r.target, r.ip, r.mac, r.serial, r.firmware_before, r.firmware_after, %1, "
                          "%2, r.station_host, r.plan_name, r.plan_hash, r.operator_name, r.fixture, r.slot";

// A measured value: a value no number can stand for (not measured) is stored as NULL.
QVariant number_value(double v)
{
    return std::isfinite(v) ? QVariant(v) : QVariant(QVariant::Double);
}

QVariant limit_value(const std::optional<double>& v)
{
    return v && std::isfinite(*v) ? QVariant(*v) : QVariant(QVariant::Double);
}

}  // namespace

QString redacted_url(const QString& url_in)
{
    const AddressKind kind = address_kind(url_in);
    if (kind == AddressKind::Unknown)
        return QStringLiteral("(an address of unknown kind)");
    if (kind != AddressKind::Postgres)
        return url_in;
    QString url = url_in;
    // Any connection option that names a password ("password", "sslpassword").
    static const QRegularExpression option_re(QStringLiteral("([?&][^=&#]*password[^=&#]*=)[^&#]*"),
                                              QRegularExpression::CaseInsensitiveOption);
    url.replace(option_re, QStringLiteral("\\1***"));
    const int start = url.indexOf(QLatin1String("://")) + 3;
    int query = url.indexOf(QLatin1Char('?'), start);
    if (query < 0)
        query = url.size();
    const int at = url.lastIndexOf(QLatin1Char('@'), query - 1);
    if (at >= start) {
        const int colon = url.indexOf(QLatin1Char(':'), start);
        if (colon < 0 || colon > at)
            return url;
        return url.left(colon + 1) + QStringLiteral("***") + url.mid(at);
    }
    // No user part: a "host:port" whose port is no number may be a password
    // written without the "@"; it is hidden all the same.
    int end = url.indexOf(QLatin1Char('/'), start);
    if (end < 0 || end > query)
        end = query;
    const int colon = url.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon > end)
        return url;
    static const QRegularExpression digits(QStringLiteral("^\\d*$"));
    if (digits.match(url.mid(colon + 1, end - colon - 1)).hasMatch())
        return url;
    return url.left(colon + 1) + QStringLiteral("***") + url.mid(end);
}

QString results_sqlite_path(const QString& url)
{
    if (address_kind(url) != AddressKind::Sqlite)
        return QString();
    QString path = url;
    if (path.startsWith(QLatin1String("sqlite:"), Qt::CaseInsensitive))
        path = path.mid(7);
    return path.isEmpty() ? QDir::current().filePath(DEFAULT_FILE) : path;
}

std::unique_ptr<ResultsDb> ResultsDb::open(const QString& url_in, QString* error)
{
    static QAtomicInteger<quint64> counter;
    std::unique_ptr<ResultsDb> self(new ResultsDb);
    self->_connection = QStringLiteral("lidar_results_%1").arg(counter.fetchAndAddRelaxed(1));
    self->_redacted = redacted_url(url_in);

    auto refuse = [&](const QString& why) {
        if (error)
            *error = self->fail(QStringLiteral("cannot open the results database"), why);
        return nullptr;
    };

    const AddressKind kind = address_kind(url_in);
    if (kind == AddressKind::Unknown) {
        if (error) {
            // The scheme alone is shown: the rest may carry a password.
            const QString scheme = url_in.left(url_in.indexOf(QLatin1Char(':'))).toLower();
            const bool postgres = scheme == QLatin1String("postgresql") || scheme == QLatin1String("postgres");
            *error = QStringLiteral("cannot open the results database: %1; ")
                         .arg(postgres ? QStringLiteral("%1: must be followed by //").arg(scheme)
                                       : QStringLiteral("the scheme %1: is not supported").arg(scheme)) +
                     QLatin1String(ADDRESS_FORMS);
        }
        return nullptr;
    }
    if (kind == AddressKind::Postgres) {
        self->_backend = QStringLiteral("postgresql");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            return refuse(QStringLiteral("the Qt PostgreSQL driver QPSQL is not installed (libqt5sql5-psql)"));
        const QUrl url(url_in, QUrl::StrictMode);
        const QString dbname = url.path().mid(1);
        if (!url.isValid() || !url.path().startsWith(QLatin1Char('/')) || dbname.isEmpty() ||
            dbname.contains(QLatin1Char('/')))
            return refuse(QStringLiteral("expected postgresql://user[:password]@host[:port]/dbname"));
        if (url.userName().isEmpty())
            return refuse(QStringLiteral("no user name in the address"));
        QStringList options;
        QStringList given;
        QString option_password;
        static const QRegularExpression key_re(QStringLiteral("^[a-z_]+$"));
        static const QRegularExpression value_re(QStringLiteral("^[A-Za-z0-9_.,/-]+$"));
        for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
            // libpq takes the password as an option too; it never goes into
            // a message, whatever it holds.
            if (item.first == QLatin1String("password")) {
                option_password = item.second;
                continue;
            }
            if (!key_re.match(item.first).hasMatch() || !value_re.match(item.second).hasMatch())
                return refuse(QStringLiteral("unusable connection option %1").arg(item.first));
            given << item.first;
            options << item.first + QLatin1Char('=') + item.second;
        }
        // A server that does not answer, or a link that goes silent, must not
        // hold the station: connecting has a time limit, and a connection
        // whose peer stopped acknowledging is dropped by the kernel.
        const std::pair<const char*, const char*> defaults[] = {
            {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "5"},
            {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "15000"},
        };
        for (const auto& d : defaults) {
            if (!given.contains(QLatin1String(d.first)))
                options << QLatin1String(d.first) + QLatin1Char('=') + QLatin1String(d.second);
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), self->_connection);
        db.setHostName(url.host());
        if (url.port() > 0)
            db.setPort(url.port());
        db.setDatabaseName(dbname);
        db.setUserName(url.userName(QUrl::FullyDecoded));
        QString password = url.password(QUrl::FullyDecoded);
        if (password.isEmpty())
            password = option_password;
        db.setPassword(password.isEmpty() ? qEnvironmentVariable("PGPASSWORD") : password);
        db.setConnectOptions(options.join(QLatin1Char(';')));
    } else {
        self->_backend = QStringLiteral("sqlite");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
            return refuse(QStringLiteral("the Qt SQLite driver QSQLITE is not installed (libqt5sql5-sqlite)"));
        QString path = url_in;
        if (path.startsWith(QLatin1String("sqlite:"), Qt::CaseInsensitive))
            path = path.mid(7);
        if (path.isEmpty())
            path = QDir::current().filePath(DEFAULT_FILE);
        if (url_in.isEmpty())
            self->_redacted = path;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), self->_connection);
        db.setDatabaseName(path);
        // Several station processes may share one file: wait for a writer
        // rather than fail at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }

    QString why;
    if (!self->connect_db(&why) || !self->ensure_schema(&why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    return self;
}

ResultsDb::~ResultsDb()
{
    if (_connection.isEmpty() || !QSqlDatabase::contains(_connection))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        close(db);
    }
    QSqlDatabase::removeDatabase(_connection);
}

QString ResultsDb::fail(const QString& what, const QString& why) const
{
    return QStringLiteral("%1 %2: %3").arg(what, _redacted, why);
}

bool ResultsDb::connect_db(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    if (db.isOpen())
        return true;
    if (!db.open()) {
        *error = fail(QStringLiteral("cannot open the results database"), sql_error(db.lastError()));
        return false;
    }
    QSqlQuery q(db);
    if (_backend == QLatin1String("sqlite"))
        q.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    else {  // the server's notices ("already exists, skipping") are no news to the station's output
        q.exec(QStringLiteral("SET client_min_messages TO WARNING"));
        // A statement held up on the server (a lock, a stuck disk) ends with
        // an error rather than holding the station.
        q.exec(QStringLiteral("SET statement_timeout = 10000"));
    }
    return true;
}

bool ResultsDb::check_writable(QString* error)
{
    QString why;
    if (!connect_db(&why)) {
        *error = why;
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    auto refuse = [&](const QString& reason) {
        if (db.isOpen())
            db.rollback();
        close(db);
        *error = fail(QStringLiteral("cannot write to the results database"), reason);
        return false;
    };
    if (!db.transaction())
        return refuse(sql_error(db.lastError()));
    // A run's rows, rolled back: the same statements a run takes, so a file
    // that is read-only or on a full disk, or a role without the right to
    // insert, is found before any board is tested.
    BoardRun probe;
    probe.started = QDateTime::currentDateTimeUtc();
    probe.ended = probe.started;
    probe.plan_name = QStringLiteral("(write check)");
    StepResult step;
    step.name = QStringLiteral("(write check)");
    step.measurements.push_back(Measurement{QStringLiteral("(write check)"), 0, QString(), 0.0, 0.0, Verdict::Pass});
    probe.steps.push_back(step);
    QString reason;
    if (!insert_run(db, probe, nullptr, &reason))
        return refuse(reason);
    if (!db.rollback())
        return refuse(sql_error(db.lastError()));
    return true;
}

int ResultsDb::stored_version(QSqlDatabase& db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next())
        return -1;
    const QVariant v = q.value(0);
    return v.isNull() ? 0 : v.toInt();
}

bool ResultsDb::ensure_schema(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    auto newer = [&](int version) {
        *error =
            fail(QStringLiteral("cannot use the results database"),
                 QStringLiteral("its schema version %1 is newer than this program's %2; a newer lidarctl is needed")
                     .arg(version)
                     .arg(SCHEMA_VERSION));
        return false;
    };
    // The usual case, without a lock or a write: a read-only file can be listed.
    {
        const int v = stored_version(db);
        if (v == SCHEMA_VERSION)
            return true;
        if (v > SCHEMA_VERSION)
            return newer(v);
    }
    // Create or migrate, in one transaction taken by one station at a time:
    // on PostgreSQL under an advisory lock held to its end, on SQLite with the
    // file's write lock taken at its start. A station that waited finds the
    // work done. Any failure rolls it all back: the rows stay as they were.
    QString last;
    int migrating_from = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSqlQuery q(db);
        bool ok = postgres()
                      ? db.transaction() &&
                            q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(RESULTS_SCHEMA_LOCK_KEY))
                      : q.exec(QStringLiteral("BEGIN IMMEDIATE"));
        ok = ok && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        const int from = ok ? stored_version(db) : -1;
        if (from > SCHEMA_VERSION) {
            db.rollback();
            return newer(from);
        }
        ok = ok && from >= 0;
        if (from > 0)
            migrating_from = from;
        if (ok && from < SCHEMA_VERSION) {
            // Rewriting a large table may take longer than one statement's
            // usual time limit; the caller's own time limit still holds.
            if (postgres() && from > 0)
                ok = q.exec(QStringLiteral("SET LOCAL statement_timeout = 0"));
            const std::vector<QStringList> steps = results_schema_steps(postgres());
            for (int v = from; ok && v < SCHEMA_VERSION; ++v)
                for (const QString& statement : steps[size_t(v)])
                    ok = ok && q.exec(statement);
            ok = ok &&
                 q.exec(from == 0
                            ? QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(SCHEMA_VERSION)
                            : QStringLiteral("UPDATE schema_version SET version = %1").arg(SCHEMA_VERSION));
        }
        if (!ok)
            last = sql_error(q.lastError().isValid() ? q.lastError() : db.lastError());
        q.finish();
        if (ok && db.commit())
            return true;
        if (ok)
            last = sql_error(db.lastError());
        db.rollback();
    }
    *error = migrating_from > 0 ? fail(QStringLiteral("cannot update the results database"),
                                       QStringLiteral("schema version %1 to %2, nothing changed: %3")
                                           .arg(migrating_from)
                                           .arg(SCHEMA_VERSION)
                                           .arg(last))
                                : fail(QStringLiteral("cannot create the results tables in"), last);
    return false;
}

QString ResultsDb::time_param() const
{
    return postgres() ? QStringLiteral("CAST(? AS TIMESTAMPTZ)") : QStringLiteral("?");
}

QString ResultsDb::json_param() const
{
    return postgres() ? QStringLiteral("CAST(? AS JSONB)") : QStringLiteral("?");
}

QString ResultsDb::time_column(const QString& column) const
{
    return postgres()
               ? QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')").arg(column)
               : column;
}

QString ResultsDb::json_column(const QString& column) const
{
    return postgres() ? QStringLiteral("CAST(%1 AS TEXT)").arg(column) : column;
}

QSqlQuery* ResultsDb::statement(QSqlDatabase& db, const QString& sql, QString* reason)
{
    std::unique_ptr<QSqlQuery>& q = _statements[sql];
    if (!q) {
        q = std::make_unique<QSqlQuery>(db);
        if (!q->prepare(sql)) {
            // One that could not be prepared says why; binding values to it
            // would only report a parameter count mismatch.
            *reason = sql_error(q->lastError());
            _statements.erase(sql);
            return nullptr;
        }
    }
    return _statements[sql].get();
}

void ResultsDb::close(QSqlDatabase& db)
{
    _statements.clear();  // they belong to the connection
    db.close();
}

bool ResultsDb::insert_run(QSqlDatabase& db, const BoardRun& run, qint64* id_out, QString* reason)
{
    auto failed = [reason](QSqlQuery& q) {
        *reason = sql_error(q.lastError());
        q.finish();
        return false;
    };
    // The same statements serve every run (prepared once on the
    // connection); a run's steps go in one statement, and its measurements
    // in one for every MEASUREMENT_ROWS: three exchanges with a server a run,
    // however many steps and figures it has.
    QSqlQuery* q = statement(
        db,
        QStringLiteral("INSERT INTO station_run (target, ip, mac, serial, firmware_before, firmware_after, "
                       "started_utc, ended_utc, station_host, plan_name, plan_hash, verdict, operator_name, fixture, "
                       "slot) VALUES (?, ?, ?, ?, ?, ?, %1, %1, ?, ?, ?, ?, ?, ?, ?) RETURNING id")
            .arg(time_param()),
        reason);
    if (!q)
        return false;
    for (const QVariant& v : {text_value(run.target), text_value(run.ip), text_value(run.mac), text_value(run.serial),
                              text_value(run.firmware_before), text_value(run.firmware_after), time_value(run.started),
                              time_value(run.ended), text_value(run.station_host), text_value(run.plan_name),
                              text_value(run.plan_hash), QVariant(verdict_text(run.verdict())),
                              text_value(run.operator_name), text_value(run.fixture), QVariant(run.slot)})
        q->addBindValue(v);
    if (!q->exec() || !q->next())
        return failed(*q);
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (_fail_after_run_row && id_out && (_fail_target.isEmpty() || run.target == _fail_target)) {
        *reason = QStringLiteral("interrupted after the run's row (test)");
        return false;
    }
    // Rows of `rows` tuples of `tuple`, in statements of at most `per` rows.
    auto rows_sql = [](const QString& head, const QString& tuple, int rows) {
        QStringList tuples;
        for (int i = 0; i < rows; ++i)
            tuples << tuple;
        return head + tuples.join(QStringLiteral(", "));
    };
    if (!run.steps.empty()) {
        q = statement(db,
                      rows_sql(QStringLiteral("INSERT INTO station_step (run_id, seq, name, verdict, message, "
                                              "figures, started_utc, ended_utc, attempt) VALUES "),
                               QStringLiteral("(?, ?, ?, ?, ?, %1, %2, %2, ?)").arg(json_param(), time_param()),
                               int(run.steps.size())),
                      reason);
        if (!q)
            return false;
        int seq = 0;
        for (const StepResult& s : run.steps) {
            for (const QVariant& v :
                 {QVariant(id), QVariant(seq++), text_value(s.name), QVariant(verdict_text(s.verdict)),
                  text_value(s.message),
                  QVariant(QString::fromUtf8(QJsonDocument(s.figures).toJson(QJsonDocument::Compact))),
                  time_value(s.started), time_value(s.ended), QVariant(s.attempt)})
                q->addBindValue(v);
        }
        if (!q->exec())
            return failed(*q);
        q->finish();
    }
    // The measurements, each with its step's number.
    std::vector<std::pair<int, const StepResult*>> owners;
    std::vector<const Measurement*> measurements;
    for (size_t i = 0; i < run.steps.size(); ++i)
        for (const Measurement& m : run.steps[i].measurements) {
            owners.emplace_back(int(i), &run.steps[i]);
            measurements.push_back(&m);
        }
    std::vector<int> index_in_step(measurements.size());
    for (size_t k = 0; k < measurements.size(); ++k)
        index_in_step[k] = k > 0 && owners[k].first == owners[k - 1].first ? index_in_step[k - 1] + 1 : 0;
    for (size_t from = 0; from < measurements.size(); from += MEASUREMENT_ROWS) {
        const size_t to = std::min(measurements.size(), from + MEASUREMENT_ROWS);
        q = statement(db,
                      rows_sql(QStringLiteral("INSERT INTO station_measurement (run_id, step_seq, seq, step, attempt, "
                                              "name, value, unit, low, high, outcome) VALUES "),
                               QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), int(to - from)),
                      reason);
        if (!q)
            return false;
        for (size_t k = from; k < to; ++k) {
            const StepResult& s = *owners[k].second;
            const Measurement& x = *measurements[k];
            for (const QVariant& v :
                 {QVariant(id), QVariant(owners[k].first), QVariant(index_in_step[k]), text_value(s.name),
                  QVariant(s.attempt), text_value(x.name), number_value(x.value), text_value(x.unit),
                  limit_value(x.low), limit_value(x.high), QVariant(verdict_text(x.outcome))})
                q->addBindValue(v);
        }
        if (!q->exec())
            return failed(*q);
        q->finish();
    }
    if (id_out)
        *id_out = id;
    return true;
}

bool ResultsDb::record(const BoardRun& run, QString* error, qint64* id_out)
{
    const RecordOutcome o = record_all({run}).front();
    if (!o.ok && error)
        *error = o.error;
    if (o.ok && id_out)
        *id_out = o.id;
    return o.ok;
}

std::vector<ResultsDb::RecordOutcome> ResultsDb::record_all(const std::vector<BoardRun>& runs)
{
    std::vector<RecordOutcome> out(runs.size());
    std::vector<size_t> to_write;  // the runs that may be written
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].started.isValid())
            to_write.push_back(i);
        else
            out[i].error = fail(QStringLiteral("run not recorded in"), QStringLiteral("the run has no start time"));
    }
    _last_commit_ms = 0;
    if (to_write.empty())
        return out;
    QString why;
    if (!connect_db(&why)) {
        for (size_t i : to_write)
            out[i].error = why;
        return out;
    }
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    // The transaction itself failed: none of its runs is there.
    auto give_up = [&](const QString& reason) {
        if (db.isOpen())  // a lost connection is closed by the driver already
            db.rollback();
        // The connection may be the cause: the next run connects afresh.
        close(db);
        for (size_t i : to_write) {
            out[i].ok = false;
            out[i].id = 0;
            if (out[i].error.isEmpty())
                out[i].error = fail(QStringLiteral("run not recorded in"), reason);
        }
        return out;
    };
    if (!db.transaction())
        return give_up(sql_error(db.lastError()));
    // One run alone is the transaction; several take a savepoint each, so
    // that a run whose rows fail is undone alone and the others stay.
    const bool savepoints = to_write.size() > 1;
    QSqlQuery sp(db);
    for (size_t i : to_write) {
        if (savepoints && !sp.exec(QStringLiteral("SAVEPOINT station_run")))
            return give_up(sql_error(sp.lastError()));
        QString reason;
        if (insert_run(db, runs[i], &out[i].id, &reason)) {
            out[i].ok = true;
            if (savepoints && !sp.exec(QStringLiteral("RELEASE SAVEPOINT station_run")))
                return give_up(sql_error(sp.lastError()));
            continue;
        }
        if (!savepoints)
            return give_up(reason);
        out[i].id = 0;
        out[i].error = fail(QStringLiteral("run not recorded in"), reason);
        if (!sp.exec(QStringLiteral("ROLLBACK TO SAVEPOINT station_run")) ||
            !sp.exec(QStringLiteral("RELEASE SAVEPOINT station_run")))
            return give_up(reason);  // the transaction went with the run (a lost connection)
    }
    sp.finish();
    QElapsedTimer commit_time;
    commit_time.start();
    const bool committed = db.commit();
    _last_commit_ms = commit_time.nsecsElapsed() / 1e6;
    if (!committed)
        return give_up(sql_error(db.lastError()));
    return out;
}

std::vector<BoardRun> ResultsDb::list(const ResultsFilter& filter, QString* error)
{
    std::vector<BoardRun> runs;
    QString why;
    if (!connect_db(&why)) {
        if (error)
            *error = why;
        return runs;
    }
    QSqlDatabase db = QSqlDatabase::database(_connection, false);

    // Every value is bound; only the shape of the statement depends on the filter.
    QString where = QStringLiteral(" WHERE 1 = 1");
    QVariantList binds;
    if (filter.since.isValid()) {
        where += QStringLiteral(" AND r.started_utc >= ") + time_param();
        binds << station_time_text(filter.since);
    }
    if (filter.until.isValid()) {
        where += QStringLiteral(" AND r.started_utc < ") + time_param();
        binds << station_time_text(filter.until);
    }
    if (!filter.mac.isEmpty()) {
        where += QStringLiteral(" AND UPPER(r.mac) = UPPER(?)");
        binds << filter.mac;
    }
    if (!filter.serial.isEmpty()) {
        where += QStringLiteral(" AND r.serial = ?");
        binds << filter.serial;
    }
    if (!filter.plan.isEmpty()) {
        where += QStringLiteral(" AND r.plan_name = ?");
        binds << filter.plan;
    }
    for (const VerdictCondition& c : filter.verdicts) {
        QStringList marks;
        for (size_t i = 0; i < c.verdicts.size(); ++i)
            marks << QStringLiteral("?");
        const QString in = QStringLiteral(" IN (%1)").arg(marks.join(QStringLiteral(", ")));
        if (c.step.isEmpty()) {
            where += QStringLiteral(" AND r.verdict") + in;
        } else {
            // The step's last try is what the run kept of it.
            where += QStringLiteral(" AND EXISTS (SELECT 1 FROM station_step s WHERE s.run_id = r.id AND s.name = ? "
                                    "AND s.verdict") +
                     in +
                     QStringLiteral(" AND s.attempt = (SELECT MAX(t.attempt) FROM station_step t "
                                    "WHERE t.run_id = s.run_id AND t.name = s.name))");
            binds << c.step;
        }
        for (Verdict v : c.verdicts)
            binds << verdict_text(v);
    }
    QString selection =
        QStringLiteral(" FROM station_run r") + where + QStringLiteral(" ORDER BY r.started_utc DESC, r.id DESC");
    if (filter.limit > 0) {
        selection += QStringLiteral(" LIMIT ?");
        binds << filter.limit;
    }

    auto failed = [&](QSqlQuery& q) {
        const QString reason = sql_error(q.lastError());
        q.finish();
        db.rollback();
        close(db);
        if (error)
            *error = fail(QStringLiteral("cannot read the results database"), reason);
        runs.clear();
        return runs;
    };
    auto run_query = [&](QSqlQuery& q, const QString& sql) {
        q.setForwardOnly(true);
        if (!q.prepare(sql))
            return false;
        for (const QVariant& v : binds)
            q.addBindValue(v);
        return q.exec();
    };

    // One transaction, so the steps read belong to the runs read.
    db.transaction();
    std::map<qint64, size_t> index;
    {
        QSqlQuery q(db);
        if (!run_query(q, QStringLiteral("SELECT ") +
                              QString::fromLatin1(RUN_COLUMNS)
                                  .arg(time_column(QStringLiteral("r.started_utc")),
                                       time_column(QStringLiteral("r.ended_utc"))) +
                              selection))
            return failed(q);
        while (q.next()) {
            BoardRun r;
            r.id = q.value(0).toLongLong();
            r.target = q.value(1).toString();
            r.ip = q.value(2).toString();
            r.mac = q.value(3).toString();
            r.serial = q.value(4).toString();
            r.firmware_before = q.value(5).toString();
            r.firmware_after = q.value(6).toString();
            r.started = station_time_from_text(q.value(7).toString());
            r.ended = station_time_from_text(q.value(8).toString());
            r.station_host = q.value(9).toString();
            r.plan_name = q.value(10).toString();
            r.plan_hash = q.value(11).toString();
            r.operator_name = q.value(12).toString();
            r.fixture = q.value(13).toString();
            r.slot = q.value(14).toInt();
            index[r.id] = runs.size();
            runs.push_back(std::move(r));
        }
    }
    if (!runs.empty()) {
        const QString these_runs = QStringLiteral(" WHERE run_id IN (SELECT r.id") + selection + QStringLiteral(")");
        // (run, step's seq) → where the step stands in runs.
        std::map<std::pair<qint64, int>, std::pair<size_t, size_t>> steps;
        {
            QSqlQuery q(db);
            if (!run_query(q, QStringLiteral("SELECT run_id, seq, name, verdict, message, %1, %2, %3, attempt "
                                             "FROM station_step")
                                      .arg(json_column(QStringLiteral("figures")),
                                           time_column(QStringLiteral("started_utc")),
                                           time_column(QStringLiteral("ended_utc"))) +
                                  these_runs + QStringLiteral(" ORDER BY run_id, seq")))
                return failed(q);
            while (q.next()) {
                const auto it = index.find(q.value(0).toLongLong());
                if (it == index.end())
                    continue;
                StepResult s;
                s.name = q.value(2).toString();
                // A verdict text this program does not know reads as a failure,
                // never as a pass.
                s.verdict = verdict_from_text(q.value(3).toString()).value_or(Verdict::Fail);
                s.message = q.value(4).toString();
                s.figures = QJsonDocument::fromJson(q.value(5).toString().toUtf8()).object();
                s.started = station_time_from_text(q.value(6).toString());
                s.ended = station_time_from_text(q.value(7).toString());
                s.attempt = q.value(8).toInt();
                std::vector<StepResult>& list = runs[it->second].steps;
                steps[{it->first, q.value(1).toInt()}] = {it->second, list.size()};
                list.push_back(std::move(s));
            }
        }
        QSqlQuery q(db);
        if (!run_query(q, QStringLiteral("SELECT run_id, step_seq, name, value, unit, low, high, outcome "
                                         "FROM station_measurement") +
                              these_runs + QStringLiteral(" ORDER BY run_id, step_seq, seq")))
            return failed(q);
        auto number = [&q](int column) {
            const QVariant v = q.value(column);
            return v.isNull() ? std::optional<double>() : std::optional<double>(v.toDouble());
        };
        while (q.next()) {
            const auto it = steps.find({q.value(0).toLongLong(), q.value(1).toInt()});
            if (it == steps.end())
                continue;
            Measurement x;
            x.name = q.value(2).toString();
            x.value = number(3).value_or(std::nan(""));
            x.unit = q.value(4).toString();
            x.low = number(5);
            x.high = number(6);
            x.outcome = verdict_from_text(q.value(7).toString()).value_or(Verdict::Fail);
            runs[it->second.first].steps[it->second.second].measurements.push_back(std::move(x));
        }
    }
    db.commit();
    if (error)
        error->clear();
    return runs;
}
