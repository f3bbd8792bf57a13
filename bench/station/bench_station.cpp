// Station throughput: boards per hour for `lidarctl station --parallel N` on a
// line of simulated boards on loopback, with the factory plan
// (examples/factory.toml, which has no upgrade) and the default timings.
// Prints, asserts nothing.
//
//   bench_station [rounds=1] [parallel=1,4,8] [boards=8] [stations=1] [db=sqlite]
//
// P6: the floor is what the plan itself waits on one board: the motor test's
// two pauses (3.0 s + 0.5 s) and the stream check's seconds (3). With N boards
// in parallel the floor throughput is N x 3600 / that floor; the targets are
// at least 0.9 x the floor at 8 in parallel, 0.95 x at 64, and 0.9 x for four
// stations of 16 boards writing into one PostgreSQL server at once.
//
// The real lidarctl program runs each station, as on a line; the boards run
// in this process on 127.0.0.2 and up (board i at 127.0.0.(2+i)). With
// several stations the line is cut into equal shares, each station with its
// share of the boards, a scan port of its own and, unless `db` names a server
// (postgresql://...), an SQLite file of its own; all of them start at once.
// The plan's network expectations that name the factory addresses (ip,
// gateway, remote_ip) are left out, since every board of a line has its own
// address; nothing that waits is changed.
//
// Besides the throughput each round says where the processor time went:
// the stations' (lidarctl, all of them), the simulated boards' (this
// process), and with a server the server's; and the results database's side:
// the writes as the stations' writers timed them (--db-timings): each
// transaction (the runs that finished while the one before was written go
// together) whole and its commit alone, and for each run the time from its
// end to its commit. With a server, before the first round
// the results tables are dropped, so that the stations opening it together
// create them (once: schema_version must hold one row); after each round every
// run, step and measurement the stations reported is counted in the tables,
// and the database's deadlocks, commits and rollbacks are shown.
// BENCH_STATION_KEEP=DIR keeps each station's JSON output there, for a look
// at each board's steps.

#include "bench/support/bench_args.h"
#include "core/timings.h"
#include "station/plan.h"
#include "support/free_ports.h"
#include "support/sim_line.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The factory plan without the address expectations a line cannot meet.
QByteArray line_plan(QString* error)
{
    QFile f(QStringLiteral(LIDAR_SOURCE_DIR "/examples/factory.toml"));
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return {};
    }
    QByteArray out;
    static const QRegularExpression address_key(QStringLiteral("^\\s*(ip|gateway|remote_ip)\\s*="));
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!address_key.match(QString::fromUtf8(line)).hasMatch())
            out += line + '\n';
    }
    return out;
}

double plan_floor_s(const Plan& plan)
{
    double s = 0;
    for (const PlanStep& step : plan.steps) {
        if (step.kind() == StepKind::MotorTest)
            s += timings().motor_test_settle_s + timings().motor_test_stop_settle_s;
        if (step.kind() == StepKind::Stream)
            s += step.stream()->seconds;
    }
    return s;
}

double cpu_s(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of every process named `name` now running (their threads
// included) and of their children that ended, from /proc: the database
// server's, whose processes are no children of ours (a station's connection
// ends with it; the server's main process has waited for it by then).
double cpu_of_processes(const QByteArray& name)
{
    static const double tick = double(sysconf(_SC_CLK_TCK));
    double s = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.isEmpty() || !pid[0].isDigit())
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < open || stat.mid(open + 1, close - open - 1) != name)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 14)  // utime, stime, cutime and cstime: the line's 14th to 17th fields
            s += (fields[11].toDouble() + fields[12].toDouble() + fields[13].toDouble() + fields[14].toDouble()) / tick;
    }
    return s;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// One station process of a round.
struct Station {
    std::unique_ptr<QProcess> process;
    QString fixture;
    QString timings_path;
    QDateTime began;
    QDateTime ended;
    QByteArray out;
};

struct Round {
    double wall_s = 0;
    double lead_s = 0;  // a station's start until its first board's run began (the largest)
    double tail_s = 0;  // a station's last board's end until the station ended (the largest)
    int passed = 0;
    int rows = 0;      // JSON lines: runs the stations reported
    int recorded = 0;  // of those, recorded in the database
    int steps = 0;     // the reported runs' steps and measurements
    int measurements = 0;
    QList<qint64> ids;  // the recorded runs' numbers
    double slowest_board_s = 0;
    int worst_code = 0;
    double station_cpu_s = 0;
    double sim_cpu_s = 0;
    double server_cpu_s = -1;
    std::vector<double> write_ms, commit_ms;  // per transaction
    std::vector<double> recorded_after_ms;    // per run: queued until committed
};

QStringList station_args(const QString& plan, const QString& db, uint16_t scan_port, int parallel,
                         const QString& fixture, const QString& timings_path)
{
    return {QStringLiteral("station"),
            QStringLiteral("--plan"),
            plan,
            QStringLiteral("--db"),
            db,
            QStringLiteral("--parallel"),
            QString::number(parallel),
            QStringLiteral("--json"),
            QStringLiteral("--scan-port"),
            QString::number(scan_port),
            QStringLiteral("--fixture"),
            fixture,
            QStringLiteral("--db-timings"),
            timings_path};
}

void read_station(Station& s, Round* r)
{
    QDateTime first_start, last_end;
    for (const QByteArray& l : s.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        if (o.isEmpty())
            continue;
        ++r->rows;
        r->passed += o.value(QStringLiteral("ok")).toBool();
        if (o.value(QStringLiteral("recorded")).toBool()) {
            ++r->recorded;
            r->ids << qint64(o.value(QStringLiteral("id")).toDouble());
        }
        for (const QJsonValue& step : o.value(QStringLiteral("steps")).toArray()) {
            ++r->steps;
            r->measurements += step.toObject().value(QStringLiteral("measurements")).toArray().size();
        }
        const QDateTime a = QDateTime::fromString(o.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
        const QDateTime b = QDateTime::fromString(o.value(QStringLiteral("ended")).toString(), Qt::ISODateWithMs);
        r->slowest_board_s = std::max(r->slowest_board_s, a.msecsTo(b) / 1000.0);
        if (!first_start.isValid() || a < first_start)
            first_start = a;
        if (!last_end.isValid() || b > last_end)
            last_end = b;
    }
    if (first_start.isValid()) {
        r->lead_s = std::max(r->lead_s, s.began.msecsTo(first_start) / 1000.0);
        r->tail_s = std::max(r->tail_s, last_end.msecsTo(s.ended) / 1000.0);
    }
    QFile t(s.timings_path);
    QByteArray last_transaction;
    if (t.open(QIODevice::ReadOnly)) {
        for (const QByteArray& l : t.readAll().split('\n')) {
            // TRANSACTION RUNS QUEUED WRITE COMMIT: one line a run, the
            // transaction's figures once per transaction.
            const QList<QByteArray> f = l.simplified().split(' ');
            if (f.size() < 5)
                continue;
            const double write = f[3].toDouble();
            r->recorded_after_ms.push_back(f[2].toDouble() + write);
            if (f[0] != last_transaction) {
                last_transaction = f[0];
                r->write_ms.push_back(write);
                r->commit_ms.push_back(f[4].toDouble());
            }
        }
    }
}

// The results database on a PostgreSQL server, as the bench sees it.
class Server {
public:
    explicit Server(const QString& url) : url_(url)
    {
        const QUrl u(url);
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench"));
        db_.setHostName(u.host());
        if (u.port() > 0)
            db_.setPort(u.port());
        db_.setDatabaseName(u.path().mid(1));
        db_.setUserName(u.userName(QUrl::FullyDecoded));
        db_.setPassword(u.password(QUrl::FullyDecoded));
    }
    bool open(QString* error)
    {
        if (!db_.open()) {
            *error = db_.lastError().text();
            return false;
        }
        QSqlQuery(db_).exec(QStringLiteral("SET client_min_messages TO WARNING"));
        return true;
    }
    // The station's tables gone: the next stations create them.
    bool drop(QString* error)
    {
        QSqlQuery q(db_);
        for (const char* s : {"DROP VIEW IF EXISTS station_result", "DROP TABLE IF EXISTS station_measurement",
                              "DROP TABLE IF EXISTS station_step", "DROP TABLE IF EXISTS station_run",
                              "DROP TABLE IF EXISTS schema_version"}) {
            if (!q.exec(QLatin1String(s))) {
                *error = q.lastError().text();
                return false;
            }
        }
        return true;
    }
    qint64 number(const QString& sql)
    {
        QSqlQuery q(db_);
        return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
    }
    // deadlocks, commits, rollbacks of the database so far.
    std::array<qint64, 3> counters()
    {
        // The statistics of the current transaction's snapshot: a fresh one.
        QSqlQuery q(db_);
        q.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        const QString db = db_.databaseName();
        auto one = [&](const char* column) {
            return number(
                QStringLiteral("SELECT %1 FROM pg_stat_database WHERE datname = '%2'").arg(QLatin1String(column), db));
        };
        return {one("deadlocks"), one("xact_commit"), one("xact_rollback")};
    }

private:
    QString url_;
    QSqlDatabase db_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args(
        app, QStringLiteral("Station throughput on a loopback line of simulated boards."),
        {{QStringLiteral("rounds"), QStringLiteral("Rounds per --parallel value (1).")},
         {QStringLiteral("parallel"), QStringLiteral("The --parallel values, comma-separated (1,4,8).")},
         {QStringLiteral("boards"), QStringLiteral("Boards on the line, 127.0.0.2 on (8).")},
         {QStringLiteral("stations"), QStringLiteral("Station processes at once, each with its share (1).")},
         {QStringLiteral("db"), QStringLiteral("sqlite (a file per station, the default) or a "
                                               "postgresql:// address all of them share; its tables are dropped.")}});
    const int rounds = std::max(1, args.whole(0, 1));
    const int boards = std::clamp(args.whole(2, 8), 1, SimLine::MAX_BOARDS);
    const int stations = std::clamp(args.whole(3, 1), 1, boards);
    const int share = boards / stations;  // boards a station; the rest of the line stays idle
    std::vector<int> parallels;
    for (const QString& v : args.text(1, QStringLiteral("1,4,8")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        parallels.push_back(std::clamp(v.toInt(), 1, share));
    const QString db_arg = args.text(4, QStringLiteral("sqlite"));
    const bool server = db_arg.startsWith(QLatin1String("postgres"));

    QTemporaryDir dir;
    QString error;
    const QByteArray plan_text = line_plan(&error);
    const QString plan_path = dir.filePath(QStringLiteral("line.toml"));
    QFile pf(plan_path);
    if (plan_text.isEmpty() || !pf.open(QIODevice::WriteOnly) || pf.write(plan_text) != plan_text.size()) {
        std::fprintf(stderr, "bench_station: cannot write the plan: %s\n", error.toUtf8().constData());
        return 1;
    }
    pf.close();
    const std::optional<Plan> plan = load_plan(plan_path, &error);
    if (!plan) {
        std::fprintf(stderr, "bench_station: %s\n", error.toUtf8().constData());
        return 1;
    }
    const double floor_s = plan_floor_s(*plan);

    std::unique_ptr<Server> pg;
    if (server) {
        pg = std::make_unique<Server>(db_arg);
        if (!pg->open(&error)) {
            std::fprintf(stderr, "bench_station: %s\n", error.toUtf8().constData());
            return 1;
        }
    }

    // Each station's boards stream to its own port.
    std::vector<uint16_t> scan_ports;
    for (int k = 0; k < stations; ++k)
        scan_ports.push_back(free_udp_port());
    SimLine line(boards, scan_ports[0]);
    for (int i = 0; i < boards; ++i)
        line.options(i).scan_target_port = scan_ports[size_t(std::min(i / share, stations - 1))];
    std::string err;
    if (!line.start(&err)) {
        std::fprintf(stderr, "bench_station: %s\n", err.c_str());
        return 1;
    }
    std::printf("P6 station throughput: %d boards on loopback, %d station%s of %d, results in %s, plan '%s' "
                "(%zu steps), floor %.2f s per board\n",
                boards, stations, stations == 1 ? "" : "s", share,
                server ? "one PostgreSQL database" : "SQLite (a file a station)", plan->name.toUtf8().constData(),
                plan->steps.size(), floor_s);
    std::printf("%-8s %-5s %-7s %-8s %-8s %-7s %-9s %-9s %-11s %-9s %-7s %-7s %-7s %-22s\n", "parallel", "round",
                "wall s", "boards/h", "floor/h", "x floor", "passed", "slowest s", "lead/tail s", "cpu ctl s", "sims s",
                "server", "load", "db: transactions, write/commit p50/p99 ms, run queued to committed p99");
    int n = 0;
    for (int parallel : parallels) {
        for (int round = 1; round <= rounds; ++round) {
            ++n;
            std::array<qint64, 3> before{};
            if (pg && n == 1) {
                if (!pg->drop(&error)) {
                    std::fprintf(stderr, "bench_station: dropping the tables: %s\n", error.toUtf8().constData());
                    return 1;
                }
            }
            if (pg)
                before = pg->counters();
            Round r;
            const double children_before = cpu_s(RUSAGE_CHILDREN);
            const double self_before = cpu_s(RUSAGE_SELF);
            const double server_before = pg ? cpu_of_processes("postgres") : 0;
            std::vector<Station> st(static_cast<size_t>(stations));
            QEventLoop loop;
            int running = stations;
            QElapsedTimer t;
            t.start();
            for (int k = 0; k < stations; ++k) {
                Station& s = st[size_t(k)];
                s.fixture = QStringLiteral("bench-%1-%2").arg(n).arg(k + 1);
                s.timings_path = dir.filePath(QStringLiteral("db-timings-%1-%2").arg(n).arg(k + 1));
                const QString db =
                    server ? db_arg : dir.filePath(QStringLiteral("results-%1-%2.sqlite").arg(n).arg(k + 1));
                QStringList a = station_args(plan_path, db, scan_ports[size_t(k)], parallel, s.fixture, s.timings_path);
                for (int i = k * share; i < (k + 1) * share; ++i)
                    a << QStringLiteral("%1:%2")
                             .arg(QString::fromStdString(line.board(i).host))
                             .arg(line.board(i).command_port);
                s.process = std::make_unique<QProcess>();
                QProcess* p = s.process.get();
                QObject::connect(p, &QProcess::readyReadStandardOutput,
                                 [&s] { s.out += s.process->readAllStandardOutput(); });
                QObject::connect(p, &QProcess::readyReadStandardError, [p] {
                    const QByteArray e = p->readAllStandardError();
                    std::fprintf(stderr, "%s", e.constData());
                });
                QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                                 [&s, &r, &running, &loop](int code, QProcess::ExitStatus) {
                                     s.ended = QDateTime::currentDateTimeUtc();
                                     s.out += s.process->readAllStandardOutput();
                                     r.worst_code = std::max(r.worst_code, code);
                                     if (--running == 0)
                                         loop.quit();
                                 });
                s.began = QDateTime::currentDateTimeUtc();
                p->start(QStringLiteral(LIDARCTL), a);
            }
            loop.exec();
            r.wall_s = t.nsecsElapsed() / 1e9;
            r.station_cpu_s = cpu_s(RUSAGE_CHILDREN) - children_before;
            r.sim_cpu_s = cpu_s(RUSAGE_SELF) - self_before;
            if (pg)
                r.server_cpu_s = cpu_of_processes("postgres") - server_before;
            for (Station& s : st) {
                read_station(s, &r);
                if (qEnvironmentVariableIsSet("BENCH_STATION_KEEP")) {
                    QFile keep(qEnvironmentVariable("BENCH_STATION_KEEP") + QStringLiteral("/%1.json").arg(s.fixture));
                    if (keep.open(QIODevice::WriteOnly))
                        keep.write(s.out);
                }
            }
            double load[1] = {0};
            getloadavg(load, 1);

            const int total = share * stations;
            const double per_hour = r.wall_s > 0 ? total * 3600.0 / r.wall_s : 0;
            // N boards at a time on each station, each board taking at least the floor.
            const double waves = std::ceil(double(share) / parallel);
            const double floor_per_hour = total * 3600.0 / (waves * floor_s);
            std::printf("%-8d %-5d %-7.2f %-8.0f %-8.0f %-7.3f %4d/%-4d %-9.2f %4.2f/%-6.2f %-9.2f %-7.2f %-7s %-7.2f "
                        "%zu txn, write %.1f/%.1f, commit %.1f/%.1f, run %.1f%s\n",
                        parallel, round, r.wall_s, per_hour, floor_per_hour, per_hour / floor_per_hour, r.passed,
                        r.rows, r.slowest_board_s, r.lead_s, r.tail_s, r.station_cpu_s, r.sim_cpu_s,
                        pg ? QByteArray::number(r.server_cpu_s, 'f', 2).constData() : "-", load[0], r.write_ms.size(),
                        percentile(r.write_ms, 0.5), percentile(r.write_ms, 0.99), percentile(r.commit_ms, 0.5),
                        percentile(r.commit_ms, 0.99), percentile(r.recorded_after_ms, 0.99),
                        r.worst_code ? QByteArray(" (exit " + QByteArray::number(r.worst_code) + ")").constData() : "");
            if (pg) {
                // Every run the stations started, its steps and measurements, in the tables.
                const std::array<qint64, 3> after = pg->counters();
                QStringList ids;
                for (qint64 id : r.ids)
                    ids << QString::number(id);
                const QString of_round = QStringLiteral("fixture LIKE 'bench-%1-%%'").arg(n);
                const qint64 runs = pg->number(QStringLiteral("SELECT COUNT(*) FROM station_run WHERE ") + of_round);
                const qint64 steps = pg->number(
                    QStringLiteral(
                        "SELECT COUNT(*) FROM station_step s JOIN station_run r ON r.id = s.run_id WHERE r.") +
                    of_round);
                const qint64 measurements = pg->number(
                    QStringLiteral("SELECT COUNT(*) FROM station_measurement m JOIN station_run r ON r.id = m.run_id "
                                   "WHERE r.") +
                    of_round);
                const qint64 found = ids.isEmpty() ? 0
                                                   : pg->number(QStringLiteral("SELECT COUNT(*) FROM station_run "
                                                                               "WHERE id IN (%1)")
                                                                    .arg(ids.join(QLatin1Char(','))));
                const qint64 versions = pg->number(QStringLiteral("SELECT COUNT(*) FROM schema_version"));
                std::printf("         rows: runs %lld of %d started (%d reported, %d recorded, %lld of their ids "
                            "found), steps %lld of %d, measurements %lld of %d; schema_version rows %lld; "
                            "deadlocks %lld, commits %lld, rollbacks %lld\n",
                            runs, total, r.rows, r.recorded, found, steps, r.steps, measurements, r.measurements,
                            versions, after[0] - before[0], after[1] - before[1], after[2] - before[2]);
            }
            std::fflush(stdout);
        }
    }
    line.stop();
    return 0;
}
