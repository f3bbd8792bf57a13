// lidarctl station: runs a test plan on each board, N boards at a time, and
// records one result per board.

#include "core/factory_defaults.h"
#include "core/timings.h"
#include "ctl/cli.h"
#include "ctl/discover.h"
#include "ctl/interrupts.h"
#include "ctl/results_writer.h"
#include "ctl/scan_listener.h"
#include "ctl/station_batch.h"
#include "ctl/station_report.h"
#include "ctl/subcommands.h"
#include "station/junit.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

QCommandLineOption hidden(const QString& name, const QString& description, const QString& value)
{
    QCommandLineOption o(name, description, value);
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    return o;
}

// Waits for the next batch: a line on stdin (its text is of no account), or,
// with `watch`, the line's `expected` boards answering discovery — other
// boards than those of the batch before (`last_macs`), which stay in the
// fixture until it is emptied. False at the end of stdin or on Ctrl-C
// (SIGTERM, SIGHUP).
bool wait_for_batch(const DiscoverySettings* watch, int expected, QSet<QString>* last_macs)
{
    QEventLoop loop;
    bool line = false;
    bool ended = false;     // a line came, or stdin ended
    bool scanning = false;  // a discovery exchange is under way: the batch's own waits for its end
    std::function<void()> look;
    if (watch) {
        DiscoverySettings ds = *watch;
        ds.count = expected;
        ds.timeout_s = std::min(ds.timeout_s, 1.0);
        look = [&, ds] {
            scanning = true;
            discover_boards(ds, &loop, [&](const QVector<DeviceInfo>& found, const QString&) {
                scanning = false;
                if (ended) {
                    loop.quit();
                    return;
                }
                QSet<QString> macs;
                for (const DeviceInfo& d : found)
                    macs.insert(d.mac);
                if (macs.size() >= expected && macs != *last_macs) {
                    line = true;
                    loop.quit();
                    return;
                }
                if (macs.size() < expected)
                    last_macs->clear();  // the fixture is being emptied: the same boards may come back
                QTimer::singleShot(500, &loop, look);
            });
        };
        look();
    }
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || c == '\n') {  // a line, or the end of stdin (Ctrl-D) or it cannot be read
                line = n > 0;
                ended = true;
                notifier.setEnabled(false);
                if (!scanning)
                    loop.quit();
            }
            return;  // more of the line comes with the next notice
        }
    });
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &loop, &QEventLoop::quit);
    if (Interrupts::instance().requested())
        return false;
    loop.exec();
    return line;
}

}  // namespace

int run_station(const QStringList& args)
{
    CtlParser cli(
        QStringLiteral("station --plan PLAN.toml [--db URL] [--parallel N] [--junit FILE] [--json] [--loop] "
                       "[--operator NAME] [--fixture ID] "
                       "(TARGET... | --discover)"),
        QStringLiteral("Runs a test plan on each board and records one result per board.\n\n"
                       "The plan (TOML) names the checks in their order: info, config, motor_test,\n"
                       "stream, upgrade, and the limits; a bad plan is refused (exit 2) before any\n"
                       "board is touched, naming the line and the key. The boards come from the\n"
                       "command line or from one discovery exchange (--discover). --parallel N tests\n"
                       "N boards at once, each on its own connection. A board that cannot be\n"
                       "connected is unreachable, one that stops answering an error, one whose time\n"
                       "limit runs out a timeout; its remaining steps are skipped. A failed step is\n"
                       "tried again as the plan's retries say, and its on_fail (stop, the default,\n"
                       "or continue) says whether the board's remaining steps run.\n\n"
                       "On a terminal one line per board is redrawn in place while the line runs\n"
                       "(slot, address, serial, step, time, verdict); piped, one line per board is\n"
                       "printed in slot order; either way a summary follows, with each failure\n"
                       "(with --json one JSON object per board and no summary). --loop runs batch\n"
                       "after batch, each when Enter is pressed.\n\n"
                       "One run per board is recorded in the results database: --db sqlite:PATH (or a bare PATH),\n"
                       "or postgresql://user[:password]@host[:port]/dbname; without --db the file\n"
                       "lidar-results.sqlite in the working directory. A run that could not be\n"
                       "recorded is reported as not recorded (exit 4). List runs with\n"
                       "'lidarctl results'. The exit code is the worst over all boards; 2 also\n"
                       "for a bad plan, 4 also when the plan cannot be read, the database cannot\n"
                       "be opened (nothing is tested then) or the JUnit report cannot be written.\n\n"
                       "--timeout and --connect-timeout, when given, replace the plan's limits.\n\n"
                       "--expect N (or the plan's [line] table: boards = N, or slots = [addresses])\n"
                       "gives the line's size: each board expected and not found is recorded as a\n"
                       "run with verdict missing, and the station exits 3. Without it, --discover\n"
                       "says how many boards it found before it starts.\n\n"
                       "Ctrl-C, SIGTERM or SIGHUP: each running board undoes what its step started\n"
                       "(the motor's speed, an open upgrade, the scan), its run is recorded as\n"
                       "interrupted with the steps done, boards not started are left alone, and\n"
                       "the station exits 130. A second signal ends it at once."));
    cli.add({QStringLiteral("plan"), QStringLiteral("The test plan (TOML)."), QStringLiteral("PLAN.toml")});
    cli.add({QStringLiteral("db"), QStringLiteral("The results database (LIDARCTL_DB, else lidar-results.sqlite)."),
             QStringLiteral("URL")});
    cli.add({QStringLiteral("parallel"), QStringLiteral("Boards tested at once (1)."), QStringLiteral("N")});
    cli.add({QStringLiteral("junit"), QStringLiteral("Also write a JUnit XML report, one test case per board step."),
             QStringLiteral("FILE")});
    cli.add({QStringLiteral("discover"), QStringLiteral("Test the boards one discovery exchange finds.")});
    cli.add({QStringLiteral("loop"),
             QStringLiteral("Run batch after batch: each starts when Enter is pressed; Ctrl-D or Ctrl-C "
                            "between batches ends (with the last batch's exit code).")});
    cli.add({QStringLiteral("operator"), QStringLiteral("Who runs the line; recorded with each run."),
             QStringLiteral("NAME")});
    cli.add({QStringLiteral("fixture"), QStringLiteral("The fixture the boards sit in; recorded with each run."),
             QStringLiteral("ID")});
    cli.add({QStringLiteral("expect"),
             QStringLiteral("How many boards the line holds; each one not found is a missing run (exit 3)."),
             QStringLiteral("N")});
    cli.add({QStringLiteral("discover-target"), QStringLiteral("Where discovery requests go (10.10.10.255)."),
             QStringLiteral("ADDR")});
    cli.add(
        {QStringLiteral("discover-port"), QStringLiteral("The boards' discovery port (5000)."), QStringLiteral("P")});
    cli.add({QStringLiteral("discover-timeout"), QStringLiteral("How long answers are awaited, in seconds (3)."),
             QStringLiteral("S")});
    cli.add(
        {QStringLiteral("bind"), QStringLiteral("Local address discovery sends from (all)."), QStringLiteral("ADDR")});
    cli.add({QStringLiteral("scan-port"),
             QStringLiteral("Local UDP port the boards stream to, for the stream check (7000)."), QStringLiteral("P")});
    // For tests and benchmarks on simulated boards: the local port discovery
    // answers come back to (0: any free one), and shorter motor-test pauses.
    cli.add(
        hidden(QStringLiteral("discover-local-port"), QStringLiteral("Local discovery port."), QStringLiteral("P")));
    cli.add(hidden(QStringLiteral("motor-settle"), QStringLiteral("Motor test pause before the speed check."),
                   QStringLiteral("S")));
    cli.add(hidden(QStringLiteral("motor-stop-settle"), QStringLiteral("Motor test pause before the stop check."),
                   QStringLiteral("S")));
    // For tests: the results database's time limit (results_db_timeout_s).
    cli.add(hidden(QStringLiteral("db-timeout"), QStringLiteral("Results database time limit."), QStringLiteral("S")));
    // For benchmarks: each run's write to the results database, timed (ResultsWriter::write_timings).
    cli.add(hidden(QStringLiteral("db-timings"), QStringLiteral("File for the results database's write times."),
                   QStringLiteral("FILE")));
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("A board, HOST[:PORT]."),
                       QStringLiteral("[TARGET...]"));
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
    const int expect_boards = ok ? int(cli.number(QStringLiteral("expect"), 0, 1, 10000, &ok)) : 0;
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
    settings.reply_timeout_s =
        p.isSet(QStringLiteral("timeout")) ? cli.reply_timeout_s() : plan->limits.reply_timeout_s;
    settings.board_time_limit_s = plan->limits.board_time_limit_s;
    settings.station_host = QSysInfo::machineHostName();
    settings.show_log = cli.show_log();
    settings.operator_name = p.value(QStringLiteral("operator")).trimmed();
    settings.fixture = p.value(QStringLiteral("fixture")).trimmed();
    if (!p.isSet(QStringLiteral("connect-timeout")))
        timings().link_connect_timeout_s = plan->limits.connect_timeout_s;
    timings().motor_test_reply_timeout_s = settings.reply_timeout_s;

    // ---- the JUnit report: a path that cannot take it is found before any board is touched ----
    const QString junit_path = p.value(QStringLiteral("junit"));
    if (p.isSet(QStringLiteral("junit")) && !junit_writable(junit_path, &error)) {
        out.error(QString(), QStringLiteral("JUnit report: %1").arg(error));
        return int(ExitCode::FileError);
    }

    // ---- where results go ----
    QString db_url = p.value(QStringLiteral("db"));
    if (db_url.isEmpty())
        db_url = qEnvironmentVariable("LIDARCTL_DB");  // --db wins over the environment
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
    if (p.isSet(QStringLiteral("db-timings")) && !db.write_timings(p.value(QStringLiteral("db-timings")), &error)) {
        out.error(QString(), QStringLiteral("--db-timings: %1").arg(error));
        return int(ExitCode::FileError);
    }
    if (!db.open(db_url, &error)) {
        out.error(QString(), QStringLiteral("results database: %1").arg(error));
        return leave(int(ExitCode::FileError));
    }

    // ---- one receiver for every board's stream ----
    std::unique_ptr<ScanListener> listener;
    for (const PlanStep& s : plan->steps) {
        if (s.kind() != StepKind::Stream || listener)
            continue;
        listener = std::make_unique<ScanListener>();
        if (!listener->listen(scan_port, &error)) {
            out.error(QString(), QStringLiteral("--scan-port %1: %2").arg(scan_port).arg(error));
            return int(ExitCode::Usage);
        }
    }

    // From here a signal is the jobs' to handle: they undo what they started.
    const Interrupts::UndoScope undo_scope;
    StationBatchOptions o;
    o.settings = settings;
    o.listener = listener.get();
    o.parallel = parallel;
    o.discover = discover;
    o.discovery = ds;
    o.expect_boards = expect_boards;
    o.junit_path = p.isSet(QStringLiteral("junit")) ? junit_path : QString();
    o.colour = out.colour();
    // --log writes each board's exchanges on stderr as they come: no table to draw over them.
    o.live = !cli.json() && !settings.show_log && isatty(STDOUT_FILENO) &&
             qEnvironmentVariable("TERM") != QLatin1String("dumb");
    StationBatch batch(*plan, o, out, db);
    if (!p.isSet(QStringLiteral("loop")))
        return leave(int(batch.run(boards)));

    // ---- the operator's loop: a batch each time the fixture is filled ----
    // With discovery and the line's size known, a full fixture starts the batch too.
    const int expected = expect_boards > 0 ? expect_boards : plan->line ? plan->line->boards : 0;
    const bool watch = discover && expected > 0;
    std::optional<ExitCode> last;
    QSet<QString> last_macs;
    for (int n = 1;; ++n) {
        out.error(QString(),
                  QStringLiteral("batch %1: put the boards in the fixture and press Enter%2 "
                                 "(Ctrl-D or Ctrl-C ends)")
                      .arg(n)
                      .arg(watch ? QStringLiteral(", or wait for all %1 to answer").arg(expected) : QString()));
        if (!wait_for_batch(watch ? &ds : nullptr, expected, &last_macs))
            break;
        last = batch.run(boards);
        if (batch.interrupted())
            return leave(int(ExitCode::Interrupted));
        last_macs.clear();
        for (const BoardRun& run : batch.runs())
            if (!run.mac.isEmpty())
                last_macs.insert(run.mac);
    }
    return leave(int(last ? *last : ExitCode::Interrupted));
}
