// The window's buttons, one verb each (or one verb with an action word):
// each sends what its button sends and logs the window's own lines.

#include "ctl/button_job.h"
#include "ctl/cli.h"
#include "ctl/subcommands.h"
#include "lidar/lidar_codec.h"
#include "link/tcp_command.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

namespace cmd = TcpCommand;

// The speed spin box's range.
constexpr double MOTOR_MIN_HZ = 6.0;
// Both ends of the range are accepted, so 6.0 and 13.0 themselves go through. The same limits are
// written out as text in the motor's help and in the error message of run_button, which have to
// change along with these constants.
constexpr double MOTOR_MAX_HZ = 13.0;

// One thing a verb can do. run_button compares `word` with the command line exactly, sends `cmd`
// and, when `sent` is not empty, logs it. `help` is shown beside the word in --help, so a verb
// without actions leaves it empty.
struct Action {
    const char* word;  // empty for a verb without actions
    int cmd;
    const char* sent;  // the window's line once the command went out (may be empty)
    const char* help;
};

// A verb needs at least one action, because run_button reads actions.front() without checking.
// Whether that first word is empty decides for the whole verb if an action has to be typed, so an
// empty word belongs in a list of one.
struct ButtonVerb {
    const char* verb;
    const char* description;
    std::vector<Action> actions;
    const char* confirm = nullptr;  // the window asks this first; here --yes answers it
};

// The table is built on the first call and stays in memory until the program ends. That is why
// find_verb can return a pointer into it.
const std::vector<ButtonVerb>& button_verbs()
{
    // The word "set" has a meaning of its own: action_words shows it as "set HZ", and run_button
    // reads a motor speed after it. Another verb with an action called "set" would get the same
    // treatment. The motor's set and stop share one command and differ in their payload.
    static const std::vector<ButtonVerb> all = {
        {"scan",
         "Starts or stops the sensor's scanning (the LiDAR Control tab's buttons).",
         {{"start", cmd::LIDAR_SCAN, "Starting LiDAR scan...", "Start Scan"},
          {"stop", cmd::LIDAR_STOP, "Stopping LiDAR scan...", "Stop Scan"},
          {"force", cmd::LIDAR_FORCE_SCAN, "Force scanning...", "Force Scan"},
          {"stop-data", cmd::LIDAR_STOP_DATA, "Stopping data transmission...", "Stop Data"}}},
        {"stream-control",
         "Starts or stops the board's TCP data stream (the Data Stream tab's buttons).",
         {{"start", cmd::START_STREAM, "Starting TCP data stream...", "Start Stream"},
          {"stop", cmd::STOP_STREAM, "Stopping TCP data stream...", "Stop Stream"},
          {"get-data", cmd::GET_DATA, "Requesting data via TCP...", "Get Data"}}},
        {"motor",
         "Sets the motor's target speed (6.0-13.0 Hz), stops it, or reads its status.",
         {{"set", cmd::LIDAR_SET_MOTOR_PWM, "", "Set Speed, HZ from 6.0 to 13.0"},
          {"stop", cmd::LIDAR_SET_MOTOR_PWM, "Stopping motor (reverts to internal 10Hz)...", "Stop Motor"},
          {"status", cmd::LIDAR_GET_MOTOR_STATUS, "Getting motor status...", "Get Motor Status"}}},
        {"filter",
         "The sensor's filters (the Filter Control buttons).",
         {{"start", cmd::LIDAR_FILTER_START, "Starting filter...", "Filter Start"},
          {"stop", cmd::LIDAR_FILTER_STOP, "Stopping filter...", "Filter Stop"},
          {"reset", cmd::LIDAR_FILTER_RESET, "Resetting filter...", "Filter Reset"},
          {"smooth-on", cmd::LIDAR_FILTER_SMOOTH_ON, "Turning smooth ON...", "Smooth ON"},
          {"smooth-off", cmd::LIDAR_FILTER_SMOOTH_OFF, "Turning smooth OFF...", "Smooth OFF"},
          {"on", cmd::LIDAR_FILTER_ON, "Turning filter ON...", "Filter ON"},
          {"off", cmd::LIDAR_FILTER_OFF, "Turning filter OFF...", "Filter OFF"}}},
        {"lidar",
         "The sensor's information queries.",
         {{"device-info", cmd::LIDAR_GET_DEVICE_INFO, "Getting device information...", "Get Device Info"},
          {"sample-rate", cmd::LIDAR_GET_SAMPLERATE, "Getting sample rate...", "Get Sample Rate"},
          {"acc-board", cmd::LIDAR_GET_ACC_BOARD_FLAG, "Getting ACC board flag...", "Get ACC Board"}}},
        {"status",
         "Reads the device status (Advanced tab, Get Status).",
         {{"", cmd::GET_STATUS, "Getting device status...", ""}}},
        {"calibrate",
         "Starts a calibration (Advanced tab, Calibrate).",
         {{"", cmd::CALIBRATE, "Starting calibration...", ""}}},
        {"heartbeat",
         "Sends a heartbeat (Advanced tab, Send Heartbeat).",
         {{"", cmd::HEARTBEAT, "Sending heartbeat...", ""}}},
        {"reboot",
         "Reboots the board (Reset Device / Reboot Device). The window asks first: --yes answers.",
         {{"", cmd::RESET_DEVICE, "", ""}},
         "the board restarts and drops its link"},
        {"factory-reset",
         "Puts the network configuration back to the factory's (Network Config tab).",
         {{"", cmd::NET_CONFIG_FACTORY_RESET, "Factory reset requested...", ""}},
         "Are you sure you want to factory reset?"},
        {"save-config",
         "Saves the network configuration to flash (Network Config tab, Save to Flash).",
         {{"", cmd::NET_CONFIG_SAVE_FLASH, "Saving configuration to Flash...", ""}}},
        {"reload-config",
         "Reloads the network configuration from flash (Network Config tab).",
         {{"", cmd::NET_CONFIG_RELOAD_FLASH, "Reloading configuration from Flash...", ""}}},
        {"clear-config",
         "Clears the flash copy of the network configuration (Network Config tab).",
         {{"", cmd::NET_CONFIG_CLEAR_FLASH, "Clearing Flash configuration...", ""}}},
        {"ota",
         "The application upgrade's status, or cancels a running one (Firmware Upgrade tab).",
         {{"status", cmd::OTA_STATUS, "", "Get Status"}, {"cancel", cmd::OTA_CANCEL, "", "Cancel"}}},
        {"bootloader-version",
         "Reads the bootloader's version (Version Info tab).",
         {{"", cmd::VERSION_GET_BOOTLOADER, "Requesting bootloader version...", ""}}},
    };
    return all;
}

// Compares the whole name, upper and lower case apart. An unknown name gives nullptr, which
// run_button turns into the usage exit code.
const ButtonVerb* find_verb(const QString& name)
{
    for (const ButtonVerb& v : button_verbs())
        if (name == QLatin1String(v.verb))
            return &v;
    return nullptr;
}

// Joins the actions for the usage line, the ACTION help and the error text. For motor the result
// is "set HZ|stop|status"; for a verb without actions it is an empty string.
QString action_words(const ButtonVerb& v)
{
    QStringList words;
    for (const Action& a : v.actions)
        words << QString::fromLatin1(a.word) +
                     (QLatin1String(a.word) == QLatin1String("set") ? QStringLiteral(" HZ") : QString());
    return words.join(QLatin1Char('|'));
}

}  // namespace

// One function serves the whole table: it finds the verb, builds the help from its row, takes the
// positional arguments from the front (action, speed, target) and hands a filled ButtonPress to a
// ButtonJob. Everything typed is checked before run_on_board connects, so a usage error sends
// nothing to the board.
int run_button(const QStringList& args)
{
    // The verb is whatever follows the first space of args[0]: "lidarctl motor" gives "motor".
    // Without a space, or with no arguments, it is empty, and find_verb then finds nothing.
    const QString verb = args.value(0).section(QLatin1Char(' '), 1);
    const ButtonVerb* v = find_verb(verb);
    if (!v)
        return int(ExitCode::Usage);
    const bool has_actions = v->actions.front().word[0] != '\0';
    QString description = QString::fromLatin1(v->description);
    if (has_actions) {
        description += QStringLiteral("\n\nActions:");
        // The column is 11 characters wide, the length of the longest words, "device-info" and
        // "sample-rate". A longer word would push its help text out of line.
        for (const Action& a : v->actions)
            description += QStringLiteral("\n  %1  %2 (%3)")
                               .arg(QString::fromLatin1(a.word).leftJustified(11))
                               .arg(QString::fromLatin1(a.help))
                               .arg(TcpCommand::get_name(a.cmd));
    } else {
        description += QStringLiteral("\nSends %1.").arg(TcpCommand::get_name(v->actions.front().cmd));
    }
    description += QStringLiteral("\n\nThe reply is shown as the window's log and panes show it. A NACK/ERROR\n"
                                  "reply is exit code 1, no reply within --timeout is exit code 3.");
    // For motor this gives "motor set HZ|stop|status TARGET", for reboot "reboot TARGET".
    const QString usage =
        QStringLiteral("%1 %2TARGET").arg(verb, has_actions ? action_words(*v) + QLatin1Char(' ') : QString());
    CtlParser cli(usage, description);
    cli.exit_codes(
        {ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable, ExitCode::Interrupted});
    if (has_actions)
        cli.add_positional(QStringLiteral("ACTION"), QStringLiteral("One of: %1.").arg(action_words(*v)));
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("The board, HOST[:PORT]."));
    // --yes exists just for the verbs that have a question. For the others the parser does not
    // know the option, and the check further down therefore looks at `confirm` before it asks for
    // --yes.
    if (v->confirm)
        cli.add({QStringLiteral("yes"),
                 QStringLiteral("Answer the window's question (%1) with yes.").arg(QString::fromLatin1(v->confirm))});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    // A copy, because the steps below remove what they have used. What is left at the end must be
    // the target alone.
    QStringList pos = cli.parser().positionalArguments();

    // Without action words the single row is the action, and no positional argument is used up for
    // it.
    const Action* action = &v->actions.front();
    if (has_actions) {
        action = nullptr;
        const QString word = pos.value(0);
        for (const Action& a : v->actions)
            if (word == QLatin1String(a.word))
                action = &a;
        // With no word at all the message starts at "motor takes an action first: ..."; with a
        // wrong one, such as "motor fast", "'fast' is not an action of motor; " is put in front.
        if (!action)
            return cli.usage_error(
                (word.isEmpty() ? QString() : QStringLiteral("'%1' is not an action of %2; ").arg(word, verb)) +
                QStringLiteral("%1 takes an action first: %2").arg(verb, action_words(*v)));
        // A word was matched above, so the list has a first element to remove.
        pos.removeFirst();
    }
    ButtonPress press;
    press.cmd = action->cmd;
    // Rows with an empty text add nothing, which keeps a blank line out of the log.
    if (action->sent[0] != '\0')
        press.sent << QString::fromLatin1(action->sent);
    if (has_actions && QLatin1String(action->word) == QLatin1String("set")) {
        // As the spin box takes it: 6.0 to 13.0 Hz, one decimal.
        const QString text = pos.value(0);
        bool ok = false;
        const double hz = text.toDouble(&ok);
        if (!ok || !(hz >= MOTOR_MIN_HZ && hz <= MOTOR_MAX_HZ) ||
            !QRegularExpression(QStringLiteral("^\\d+(\\.\\d)?$")).match(text).hasMatch())
            return cli.usage_error(
                QStringLiteral("motor set takes a speed from 6.0 to 13.0 Hz with at most one decimal, got '%1'")
                    .arg(text));
        // The speed has to be gone before cli.target() sees the list, or it would be counted as a
        // target.
        pos.removeFirst();
        press.payload = motor_speed_payload(hz);
        // Written with one decimal whatever was typed: "7" is logged as 7.0Hz.
        press.sent << QStringLiteral("Setting motor target speed to %1Hz...").arg(hz, 0, 'f', 1);
    } else if (press.cmd == cmd::LIDAR_SET_MOTOR_PWM) {
        // Reached for the motor's stop, since set took the branch above. The command is the same,
        // so the payload is what makes it a stop.
        press.payload = motor_speed_payload_raw(MOTOR_STOP);
    }
    // The row for reboot has an empty `sent`, so its lines are put together here: one for before
    // the command and two for after it.
    if (press.cmd == cmd::RESET_DEVICE) {
        press.before << QStringLiteral("Sending reboot command to device...");
        press.sent << QStringLiteral("[OK] Reboot command sent") << QStringLiteral("Device is rebooting...");
    }
    // target() has already printed its usage error when it returns nothing, so the exit code is
    // all that remains to be returned.
    const std::optional<BoardAddress> board = cli.target(pos);
    if (!board)
        return int(ExitCode::Usage);
    // Checked after the action and the target, so those mistakes are reported first, but still
    // ahead of the connection. No question is put to the user: without --yes the command ends as a
    // usage error.
    if (v->confirm && !cli.parser().isSet(QStringLiteral("yes")))
        return cli.usage_error(QStringLiteral("%1 is not undone by a command (%2); --yes to go on")
                                   .arg(verb, QString::fromLatin1(v->confirm)));

    // `press` is copied into the job's maker, while `cli` is captured by reference and has to
    // outlive the call, which it does as a local of this function. start_without_link keeps its
    // default, so a failed connection ends the command without a job.
    return run_on_board(
        *board, cli,
        [&cli, press](DeviceSession& s, QObject* parent) {
            return new ButtonJob(s, press, cli.reply_timeout_s(), parent);
        },
        [](const JobOutcome& o) {
            // The log lines come first, in their order, then the decoded reply if there is one. A
            // key that is absent reads as an empty array or string and adds nothing.
            QStringList lines;
            for (const QJsonValue& l : o.data.value(QStringLiteral("lines")).toArray())
                lines << l.toString();
            const QString decoded = o.data.value(QStringLiteral("decoded")).toString();
            if (!decoded.isEmpty())
                lines << decoded;
            return lines.join(QLatin1Char('\n'));
        });
}
