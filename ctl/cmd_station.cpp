// lidarctl station: runs a test plan on each board, N boards at a time, and
// records one result per board.

#include "core/factory_defaults.h"
#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl/discover.h"
#include "ctl/results_writer.h"
#include "ctl/scan_listener.h"
#include "ctl/station_report.h"
#include "ctl/station_runner.h"
#include "ctl/subcommands.h"
#include "station/junit.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSysInfo>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

QCommandLineOption hidden(const QString& name, const QString& description, const QString& value)
{
    QCommandLineOption o(name, description, value);
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    return o;
}

}  // namespace

int run_station(const QStringList& args)
{
    CtlParser cli(
        QStringLiteral("station --plan PLAN.toml [--db URL] [--parallel N] [--junit FILE] [--json] "
                       "(TARGET... | --discover)"),
        QStringLiteral(
            "Runs a test plan on each board and records one result per board.\n\n"
            "The plan (TOML) names the checks in their order: info, config, motor_test,\n"
            "stream, upgrade, and the limits; a bad plan is refused (exit 2) before any\n"
            "board is touched, naming the line and the key. The boards come from the\n"
            "command line or from one discovery exchange (--discover). --parallel N tests\n"
            "N boards at once, each on its own connection. A board that stops answering\n"
            "has its remaining steps skipped and its run counts as unreachable.\n\n"
            "One line per board is printed (with --json one JSON object), and one run per\n"
            "board is recorded in the results database: --db sqlite:PATH (or a bare PATH),\n"
            "or postgresql://user[:password]@host[:port]/dbname; without --db the file\n"
            "lidar-results.sqlite in the working directory. A run that could not be\n"
            "recorded is reported as not recorded (exit 4). List runs with\n"
            "'lidarctl results'. The exit code is the worst over all boards; 2 also\n"
            "for a bad plan, 4 also when the plan cannot be read, the database cannot\n"
            "be opened (nothing is tested then) or the JUnit report cannot be written.\n\n"
            "--timeout and --connect-timeout, when given, replace the plan's limits."));
    cli.add({QStringLiteral("plan"), QStringLiteral("The test plan (TOML)."), QStringLiteral("PLAN.toml")});
    cli.add({QStringLiteral("db"), QStringLiteral("The results database (lidar-results.sqlite)."), QStringLiteral("URL")});
    cli.add({QStringLiteral("parallel"), QStringLiteral("Boards tested at once (1)."), QStringLiteral("N")});
    cli.add({QStringLiteral("junit"), QStringLiteral("Also write a JUnit XML report, one test case per board step."),
             QStringLiteral("FILE")});
    cli.add({QStringLiteral("discover"), QStringLiteral("Test the boards one discovery exchange finds.")});
    cli.add({QStringLiteral("discover-target"),
             QStringLiteral("Where discovery requests go (10.10.10.255)."), QStringLiteral("ADDR")});
    cli.add({QStringLiteral("discover-port"), QStringLiteral("The boards' discovery port (5000)."), QStringLiteral("P")});
    cli.add({QStringLiteral("discover-timeout"), QStringLiteral("How long answers are awaited, in seconds (3)."),
             QStringLiteral("S")});
    cli.add({QStringLiteral("bind"), QStringLiteral("Local address discovery sends from (all)."), QStringLiteral("ADDR")});
    cli.add({QStringLiteral("scan-port"),
             QStringLiteral("Local UDP port the boards stream to, for the stream check (7000)."), QStringLiteral("P")});
    // For tests and benchmarks on simulated boards: the local port discovery
    // answers come back to (0: any free one), and shorter motor-test pauses.
    cli.add(hidden(QStringLiteral("discover-local-port"), QStringLiteral("Local discovery port."), QStringLiteral("P")));
    cli.add(hidden(QStringLiteral("motor-settle"), QStringLiteral("Motor test pause before the speed check."),
                   QStringLiteral("S")));
    cli.add(hidden(QStringLiteral("motor-stop-settle"), QStringLiteral("Motor test pause before the stop check."),
                   QStringLiteral("S")));
    // For tests: the results database's time limit (results_db_timeout_s).
    cli.add(hidden(QStringLiteral("db-timeout"), QStringLiteral("Results database time limit."), QStringLiteral("S")));
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("A board, HOST[:PORT]."), QStringLiteral("[TARGET...]"));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    QCommandLineParser& p = cli.parser();

    // ---- the command line ----
    if (!p.isSet(QStringLiteral("plan")))
        return cli.usage_error(QStringLiteral("--plan is required"));
    const bool discover = p.isSet(QStringLiteral("discover"));
    const QStringList targets = p.positionalArguments();
    if (discover == !targets.isEmpty())
        return cli.usage_error(QStringLiteral("give either TARGET... or --discover"));
    std::vector<StationBoard> boards;
    for (const QString& t : targets) {
        const std::optional<BoardAddress> b = cli.board(t);
        if (!b)
            return int(ExitCode::Usage);
        boards.push_back({*b, {}, {}, {}});
    }
    bool ok = true;
    const int parallel = int(cli.number(QStringLiteral("parallel"), 1, 1, 256, &ok));
    const int scan_port = ok ? int(cli.number(QStringLiteral("scan-port"), FACTORY_SCAN_PORT, 1, 65535, &ok)) : 0;
    DiscoverySettings ds;
    if (ok) {
        ds.target_address = p.value(QStringLiteral("discover-target"));
        ds.target_port = int(cli.number(QStringLiteral("discover-port"), 0, 1, 65535, &ok));
    }
    if (ok)
        ds.timeout_s = cli.number(QStringLiteral("discover-timeout"), ds.timeout_s, 0.05, 600, &ok);
    if (ok)
        ds.local_port = int(cli.number(QStringLiteral("discover-local-port"), -1, 0, 65535, &ok));
    ds.bind_address = p.value(QStringLiteral("bind"));
    if (ok)
        timings().motor_test_settle_s =
            cli.number(QStringLiteral("motor-settle"), timings().motor_test_settle_s, 0, 60, &ok);
    if (ok)
        timings().motor_test_stop_settle_s =
            cli.number(QStringLiteral("motor-stop-settle"), timings().motor_test_stop_settle_s, 0, 60, &ok);
    if (ok)
        timings().results_db_timeout_s =
            cli.number(QStringLiteral("db-timeout"), timings().results_db_timeout_s, 0.1, 3600, &ok);
    if (!ok)
        return int(ExitCode::Usage);

    Output out(cli.json());

    // ---- the plan, before any board is touched ----
    const QString plan_path = p.value(QStringLiteral("plan"));
    if (!QFileInfo(plan_path).isFile() || !QFileInfo(plan_path).isReadable()) {
        out.error(QString(), QStringLiteral("%1: cannot read the plan").arg(plan_path));
        return int(ExitCode::FileError);
    }
    QString error;
    const std::optional<Plan> plan = load_plan(plan_path, &error);
    if (!plan) {
        for (const QString& line : error.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out.error(QString(), line);
        return int(ExitCode::Usage);
    }
    StationSettings settings;
    settings.reply_timeout_s = p.isSet(QStringLiteral("timeout")) ? cli.reply_timeout_s() : plan->limits.reply_timeout_s;
    settings.board_time_limit_s = plan->limits.board_time_limit_s;
    settings.station_host = QSysInfo::machineHostName();
    settings.show_log = cli.show_log();
    if (!p.isSet(QStringLiteral("connect-timeout")))
        timings().link_connect_timeout_s = plan->limits.connect_timeout_s;
    timings().motor_test_reply_timeout_s = settings.reply_timeout_s;

    // ---- where results go ----
    const QString db_url = p.value(QStringLiteral("db"));
    ResultsWriter db;
    // A database call still held by a server that stopped answering cannot be
    // waited for: what there is to say is said, and the process ends.
    auto leave = [&db](int code) {
        if (db.stuck()) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        }
        return code;
    };
    if (!db.open(db_url, &error)) {
        out.error(QString(), QStringLiteral("results database: %1").arg(error));
        return leave(int(ExitCode::FileError));
    }

    // ---- one receiver for every board's stream ----
    std::unique_ptr<ScanListener> listener;
    for (const PlanStep& s : plan->steps) {
        if (s.kind != StepKind::Stream || listener)
            continue;
        listener = std::make_unique<ScanListener>();
        if (!listener->listen(scan_port, &error)) {
            out.error(QString(), QStringLiteral("--scan-port %1: %2").arg(scan_port).arg(error));
            return int(ExitCode::Usage);
        }
    }

    QEventLoop loop;
    // ---- the boards from discovery ----
    if (discover) {
        out.progress(QStringLiteral("discovering boards…"));
        QString discover_error;
        discover_boards(ds, &loop, [&](const QVector<DeviceInfo>& found, const QString& e) {
            discover_error = e;
            for (const DeviceInfo& d : found) {
                BoardAddress a;
                a.host = d.ip;
                if (d.tcp_port != 0)
                    a.port = d.tcp_port;
                boards.push_back({a, d.mac, d.serial_number, d.firmware});
            }
            loop.quit();
        });
        loop.exec();
        out.progress(QString());
        if (!discover_error.isEmpty()) {
            out.error(QString(), discover_error);
            return int(ExitCode::Unreachable);
        }
        if (boards.empty()) {
            out.error(QString(), QStringLiteral("no boards answered the discovery request"));
            return int(ExitCode::Unreachable);
        }
    }

    // ---- the run ----
    Station station(*plan, settings, listener.get(), parallel);
    for (const StationBoard& b : boards)
        station.add_board(b);
    ExitCode worst = ExitCode::Passed;
    std::vector<BoardRun> runs;
    int unrecorded = int(boards.size());  // runs not back from the database yet
    bool station_done = false;
    QObject::connect(&station, &Station::progress, &loop, [&out](const QString& text) { out.progress(text); });
    // Each run goes to the database as its board finishes; its line is
    // printed once the database has said whether it took it.
    QObject::connect(&station, &Station::board_finished, &db, &ResultsWriter::record);
    QObject::connect(&db, &ResultsWriter::recorded, &loop, [&](const BoardRun& run, bool recorded, const QString& why) {
        ExitCode board_code = ExitCode(board_run_exit_code(run));
        if (!recorded)
            board_code = worse(board_code, ExitCode::FileError);
        worst = worse(worst, board_code);
        QJsonObject o = board_run_json(run);
        o.insert(QStringLiteral("recorded"), recorded);
        if (!recorded)
            o.insert(QStringLiteral("ok"), false);
        out.result(o, board_run_line(run) + (recorded ? QString() : QStringLiteral("  NOT RECORDED")));
        for (const StepResult& s : run.steps) {
            if (s.verdict == Verdict::Fail || s.verdict == Verdict::Unreachable)
                out.error(run.target, QStringLiteral("%1: %2").arg(s.name, s.message));
        }
        if (!recorded)
            out.error(run.target, QStringLiteral("not recorded: %1").arg(why));
        runs.push_back(run);
        if (--unrecorded == 0 && station_done)
            loop.quit();
    });
    QObject::connect(&station, &Station::all_finished, &loop, [&] {
        station_done = true;
        if (unrecorded == 0)
            loop.quit();
    });
    station.start();
    loop.exec();
    out.progress(QString());
    if (p.isSet(QStringLiteral("junit"))) {
        if (!write_junit(p.value(QStringLiteral("junit")), runs, &error)) {
            out.error(QString(), QStringLiteral("JUnit report: %1").arg(error));
            worst = worse(worst, ExitCode::FileError);
        }
    }
    return leave(int(worst));
}
