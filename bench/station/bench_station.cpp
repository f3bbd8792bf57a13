// Station throughput: boards per hour for `lidarctl station --parallel` 1, 4
// and 8 on a line of 8 simulated boards on loopback, with the factory plan
// (examples/factory.toml, which has no upgrade) and the default timings.
// Prints, asserts nothing.
//
//   bench_station [rounds=1] [parallel=1,4,8]
//
// P6: the floor is what the plan itself waits on one board: the motor test's
// two pauses (3.0 s + 0.5 s) and the stream check's seconds (3). With N boards
// in parallel the floor throughput is N x 3600 / that floor; the target is at
// least 0.9 x the floor at 8 in parallel.
//
// The real lidarctl program runs each station, as on a line; the boards run
// in this process on 127.0.0.2-9. The plan's network expectations that name
// the factory addresses (ip, gateway, remote_ip) are left out, since every
// board of a line has its own address; nothing that waits is changed.

#include "bench/support/bench_args.h"
#include "core/timings.h"
#include "station/plan.h"
#include "support/free_ports.h"
#include "support/sim_line.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int BOARDS = 8;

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

struct Round {
    double wall_s = 0;
    double lead_s = 0;  // program start until the first board's run began
    double tail_s = 0;  // the last board's run ended until the program ended
    int passed = 0;
    int rows = 0;
    double slowest_board_s = 0;
    int code = -1;
};

Round run_station(const QString& plan, const QString& db, uint16_t scan_port, const SimLine& line, int parallel)
{
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     db,
                     QStringLiteral("--parallel"),
                     QString::number(parallel),
                     QStringLiteral("--json"),
                     QStringLiteral("--scan-port"),
                     QString::number(scan_port)};
    for (int i = 0; i < line.size(); ++i)
        args << QStringLiteral("%1:%2").arg(QString::fromStdString(line.board(i).host)).arg(line.board(i).command_port);
    QProcess p;
    QElapsedTimer t;
    t.start();
    const QDateTime began = QDateTime::currentDateTimeUtc();
    p.start(QStringLiteral(LIDARCTL), args);
    p.waitForFinished(600000);
    Round r;
    r.wall_s = t.nsecsElapsed() / 1e9;
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    QDateTime first_start, last_end;
    r.code = p.exitCode();
    for (const QByteArray& l : p.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        if (o.isEmpty())
            continue;
        ++r.rows;
        r.passed += o.value(QStringLiteral("ok")).toBool();
        const QDateTime a = QDateTime::fromString(o.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
        const QDateTime b = QDateTime::fromString(o.value(QStringLiteral("ended")).toString(), Qt::ISODateWithMs);
        r.slowest_board_s = std::max(r.slowest_board_s, a.msecsTo(b) / 1000.0);
        if (!first_start.isValid() || a < first_start)
            first_start = a;
        if (!last_end.isValid() || b > last_end)
            last_end = b;
    }
    r.lead_s = began.msecsTo(first_start) / 1000.0;
    r.tail_s = last_end.msecsTo(ended) / 1000.0;
    const QByteArray err = p.readAllStandardError();
    if (!err.isEmpty())
        std::fprintf(stderr, "%s", err.constData());
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args(
        app, QStringLiteral("Station throughput on a loopback line of 8 simulated boards."),
        {{QStringLiteral("rounds"), QStringLiteral("Stations run per --parallel value (1).")},
         {QStringLiteral("parallel"), QStringLiteral("The --parallel values, comma-separated (1,4,8).")}});
    const int rounds = std::max(1, args.whole(0, 1));
    std::vector<int> parallels;
    for (const QString& v : args.text(1, QStringLiteral("1,4,8")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        parallels.push_back(std::clamp(v.toInt(), 1, BOARDS));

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

    const uint16_t scan_port = free_udp_port();
    SimLine line(BOARDS, scan_port);
    std::string err;
    if (!line.start(&err)) {
        std::fprintf(stderr, "bench_station: %s\n", err.c_str());
        return 1;
    }
    std::printf("P6 station throughput: %d boards on loopback, plan '%s' (%zu steps), floor %.2f s per board\n", BOARDS,
                plan->name.toUtf8().constData(), plan->steps.size(), floor_s);
    std::printf("%-9s %-6s %-9s %-10s %-10s %-9s %-7s %-9s %-7s %-7s\n", "parallel", "round", "wall s", "boards/h",
                "floor b/h", "of floor", "passed", "slowest s", "lead s", "tail s");
    int n = 0;
    for (int parallel : parallels) {
        for (int round = 1; round <= rounds; ++round) {
            const QString db = dir.filePath(QStringLiteral("results-%1.sqlite").arg(++n));
            const Round r = run_station(plan_path, db, scan_port, line, parallel);
            const double per_hour = r.wall_s > 0 ? BOARDS * 3600.0 / r.wall_s : 0;
            // N boards at a time, each taking at least the floor.
            const double waves = std::ceil(double(BOARDS) / parallel);
            const double floor_per_hour = BOARDS * 3600.0 / (waves * floor_s);
            std::printf("%-9d %-6d %-9.2f %-10.0f %-10.0f %-9.3f %d/%-5d %-9.2f %-7.2f %-7.2f (exit %d)\n", parallel,
                        round, r.wall_s, per_hour, floor_per_hour, per_hour / floor_per_hour, r.passed, r.rows,
                        r.slowest_board_s, r.lead_s, r.tail_s, r.code);
            std::fflush(stdout);
        }
    }
    line.stop();
    return 0;
}
