// lidarctl: every job of the test tool's window from the command line, and
// the production-line station. It runs the window's own codecs and flows,
// with no window.

#include "ctl/cli.h"
#include "ctl/interrupts.h"
#include "ctl/subcommands.h"
#include "lidar_version.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

// The table behind dispatch, the help list and the spelling hint; it is built on the first call,
// and its order is the order help prints. Several verbs share run_button, which can tell them
// apart because main puts the typed name into the first argument it hands over.
const std::vector<Subcommand>& subcommands()
{
    static const std::vector<Subcommand> all = {
        {"discover", "find boards on the subnet", run_discover},
        {"info", "versions and product data of a board", run_info},
        {"config", "read or change a board's network configuration", run_config},
        {"motor-test", "the motor's five-step test", run_motor_test},
        {"stream", "watch (and record) the scan stream", run_stream},
        {"upgrade", "replace a board's firmware", run_upgrade},
        {"scan", "start|stop|force|stop-data: the sensor's scanning", run_button},
        {"stream-control", "start|stop|get-data: the board's TCP data stream", run_button},
        {"motor", "set HZ|stop|status: the motor's speed", run_button},
        {"filter", "start|stop|reset|smooth-on|smooth-off|on|off: the filters", run_button},
        {"lidar", "device-info|sample-rate|acc-board: the sensor's queries", run_button},
        {"status", "the device status", run_button},
        {"calibrate", "start a calibration", run_button},
        {"heartbeat", "send a heartbeat", run_button},
        {"reboot", "reboot a board (--yes)", run_button},
        {"factory-reset", "the factory's network configuration (--yes)", run_button},
        {"save-config", "save the network configuration to flash", run_button},
        {"reload-config", "reload the network configuration from flash", run_button},
        {"clear-config", "clear the flash copy of the network configuration", run_button},
        {"ota", "status|cancel: the application upgrade", run_button},
        {"bootloader-version", "the bootloader's version", run_button},
        {"send", "send one command and show its reply", run_send},
        {"export", "convert a recording to CSV, PLY or PCD", run_export},
        {"station", "test boards against a plan and record the results", run_station},
        {"results", "list recorded station results", run_results},
        {"report", "the recorded station results as an HTML report", run_report},
        {"completion", "bash|zsh: a shell completion script", run_completion},
    };
    return all;
}

static void print_help()
{
    std::printf("Usage: lidarctl SUBCOMMAND [OPTIONS] ...\n\n"
                "The LiDAR board's test and service jobs from the command line. A board\n"
                "is HOST[:PORT] (port 6000 when left out); every verb that talks to one\n"
                "board takes LIDARCTL_TARGET when its TARGET is left out.\n"
                "Every subcommand has --help (or: lidarctl help SUBCOMMAND). --json, --log,\n"
                "--timeout, --connect-timeout and --db may stand before the subcommand too.\n\n"
                "Subcommands:\n");
    // The column is 18 characters wide, exactly the length of "bootloader-version"; a longer name
    // would push its summary out of line.
    for (const Subcommand& s : subcommands())
        std::printf("  %-18s %s\n", s.name, s.summary);
    std::printf("\n%s", exit_codes_help());
}

int main(int argc, char** argv)
{
    // The application object has to come before Interrupts::install, because the socket notifier
    // created there needs the thread's event dispatcher.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lidarctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIDAR_VERSION));
    // From here on Ctrl-C, SIGTERM and SIGHUP let the jobs undo what they
    // started on the boards; a second one ends the process at once.
    Interrupts::install();
    QStringList args = QCoreApplication::arguments();
    // The options every subcommand takes may also stand before it, as git's
    // and kubectl's do: they are handed on after the subcommand's name.
    QStringList global;
    // Index 1 is looked at each time because takeAt shifts the rest down. "lidarctl --json
    // --timeout=5 info HOST" leaves "lidarctl info HOST" in args and the two options in global.
    while (args.size() > 1 && args.at(1).startsWith(QLatin1String("--"))) {
        // The part before the first equals sign: "--timeout=5" gives "--timeout", and an option
        // without a value is kept whole.
        const QString option = args.at(1).section(QLatin1Char('='), 0, 0);
        // An option that takes a value must be in the second list; listed as a flag, it would
        // leave its value behind to be read as the subcommand.
        static const QStringList flags = {QStringLiteral("--json"), QStringLiteral("--log")};
        static const QStringList valued = {QStringLiteral("--timeout"), QStringLiteral("--connect-timeout"),
                                           QStringLiteral("--db")};
        if (flags.contains(option) || (valued.contains(option) && args.at(1).contains(QLatin1Char('=')))) {
            global << args.takeAt(1);
        } else if (valued.contains(option)) {
            global << args.takeAt(1);
            // With the option taken out, its value should now stand at index 1. Whatever stands
            // there is accepted, so "--db info" takes "info" as the value and not as the
            // subcommand.
            if (args.size() < 2) {
                std::fprintf(stderr, "lidarctl: %s needs a value\n", option.toUtf8().constData());
                return int(ExitCode::Usage);
            }
            global << args.takeAt(1);
        } else {
            // Other options, --help and --version among them, stay in place and are handled as the
            // name below.
            break;
        }
    }
    // Nothing was asked for, so the same help text ends with the usage code here, while help that
    // was asked for returns 0.
    if (args.size() < 2) {
        print_help();
        return int(ExitCode::Usage);
    }
    QString name = args.at(1);
    if (name == QLatin1String("--help") || name == QLatin1String("-h") ||
        (name == QLatin1String("help") && args.size() < 3)) {
        print_help();
        return 0;
    }
    // "lidarctl help VERB" is "lidarctl VERB --help".
    if (name == QLatin1String("help")) {
        name = args.at(2);
        // "lidarctl help info" becomes "lidarctl info --help"; words after the subcommand's name
        // are dropped.
        args = QStringList{args.at(0), name, QStringLiteral("--help")};
    }
    if (name == QLatin1String("--version")) {
        std::printf("lidarctl %s\n", LIDAR_VERSION);
        return 0;
    }
    for (const Subcommand& s : subcommands()) {
        if (name == QLatin1String(s.name)) {
            // The parser takes the program's name first; ours is "lidarctl SUBCOMMAND".
            QStringList rest = args.mid(2) + global;
            // "lidarctl --json info HOST" reaches run_info as "lidarctl info", "HOST", "--json".
            rest.prepend(QStringLiteral("lidarctl ") + name);
            return s.run(rest);
        }
    }
    QStringList names;
    for (const Subcommand& s : subcommands())
        names << QString::fromLatin1(s.name);
    const QString meant = did_you_mean(name, names);
    // The temporary byte arrays live until the end of this whole statement, so the pointers stay
    // valid while fprintf runs. Without a near match the hint is left out.
    std::fprintf(stderr, "lidarctl: unknown subcommand '%s'%s (lidarctl --help lists them)\n",
                 name.toUtf8().constData(),
                 meant.isEmpty() ? "" : QStringLiteral("; did you mean '%1'?").arg(meant).toUtf8().constData());
    return int(ExitCode::Usage);
}
