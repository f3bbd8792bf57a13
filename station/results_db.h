#pragma once
// The station's results database: one row per board run and one per step, in
// an SQLite file (the default) or on a PostgreSQL server shared by the stations
// of a line. Reached through Qt SQL's drivers.
//
// Addresses:
//   ""                          lidar-results.sqlite in the working directory
//   sqlite:PATH, or a bare PATH an SQLite file (created when missing)
//   postgresql://user[:password]@host[:port]/dbname[?sslmode=...&connect_timeout=...]
//   postgres://...              the same; without a password, PGPASSWORD is used
//   (a password may also be given as the option ?password=...)
//
// The schema is created on first use and carries its version (schema_version);
// a database of an older version is brought up to date when it is opened,
// every row kept, in one transaction that stations opening the same database
// at the same moment take in turn; a database of a newer version is refused.
// A run is written in one transaction: when anything fails (a crash, a lost
// connection), none of it is there, and record() says it was not recorded.
//
// Tables (version 2): station_run (one row a board run), station_step (one a
// step, each try of a retried step a row of its own), station_measurement
// (one a figure a step measured, with unit, limits and outcome), and the view
// station_result (each run with its steps). On PostgreSQL times are
// timestamptz and figures jsonb; on SQLite times are ISO 8601 UTC texts
// ("2024-05-01T08:30:00.125Z", ordered as texts) and figures JSON texts.
//
// One object serves the thread that opened it (a Qt SQL connection's rule).

#include "station/run_result.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <map>
#include <memory>
#include <vector>

// A condition on verdicts: the run's own (step empty), or the last try of
// the step of that name. Met by any of the verdicts listed.
struct VerdictCondition {
    QString step;
    std::vector<Verdict> verdicts;
};

// Which runs list() gives; every condition set must hold.
struct ResultsFilter {
    QDateTime since;  // runs started at or after; invalid: all
    QDateTime until;  // runs started before; invalid: all
    QString mac;      // one board (case does not matter); empty: all
    QString serial;   // one board by its serial; empty: all
    QString plan;     // the plan's name; empty: all
    std::vector<VerdictCondition> verdicts;
    int limit = 0;  // newest this many; 0: all
};

class ResultsDb {
public:
    static constexpr int SCHEMA_VERSION = 2;

    // Opens (and on first use creates) the database; nothing and *error when
    // that fails. Error texts never carry the password.
    static std::unique_ptr<ResultsDb> open(const QString& url, QString* error);
    ~ResultsDb();
    ResultsDb(const ResultsDb&) = delete;
    ResultsDb& operator=(const ResultsDb&) = delete;

    // Writes the run and its steps, all or nothing; on success *id (when
    // given) is the run's number. After a failure (for instance a lost
    // connection) the next call connects afresh.
    bool record(const BoardRun& run, QString* error, qint64* id = nullptr);

    // What record_all() did with one run: recorded, with its number, or not,
    // and why.
    struct RecordOutcome {
        bool ok = false;
        qint64 id = 0;
        QString error;
    };
    // Writes the runs in one transaction, each all or nothing on its own: a
    // run whose rows fail is undone alone (a savepoint each) and the others
    // are recorded; when the transaction itself fails (a lost connection, the
    // commit) none is. One commit for all: a line whose boards finish
    // together waits for one commit, not for one per board. The outcomes in
    // the order of `runs`.
    std::vector<RecordOutcome> record_all(const std::vector<BoardRun>& runs);

    // How long the last record() or record_all() waited for its commit, in milliseconds (for
    // benchmarks; the whole write is the caller's to time).
    double last_commit_ms() const { return _last_commit_ms; }

    // Writes a run's rows and rolls them back: false and why when the
    // database would not take a run (read-only, full, no right to insert).
    bool check_writable(QString* error);

    // Recorded runs with their steps, newest first.
    std::vector<BoardRun> list(const ResultsFilter& filter, QString* error);

    // "sqlite" or "postgresql".
    QString backend() const { return _backend; }
    // The address with any password replaced by "***".
    QString url() const { return _redacted; }

    // Makes record() fail right after the run's row was written, as a crash or
    // a lost connection at that point would: for every run, or for the runs
    // of one target.
    void set_fail_after_run_row_for_testing(bool fail, const QString& target = QString())
    {
        _fail_after_run_row = fail;
        _fail_target = target;
    }

private:
    ResultsDb() = default;
    bool connect_db(QString* error);
    bool ensure_schema(QString* error);
    // The version the database's schema_version holds; 0 for none (a fresh
    // database), -1 when it cannot be read.
    int stored_version(QSqlDatabase& db);
    bool postgres() const { return _backend == QLatin1String("postgresql"); }
    // SQL for one value bound as text: the column's own type on PostgreSQL.
    QString time_param() const;
    QString json_param() const;
    // SQL that reads a time column as its ISO 8601 text, a figures column as JSON text.
    QString time_column(const QString& column) const;
    QString json_column(const QString& column) const;
    QString fail(const QString& what, const QString& why) const;
    // The run's row and its steps' rows, inside the caller's transaction.
    bool insert_run(QSqlDatabase& db, const BoardRun& run, qint64* id, QString* reason);
    // The statement `sql`, prepared on the connection at its first use and
    // kept while the connection is; null and *reason when it cannot be.
    QSqlQuery* statement(QSqlDatabase& db, const QString& sql, QString* reason);
    // Closes the connection, with the statements prepared on it.
    void close(QSqlDatabase& db);
    // Measurements in one statement at most (11 values each: within
    // SQLite's oldest limit of 999 values a statement).
    static constexpr size_t MEASUREMENT_ROWS = 64;

    QString _connection;
    QString _backend;
    QString _redacted;
    bool _fail_after_run_row = false;
    QString _fail_target;
    std::map<QString, std::unique_ptr<QSqlQuery>> _statements;
    double _last_commit_ms = 0;
};

// url with every password of a postgresql:// address (before the host, or
// as a connection option) replaced by "***"; an address of no known kind is
// not shown at all.
QString redacted_url(const QString& url);

// The file an SQLite address names (the default file for ""); empty for any
// other address.
QString results_sqlite_path(const QString& url);
