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
    };
    return all;
}

static void print_help()
{
    std::printf("Usage: lidarctl SUBCOMMAND [OPTIONS] ...\n\n"
                "The LiDAR board's test and service jobs from the command line. A board\n"
                "is HOST[:PORT] (port 6000 when left out). Every subcommand has --help.\n\n"
                "Subcommands:\n");
    for (const Subcommand& s : subcommands())
        std::printf("  %-18s %s\n", s.name, s.summary);
    std::printf("\n%s", exit_codes_help());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lidarctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIDAR_VERSION));
    // From here on Ctrl-C, SIGTERM and SIGHUP let the jobs undo what they
    // started on the boards; a second one ends the process at once.
    Interrupts::install();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        print_help();
        return int(ExitCode::Usage);
    }
    const QString name = args.at(1);
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        print_help();
        return 0;
    }
    if (name == QLatin1String("--version")) {
        std::printf("lidarctl %s\n", LIDAR_VERSION);
        return 0;
    }
    for (const Subcommand& s : subcommands()) {
        if (name == QLatin1String(s.name)) {
            // The parser takes the program's name first; ours is "lidarctl SUBCOMMAND".
            QStringList rest = args.mid(2);
            rest.prepend(QStringLiteral("lidarctl ") + name);
            return s.run(rest);
        }
    }
    std::fprintf(stderr, "lidarctl: unknown subcommand '%s' (lidarctl --help lists them)\n", name.toUtf8().constData());
    return int(ExitCode::Usage);
}
