/*
 * Reads a board's network settings or changes chosen ones, and prints the result as "key: value"
 * lines. The command line is gathered into one NetworkConfigChange, in which a field that was not
 * given stays apart from one that was. Whatever can be refused from the command line alone is
 * refused first; after that run_on_board connects and runs a ConfigGetJob or a ConfigSetJob. Both
 * jobs leave their result in the outcome's data, and config_text turns either into text.
 */
#include "ctl/cli.h"
#include "ctl/config_job.h"
#include "ctl/subcommands.h"

#include <QJsonArray>

// The keys of a configuration, in the order the text output lists them.
static const char* const CONFIG_KEYS[] = {
    "ip",       "mask",     "gateway",        "broadcast",      "remote_ip",     "remote_port",     "mac",
    "tcp_port", "udp_port", "discovery_port", "broadcast_port", "config_source", "use_flash_config"};

// Serves get and set alike. Keys missing from the data are passed over, so a partial result prints
// fewer lines instead of empty values.
static QString config_text(const JobOutcome& o)
{
    QStringList lines;
    for (const char* key : CONFIG_KEYS) {
        const QString k = QString::fromLatin1(key);
        // Going through a variant prints numbers and booleans as plain text, such as 5000 or true,
        // where QJsonValue's own toString() would give an empty string for them.
        if (o.data.contains(k))
            lines << QStringLiteral("%1: %2").arg(k, o.data.value(k).toVariant().toString());
    }
    // The presence of "changed" is what marks the result of a set. An empty list still prints, as
    // "changed: nothing", and the two yes/no lines follow; a missing "saved" or "rebooted" counts
    // as no.
    if (o.data.contains(QStringLiteral("changed"))) {
        QStringList changed;
        for (const QJsonValue& v : o.data.value(QStringLiteral("changed")).toArray())
            changed << v.toString();
        lines << QStringLiteral("changed: %1")
                     .arg(changed.isEmpty() ? QStringLiteral("nothing") : changed.join(QStringLiteral(", ")));
        lines
            << QStringLiteral("saved to flash: %1").arg(o.data.value(QStringLiteral("saved")).toBool() ? "yes" : "no");
        lines << QStringLiteral("rebooted: %1").arg(o.data.value(QStringLiteral("rebooted")).toBool() ? "yes" : "no");
    }
    return lines.join(QLatin1Char('\n'));
}

// get and set share one parser, so the options of set are accepted by the parser for get as well
// and have to be turned down by hand later.
int run_config(const QStringList& args)
{
    CtlParser cli(
        QStringLiteral(
            "config get|set TARGET [--ip A] [--mask M] [--gateway G] [--port P] [--udp-port P]\n"
            "        [--remote-ip A] [--remote-port P] [--mac M] [--use-flash on|off] [--save] [--reboot] [--force]"),
        QStringLiteral("Reads or changes a board's network configuration, the same block the Network\n"
                       "Config tab reads and writes, with the same checks.\n"
                       "  get  reads the block: addresses, MAC, ports, where it came from (flash or\n"
                       "       defaults) and whether the board uses its flash copy.\n"
                       "  set  reads the block, changes only the given fields, writes it, reads it\n"
                       "       back and checks the board holds what was written (a difference is\n"
                       "       exit code 1). --save then stores it in flash; --reboot then reboots\n"
                       "       the board with no question asked (the flag is the confirmation). A\n"
                       "       new address or port takes effect when the board restarts; a soft\n"
                       "       reboot may not reset its network chip: power-cycle it.\n"
                       "       A change that would most likely cut the board off (a mask that is not\n"
                       "       contiguous, a board address that is its subnet's network or broadcast\n"
                       "       address, a gateway outside the subnet, 0.0.0.0 or a broadcast as\n"
                       "       remote address, a port of 0) is refused, naming the field, and\n"
                       "       nothing is written (exit code 2), unless --force."));
    cli.exit_codes(
        {ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    cli.add_positional(QStringLiteral("ACTION"), QStringLiteral("get or set."));
    // The third argument is what the usage line shows; the brackets tell that the target may be
    // left out.
    cli.add_positional(QStringLiteral("TARGET"),
                       QStringLiteral("The board, HOST[:PORT] (LIDARCTL_TARGET when left out)."),
                       QStringLiteral("[TARGET]"));
    cli.add({QStringLiteral("ip"), QStringLiteral("set: the board's own address."), QStringLiteral("A")});
    cli.add({QStringLiteral("mask"), QStringLiteral("set: the subnet mask."), QStringLiteral("M")});
    cli.add({QStringLiteral("gateway"), QStringLiteral("set: the gateway."), QStringLiteral("G")});
    cli.add({QStringLiteral("port"), QStringLiteral("set: the board's command (TCP) port."), QStringLiteral("P")});
    cli.add(
        {QStringLiteral("udp-port"), QStringLiteral("set: the UDP port the board listens on."), QStringLiteral("P")});
    cli.add({QStringLiteral("remote-ip"), QStringLiteral("set: where the board sends its scan stream."),
             QStringLiteral("A")});
    cli.add({QStringLiteral("remote-port"), QStringLiteral("set: the port the board sends its scan stream to."),
             QStringLiteral("P")});
    cli.add({QStringLiteral("mac"), QStringLiteral("set: the board's MAC address (00:60:6E:90:51:02)."),
             QStringLiteral("M")});
    cli.add({QStringLiteral("use-flash"), QStringLiteral("set: whether the board starts from its flash copy."),
             QStringLiteral("on|off")});
    cli.add({QStringLiteral("save"), QStringLiteral("set: store the checked configuration in flash.")});
    cli.add({QStringLiteral("reboot"), QStringLiteral("set: reboot the board at the end.")});
    cli.add({QStringLiteral("force"), QStringLiteral("set: write even a configuration that looks like a typo.")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    // One or two words: the action, then perhaps the target. Testing isEmpty() first is what
    // allows pos[0] to be read after it.
    if (pos.isEmpty() || pos.size() > 2 || (pos[0] != QLatin1String("get") && pos[0] != QLatin1String("set")))
        return cli.usage_error(QStringLiteral("config takes get or set, then one TARGET"));
    const bool set = pos[0] == QLatin1String("set");
    // With "config get" alone, mid(1) is empty and target() falls back to LIDARCTL_TARGET.
    const std::optional<BoardAddress> board = cli.target(pos.mid(1));
    if (!board)
        return int(ExitCode::Usage);

    QCommandLineParser& p = cli.parser();
    NetworkConfigChange change;
    bool ok = true;
    // A port that was not given stays nullopt instead of becoming a number. The fallback of 0 is
    // never used, as number() is reached just for an option that is set. The three ports report
    // failure through the shared `ok`, which is tested once after the last of them.
    auto port = [&](const char* name) -> std::optional<int> {
        const QString n = QString::fromLatin1(name);
        if (!p.isSet(n))
            return std::nullopt;
        return int(cli.number(n, 0, 1, 65535, &ok));
    };
    // An option left out reads as an empty string, and so does one given with an empty value. The
    // texts are taken as typed here; the trial below is what checks them.
    change.ip = p.value(QStringLiteral("ip"));
    change.mask = p.value(QStringLiteral("mask"));
    change.gateway = p.value(QStringLiteral("gateway"));
    change.remote_ip = p.value(QStringLiteral("remote-ip"));
    change.mac = p.value(QStringLiteral("mac"));
    change.tcp_port = port("port");
    change.udp_port = port("udp-port");
    change.remote_port = port("remote-port");
    if (!ok)
        return int(ExitCode::Usage);
    // Without the option, use_flash keeps its initial value, so "not mentioned" is not the same as
    // "off".
    if (p.isSet(QStringLiteral("use-flash"))) {
        const QString v = p.value(QStringLiteral("use-flash"));
        if (v != QLatin1String("on") && v != QLatin1String("off"))
            return cli.usage_error(QStringLiteral("--use-flash: expected on or off, got '%1'").arg(v));
        change.use_flash = v == QLatin1String("on");
    }
    change.save = p.isSet(QStringLiteral("save"));
    change.reboot = p.isSet(QStringLiteral("reboot"));
    change.force = p.isSet(QStringLiteral("force"));

    // Refused rather than ignored, so that someone who typed get for set does not believe the
    // board was changed. The change is not passed to ConfigGetJob.
    if (!set) {
        if (change.changes_fields() || change.save || change.reboot)
            return cli.usage_error(QStringLiteral("config get takes no fields, --save or --reboot (use config set)"));
        return run_on_board(
            *board, cli,
            [&cli](DeviceSession& s, QObject* parent) { return new ConfigGetJob(s, cli.reply_timeout_s(), parent); },
            config_text);
    }

    // --save or --reboot is enough on its own, with no field changed. --force alone is not, since
    // it asks for nothing to be done.
    if (!change.changes_fields() && !change.save && !change.reboot)
        return cli.usage_error(QStringLiteral("config set: nothing to change (give a field, --save or --reboot)"));
    // The given fields go through the tab's own checks before the board is
    // touched, typed over a valid block: any failure is theirs.
    NetworkConfig sample;
    // The fields given on the command line replace their counterparts in this block. The address
    // and the mask fit each other, so a complaint does not come from the sample itself.
    sample.local_ip = {10, 10, 10, 100};
    sample.subnet = {255, 255, 255, 0};
    // Just the verdict of this plan is used, and the plan is then dropped. It rests on made-up
    // values, so it must not be what gets written to a board.
    const NetworkConfigWrite trial = plan_network_config_write(network_config_form(sample, change));
    if (!trial.ok())
        return cli.usage_error(QStringLiteral("Failed to build config: ") + trial.error);

    // The job is given the change itself and not a finished block, because the fields that were
    // not named have to come from the board. `change` is copied into the maker; `cli` is a
    // reference to this function's local, which lives until the call returns.
    return run_on_board(
        *board, cli,
        [&cli, change](DeviceSession& s, QObject* parent) {
            return new ConfigSetJob(s, change, cli.reply_timeout_s(), parent);
        },
        config_text);
}
