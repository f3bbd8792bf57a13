#include "station/results_schema.h"

// Version 1: times as ISO 8601 UTC texts with milliseconds (their order as
// texts is their order in time), figures as JSON texts, on both backends.
static QStringList schema_v1(bool postgres)
{
    const QString id =
        postgres ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    return {
        QStringLiteral("CREATE TABLE station_run ("
                       "id %1, target TEXT NOT NULL, ip TEXT NOT NULL, mac TEXT NOT NULL, "
                       "serial TEXT NOT NULL, firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL, "
                       "started_utc TEXT NOT NULL, ended_utc TEXT, station_host TEXT NOT NULL, "
                       "plan_name TEXT NOT NULL, plan_hash TEXT NOT NULL, verdict TEXT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE TABLE station_step ("
                       "run_id BIGINT NOT NULL REFERENCES station_run(id) ON DELETE CASCADE, "
                       "seq INTEGER NOT NULL, name TEXT NOT NULL, verdict TEXT NOT NULL, "
                       "message TEXT NOT NULL, figures TEXT NOT NULL, started_utc TEXT, ended_utc TEXT, "
                       "PRIMARY KEY (run_id, seq))"),
        QStringLiteral("CREATE INDEX station_run_started ON station_run (started_utc)"),
        QStringLiteral("CREATE INDEX station_run_mac ON station_run (mac)"),
    };
}

// Version 2: typed on PostgreSQL (times timestamptz, figures jsonb; SQLite
// keeps its texts, which its date and JSON functions read); who ran the line,
// on which fixture and slot; the try of a step; the measurements; an index on
// the serial; the view of each run with its steps.
static QStringList schema_v2(bool postgres)
{
    QStringList s;
    if (postgres) {
        for (const char* table : {"station_run", "station_step"})
            for (const char* column : {"started_utc", "ended_utc"})
                s << QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE TIMESTAMPTZ USING %2::TIMESTAMPTZ")
                         .arg(QLatin1String(table), QLatin1String(column));
        s << QStringLiteral("ALTER TABLE station_step ALTER COLUMN figures TYPE JSONB USING figures::JSONB");
    }
    const QString real = postgres ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL");
    s << QStringLiteral("ALTER TABLE station_run ADD COLUMN operator_name TEXT NOT NULL DEFAULT ''")
      << QStringLiteral("ALTER TABLE station_run ADD COLUMN fixture TEXT NOT NULL DEFAULT ''")
      << QStringLiteral("ALTER TABLE station_run ADD COLUMN slot INTEGER NOT NULL DEFAULT 0")
      << QStringLiteral("ALTER TABLE station_step ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1")
      << QStringLiteral("CREATE INDEX station_run_serial ON station_run (serial)")
      // step and attempt repeat the step row's, so that a measurement is
      // found by the step's name without a join.
      << QStringLiteral("CREATE TABLE station_measurement ("
                        "run_id BIGINT NOT NULL, step_seq INTEGER NOT NULL, seq INTEGER NOT NULL, "
                        "step TEXT NOT NULL, attempt INTEGER NOT NULL, name TEXT NOT NULL, value %1, "
                        "unit TEXT NOT NULL, low %1, high %1, outcome TEXT NOT NULL, "
                        "PRIMARY KEY (run_id, step_seq, seq), FOREIGN KEY (run_id, step_seq) "
                        "REFERENCES station_step (run_id, seq) ON DELETE CASCADE)")
             .arg(real)
      << QStringLiteral("CREATE INDEX station_measurement_name ON station_measurement (name)")
      << QStringLiteral("CREATE VIEW station_result AS SELECT "
                        "r.id AS run_id, r.started_utc AS run_started, r.ended_utc AS run_ended, "
                        "r.verdict AS run_verdict, r.target, r.ip, r.mac, r.serial, r.firmware_before, "
                        "r.firmware_after, r.station_host, r.plan_name, r.plan_hash, r.operator_name, r.fixture, "
                        "r.slot, s.seq, s.name AS step, s.attempt, s.verdict AS step_verdict, s.message, s.figures, "
                        "s.started_utc AS step_started, s.ended_utc AS step_ended "
                        "FROM station_run r LEFT JOIN station_step s ON s.run_id = r.id");
    return s;
}

std::vector<QStringList> results_schema_steps(bool postgres)
{
    return {schema_v1(postgres), schema_v2(postgres)};
}
