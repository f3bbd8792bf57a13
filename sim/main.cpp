// lidar-sim: a simulated LiDAR board for development, demos and the virtual bench.

#include "core/factory_defaults.h"
#include "lidar_version.h"
#include "sim/device_model.h"
#include "sim/replay_sender.h"
#include "sim/sim_device.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <ctime>

using namespace sim;

namespace {

// Prints one line to stderr and ends the process with status 2. Because it does not return, a
// caller can go on after a failed check as if the value were valid, with no else branch.
[[noreturn]] void fail(const QString& text)
{
    std::fprintf(stderr, "lidar-sim: %s\n", qPrintable(text));
    std::exit(2);
}

// Reads a decimal or 0x-hex integer and returns it only when it lies in lo to hi, both ends
// included; anything else ends the process through fail(). Text that is empty, has trailing
// letters or overflows an int leaves ok false. what is the option's name for the message.
int to_int(const QString& text, const QString& what, int lo, int hi)
{
    bool ok = false;
    const QString t = text.trimmed();
    // The prefix is cut off and the rest read in base 16, so 0x40 gives 64, while a plain 40 stays
    // 40; a leading zero does not mean octal.
    const int v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
    // ok has to be tested as well as the range: a failed conversion yields 0, which many of the
    // ranges used below contain.
    if (!ok || v < lo || v > hi)
        fail(QStringLiteral("%1: '%2' is not a number from %3 to %4").arg(what, text).arg(lo).arg(hi));
    return v;
}

// Turns a comma-separated list into a set of command codes, each limited to one byte. Order and
// repeats are lost: 0x40,65,64 gives {64, 65}.
std::set<int> to_codes(const QString& text, const QString& what)
{
    std::set<int> out;
    // An option that was not given has an empty value. Skipping empty parts turns that into an
    // empty set; without it the single empty part would reach to_int() and end the program. Stray
    // commas are tolerated for the same reason.
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.insert(to_int(part, what, 0, 255));
    return out;
}

// fmt may hold at most two %s and no other conversion that takes an argument; printf ignores
// arguments the format does not use. Variable text belongs in a or b, not in fmt, where a percent
// sign would be read as a conversion.
void print(const char* fmt, const std::string& a = {}, const std::string& b = {})
{
    std::printf(fmt, a.c_str(), b.c_str());
    // stdout is buffered in blocks when it goes to a pipe or file; the flush lets a script or log
    // see each line at once.
    std::fflush(stdout);
}

// Gives the word for the status lines. A mode without a case of its own is reported as off, so a
// mode added to SimMode needs a case here.
std::string mode_text(SimMode m)
{
    switch (m) {
    case SimMode::Application: return "application";
    case SimMode::Bootloader: return "bootloader";
    case SimMode::Restarting: return "restarting";
    default: return "off";
    }
}

}  // namespace

// Turns the command line into SimOptions, starts the device and an optional replay, then stays in
// a loop that handles signals and reports mode changes. Exit status is 0 after an ending signal, 1
// when the device cannot start and 2 when a value checked here or the replay is refused.
int main(int argc, char** argv)
{
    // Block the ending signals before any thread exists, so that every thread
    // inherits the mask and only sigtimedwait() below sees them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGUSR1);  // not an ending: cycles the simulated power
    // A blocked signal stays pending until the loop below takes it, so one that arrives during
    // start-up is not lost. Standard signals do not queue: two SIGUSR1 sent before the loop looks
    // count as one power cycle.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    // Needed for the command-line parser and for the name and version it prints. exec() is not
    // called, so no Qt event loop runs in this thread and nothing created here may rely on one.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lidar-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIDAR_VERSION));
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Simulated LiDAR board: command link (TCP), scan stream (UDP), discovery (UDP)\n"
                       "and bootloader (TCP), with switches that inject faults.\n"
                       "Code lists are comma-separated, decimal or 0x-hex (e.g. 0x40,65).\n"
                       "\n"
                       "Network: listens on 127.0.0.1 unless --bind names another address; give the\n"
                       "board's address (or 0.0.0.0, which discovery broadcasts need) only inside a\n"
                       "network of its own, as scripts/bench-net does.\n"
                       "\n"
                       "Command port: one client at a time, as on the board. A second connection\n"
                       "while one is served is accepted and, unless the link in use ends within\n"
                       "0.2 s, closed without a byte (the protocol has no message for it); the\n"
                       "refusal is logged here. With --takeover the newcomer is served instead and\n"
                       "the link in use is closed.\n"
                       "Each connection is served on its own thread: a client that stops reading\n"
                       "delays only its own replies, and is dropped when a reply cannot be written\n"
                       "for 2 s.\n"
                       "\n"
                       "Network configuration: a written configuration (NET_CONFIG_SET) is kept in RAM\n"
                       "and read back, but RESET_DEVICE does not bring it into force: the software\n"
                       "restart cannot reset the network chip, so the board comes back on the same\n"
                       "address and port. NET_CONFIG_SAVE_FLASH keeps a flash copy; a power cycle\n"
                       "(send SIGUSR1) loses RAM and boots with the flash copy, or with the factory\n"
                       "defaults after NET_CONFIG_CLEAR_FLASH or NET_CONFIG_FACTORY_RESET.\n"
                       "Addresses: bound to a loopback address, the simulator stays on that address\n"
                       "after every power cycle whatever IP the configuration holds (only the port\n"
                       "follows it) and streams to 127.0.0.1; bound to 0.0.0.0 it stays on every\n"
                       "address; bound to one other address it moves to the configured local IP\n"
                       "when this machine has it.\n"
                       "\n"
                       "Motor: after LIDAR_SET_MOTOR_PWM the motor approaches the target speed with a\n"
                       "time constant of 0.4 s. Speed 0 ends the commanded speed and the motor returns\n"
                       "to its internal 10 Hz, still reporting state 1 (running), as the board does:\n"
                       "the motor auto test passes 5/5 and warns that the motor still runs.\n"
                       "--motor-hold-hz keeps the motor at one speed whatever it is told (the auto\n"
                       "test then warns about the speed error as well).\n"
                       "\n"
                       "Firmware files: raw images, taken byte for byte with their CRC-32; at most\n"
                       "49152 bytes over the command link (OTA_START) and 53248 bytes through the\n"
                       "bootloader, which listens 3 s after OTA_REBOOT_TO_BOOTLOADER (the tool\n"
                       "connects after 3.5 s). A verified image is installed and the firmware build\n"
                       "number moves on.\n"
                       "\n"
                       "Discovery: at most 10 answers a second to one source address and 50 in all\n"
                       "(a scan sends 3 requests); further requests are ignored.\n"
                       "\n"
                       "Several boards: give each its own --mac, --serial and address (--bind, or --ip\n"
                       "inside a network namespace of its own). On one machine's loopback, bind each\n"
                       "board to its own 127.0.0.x and give all of them --discovery-shared and one\n"
                       "--discovery-port: one request broadcast to 127.255.255.255 reaches them all,\n"
                       "each answers from its own address, and each streams from it."));
    p.addHelpOption();
    p.addVersionOption();
    // An entry without a value name is a switch, read with isSet(); the others carry the value's
    // name and, where there is one, a default. Defaults are texts that pass through the same
    // checks as typed values, so a default changed here must stay within the range tested below.
    const QList<QCommandLineOption> opts = {
        {"bind",
         "Address to listen on (default 127.0.0.1). On a loopback address the simulator stays there after power cycles and the scan stream goes to 127.0.0.1.",
         "ip", "127.0.0.1"},
        {"takeover",
         "A new connection to the command port takes the link over from the one in use (default: the newcomer is closed)."},
        {"port",
         QStringLiteral("Command link TCP port (default %1); the bootloader listens on the same port.")
             .arg(FACTORY_COMMAND_PORT),
         "port", QString::number(FACTORY_COMMAND_PORT)},
        {"discovery-port", QStringLiteral("Discovery UDP port (default %1).").arg(FACTORY_DISCOVERY_PORT), "port",
         QString::number(FACTORY_DISCOVERY_PORT)},
        {"no-discovery", "Do not answer discovery requests."},
        {"discovery-shared",
         "Share the discovery port with other boards on this machine: listen on every address with address reuse, answer from the --bind address."},
        {"mac",
         "The board's MAC address in its factory configuration and discovery answers (default 00:60:6E:90:51:02).",
         "AA:BB:CC:DD:EE:FF"},
        {"serial",
         "The board's serial number (internal code, at most 16 bytes) in its product data and discovery answers (default KRL2612150001).",
         "text"},
        {"ip",
         "The board's own address in its factory configuration and discovery answers (default: the --bind address when that is one address other than 127.0.0.1, else 10.10.10.100).",
         "ip"},
        {"discovery-limit",
         "Discovery answers per second to one source address, and in all (default 10,50; 0 = no limit).", "n,total",
         "10,50"},
        {"get-data-limit", "GET_DATA answers (scan frames to the scan target) per second (default 50; 0 = no limit).",
         "n", "50"},
        {"format", "Scan frame format: legacy or unified (default legacy).", "fmt", "legacy"},
        {"rate", "Scan frames per second while streaming (default 120).", "fps", "120"},
        {"legacy-status", "Legacy format: also send a status frame (cmd 2) once a second."},
        {"vendor", "Vendor id written into unified frames (default 1).", "id", "1"},
        {"scan-target", "Send the scan stream here instead of the configuration's remote IP and port.", "ip:port"},
        {"stream", "Start streaming at once, without waiting for a scan command."},
        {"reboot-delay", "Milliseconds from RESET_DEVICE until the link is back (default 500).", "ms", "500"},
        {"bootloader-delay",
         "Milliseconds from the reboot-to-bootloader command until the bootloader listens (default 3000).", "ms",
         "3000"},
        {"app-restart-delay", "Milliseconds from a verified upgrade until the application is back (default 500).", "ms",
         "500"},
        {"nack", "Fault: answer these command codes with NACK (129).", "codes"},
        {"error", "Fault: answer these command codes with ERROR (130).", "codes"},
        {"fault-error-code", "Error code carried by the injected NACK/ERROR replies (default 2).", "n", "2"},
        {"silent", "Fault: never answer these command codes.", "codes"},
        {"reply-delay", "Fault: wait this many milliseconds before every command-link reply.", "ms", "0"},
        {"chunk",
         "Fault: write every command-link reply in pieces of this many bytes (bootloader: --bootloader-chunk).", "n",
         "0"},
        {"chunk-pause", "Fault: pause between those pieces (milliseconds).", "ms", "0"},
        {"garbage", "Fault: write this many junk bytes before every command-link reply frame.", "n", "0"},
        {"bad-crc", "Fault: replies carry a wrong CRC-16."},
        {"close-after", "Fault: drop the command link after this many reply frames.", "k", "0"},
        {"ota-refuse-packet", "Fault: refuse application-upgrade DATA packet k (FLASH_WRITE).", "k", "-1"},
        {"ota-fail-verify", "Fault: application-upgrade VERIFY always fails."},
        {"ota-verify-delay", "Fault: answer the application-upgrade VERIFY this many milliseconds late.", "ms", "0"},
        {"boot-fail-verify", "Fault: bootloader VERIFY always fails."},
        {"boot-flash-nothing", "Fault: the bootloader accepts the whole upload and VERIFY, but installs nothing."},
        {"bootloader-never", "Fault: after the reboot-to-bootloader command nothing listens any more."},
        {"bootloader-close-at", "Fault: the bootloader drops the link when DATA packet k arrives.", "k", "-1"},
        {"bootloader-chunk",
         "Fault: the bootloader writes every reply in pieces of this many bytes; with a pause, one read sees only the first piece.",
         "n", "0"},
        {"bootloader-chunk-pause", "Fault: pause between those pieces (milliseconds).", "ms", "0"},
        {"boot-header",
         "Fault: the header of every bootloader reply: normal, zero (eight zero bytes), magic (another constant) or ack (the ACK code in the command byte).",
         "kind", "normal"},
        {"boot-short-reply", "Fault: every bootloader reply is only its first n bytes (1-7; 0 = off).", "n", "0"},
        {"chatter",
         "Fault: the command link sends frames of its own this many times a second (a motor status and a NACK in turn); one that is due goes out in front of the next reply; 0 = off.",
         "hz", "0"},
        {"motor-hold-hz", "Fault: the motor turns at this speed (Hz) whatever target it is given; 0 = off.", "hz", "0"},
        {"discovery-twice", "Fault: answer every discovery request twice."},
        {"malformed-every", "Fault: after every n-th scan frame, send one malformed datagram.", "n", "0"},
        {"replay",
         QStringLiteral(
             "Send the UDP datagrams of this capture (pcap/pcapng; those to --replay-port in it) to the scan target at once, at their recorded pace."),
         "file"},
        {"replay-port",
         QStringLiteral(
             "With --replay: take the datagrams to this port of the capture (default %1; 0 takes every port).")
             .arg(FACTORY_SCAN_PORT),
         "port", QString::number(FACTORY_SCAN_PORT)},
        {"speed", "Replay this many times faster than recorded (default 1).", "x", "1"},
        {"loop", "Replay the capture over and over."},
    };
    for (const QCommandLineOption& o : opts)
        p.addOption(o);
    // Handles --help and --version and rejects unknown options, ending the process itself in these
    // cases. The values are still unchecked text afterwards.
    p.process(app);

    SimOptions o;
    o.bind_address = p.value("bind").toStdString();
    // The range check comes before the cast, since uint16_t would silently wrap 65536 to 0. Port 0
    // is refused because binding to it means a port chosen by the system.
    o.command_port = uint16_t(to_int(p.value("port"), "--port", 1, 65535));
    o.discovery_port = uint16_t(to_int(p.value("discovery-port"), "--discovery-port", 1, 65535));
    o.discovery_enabled = !p.isSet("no-discovery");
    o.discovery_shared = p.isSet("discovery-shared");
    if (p.isSet("mac")) {
        std::array<uint8_t, 6> mac{};
        if (!parse_mac(p.value("mac").toStdString(), &mac))
            fail("--mac: expected six hex pairs joined by ':' (AA:BB:CC:DD:EE:FF), got '" + p.value("mac") + "'");
        o.mac = mac;
    }
    o.serial = p.value("serial").toStdString();
    o.ip = p.value("ip").toStdString();
    // value() is empty both for an absent option and for one given with empty text, so isSet()
    // tells the two apart; only the second is an error. The same goes for --ip.
    if (p.isSet("serial") && o.serial.empty())
        fail("--serial: expected a text of 1 to 16 bytes");
    if (p.isSet("ip") && o.ip.empty())
        fail("--ip: expected an IPv4 address");
    // Gives the reason the identity cannot be used, or an empty text. It reads o, so the MAC,
    // serial and address have to be filled in before this call.
    const std::string wrong = identity_error(o);
    if (!wrong.empty())
        fail(QString::fromStdString(wrong));
    o.takeover = p.isSet("takeover");
    {
        // 10,50 means 10 answers a second to one source and 50 in all. A single number sets just
        // the first limit and leaves the total as SimOptions initialised it. Empty parts are kept,
        // so parts[0] exists even for an empty value, and a comma with nothing after it is refused
        // by to_int().
        const QStringList parts = p.value("discovery-limit").split(QLatin1Char(','));
        if (parts.size() > 2)
            fail("--discovery-limit: expected n or n,total, got '" + p.value("discovery-limit") + "'");
        o.discovery_answers_per_source = to_int(parts[0], "--discovery-limit", 0, 1000000);
        if (parts.size() == 2)
            o.discovery_answers_total = to_int(parts[1], "--discovery-limit total", 0, 1000000);
    }
    o.get_data_answers_per_s = to_int(p.value("get-data-limit"), "--get-data-limit", 0, 1000000);
    o.on_event = [](const std::string& text) { print("lidar-sim: %s\n", text); };
    const QString fmt = p.value("format");
    if (fmt == "legacy")
        o.scan_format = ScanFormat::Legacy;
    else if (fmt == "unified")
        o.scan_format = ScanFormat::Unified;
    else
        fail("--format: expected legacy or unified, got '" + fmt + "'");
    bool ok = false;
    o.scan_rate = p.value("rate").toDouble(&ok);
    if (!ok || o.scan_rate <= 0 || o.scan_rate > 100000)
        fail("--rate: expected frames per second above 0, got '" + p.value("rate") + "'");
    o.legacy_status = p.isSet("legacy-status");
    o.vendor_id = uint8_t(to_int(p.value("vendor"), "--vendor", 0, 255));
    if (p.isSet("scan-target")) {
        // Exactly one colon is accepted, which rules out IPv6 text. The part before it is only
        // checked for being non-empty here; the port goes through to_int(), so an empty port is
        // refused too.
        const QStringList parts = p.value("scan-target").split(':');
        if (parts.size() != 2 || parts[0].isEmpty())
            fail("--scan-target: expected ip:port, got '" + p.value("scan-target") + "'");
        o.scan_target_ip = parts[0].toStdString();
        o.scan_target_port = uint16_t(to_int(parts[1], "--scan-target port", 1, 65535));
    }
    o.stream_at_start = p.isSet("stream");
    o.reboot_delay_ms = to_int(p.value("reboot-delay"), "--reboot-delay", 0, 600000);
    o.bootloader_delay_ms = to_int(p.value("bootloader-delay"), "--bootloader-delay", 0, 600000);
    o.app_restart_delay_ms = to_int(p.value("app-restart-delay"), "--app-restart-delay", 0, 600000);
    // A reference, not a copy: what is written to f lands in o, which the device is built from
    // below.
    SimFaults& f = o.faults;
    f.nack_codes = to_codes(p.value("nack"), "--nack");
    f.error_codes = to_codes(p.value("error"), "--error");
    f.fault_error_code = uint16_t(to_int(p.value("fault-error-code"), "--fault-error-code", 0, 65535));
    f.silent_codes = to_codes(p.value("silent"), "--silent");
    f.reply_delay_ms = to_int(p.value("reply-delay"), "--reply-delay", 0, 600000);
    f.chunk_size = to_int(p.value("chunk"), "--chunk", 0, 65535);
    f.chunk_pause_ms = to_int(p.value("chunk-pause"), "--chunk-pause", 0, 60000);
    f.garbage_bytes = to_int(p.value("garbage"), "--garbage", 0, 4096);
    f.bad_crc = p.isSet("bad-crc");
    f.close_after_frames = to_int(p.value("close-after"), "--close-after", 0, 1000000);
    // Off is -1 here, which leaves 0 free as a packet number; --bootloader-close-at follows the
    // same rule.
    f.ota_refuse_packet = to_int(p.value("ota-refuse-packet"), "--ota-refuse-packet", -1, 65535);
    f.ota_fail_verify = p.isSet("ota-fail-verify");
    f.boot_fail_verify = p.isSet("boot-fail-verify");
    f.boot_flash_nothing = p.isSet("boot-flash-nothing");
    f.ota_verify_delay_ms = to_int(p.value("ota-verify-delay"), "--ota-verify-delay", 0, 600000);
    f.bootloader_never = p.isSet("bootloader-never");
    f.bootloader_close_at_packet = to_int(p.value("bootloader-close-at"), "--bootloader-close-at", -1, 65535);
    f.motor_hold_hz = p.value("motor-hold-hz").toDouble(&ok);
    if (!ok || f.motor_hold_hz < 0 || f.motor_hold_hz > 100)
        fail("--motor-hold-hz: expected a speed from 0 to 100 Hz, got '" + p.value("motor-hold-hz") + "'");
    f.bootloader_chunk_size = to_int(p.value("bootloader-chunk"), "--bootloader-chunk", 0, 65535);
    f.bootloader_chunk_pause_ms = to_int(p.value("bootloader-chunk-pause"), "--bootloader-chunk-pause", 0, 60000);
    const QString boot_header = p.value("boot-header");
    if (boot_header == "normal")
        f.boot_header = BootHeader::Normal;
    else if (boot_header == "zero")
        f.boot_header = BootHeader::Zero;
    else if (boot_header == "magic")
        f.boot_header = BootHeader::OtherMagic;
    else if (boot_header == "ack")
        f.boot_header = BootHeader::AckCode;
    else
        fail("--boot-header: expected normal, zero, magic or ack, got '" + boot_header + "'");
    // The header of a bootloader reply is eight bytes long, so with 7 as the upper limit a
    // shortened reply never holds a whole header.
    f.boot_short_reply = to_int(p.value("boot-short-reply"), "--boot-short-reply", 0, 7);
    f.chatter_hz = p.value("chatter").toDouble(&ok);
    if (!ok || f.chatter_hz < 0 || f.chatter_hz > 1000)
        fail("--chatter: expected a rate from 0 to 1000 per second, got '" + p.value("chatter") + "'");
    f.discovery_twice = p.isSet("discovery-twice");
    f.scan_malformed_every = to_int(p.value("malformed-every"), "--malformed-every", 0, 1000000);

    SimDevice dev(o);
    std::string error;
    // Returning, unlike fail(), gives status 1 and destroys dev on the way out.
    if (!dev.start(&error)) {
        std::fprintf(stderr, "lidar-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string bind = o.bind_address;
    const NetConfig board = dev.config();
    // print() takes two strings and this line has three, so the comma operator chains two calls
    // into one statement; only the second ends the line.
    print("lidar-sim: board %s, serial %s", mac_text(board.mac), board_serial(o).toStdString()),
        print(", address %s\n", dotted(board.local_ip));
    print("lidar-sim: command link on %s:%s\n", bind, std::to_string(dev.command_port()));
    if (o.discovery_enabled)
        print("lidar-sim: discovery on %s:%s\n", o.discovery_shared ? std::string("0.0.0.0") : bind,
              std::to_string(dev.discovery_port()) + (o.discovery_shared ? " (shared)" : ""));
    const net::Endpoint t = dev.scan_target();
    print("lidar-sim: scan stream (%s) goes to %s when started\n", fmt.toStdString(),
          t.ip + ":" + std::to_string(t.port));
    // Declared after dev so that it is destroyed before it: the sender's thread calls into dev
    // through the lambda below and is joined by the sender's destructor.
    std::unique_ptr<ReplaySender> replay;
    if (p.isSet("replay")) {
        // The braces fill file, speed and loop in the order ReplayOptions declares them; port
        // follows once the speed has been checked. A speed of 2 halves the recorded gaps.
        ReplayOptions ro{p.value("replay").toStdString(), p.value("speed").toDouble(&ok), p.isSet("loop")};
        if (!ok || ro.speed <= 0 || ro.speed > 1e6)
            fail("--speed: expected a factor above 0, got '" + p.value("speed") + "'");
        // Read with toInt() rather than to_int(), so 0x-hex is not accepted for this option. 0
        // passes because it means every port.
        ro.port = p.value("replay-port").toInt(&ok);
        if (!ok || ro.port < 0 || ro.port > 65535)
            fail("--replay-port: expected a port from 0 to 65535, got '" + p.value("replay-port") + "'");
        // The sender asks for the target again at each pass, so a looping replay takes up a
        // changed target at its next pass, while the line printed below shows the one from the
        // start.
        replay = std::make_unique<ReplaySender>(ro, [&dev] { return dev.scan_target(); });
        if (!replay->start(&error))
            fail(QString::fromStdString(error));
        print("lidar-sim: replaying %s to %s\n", ro.file, t.ip + ":" + std::to_string(t.port));
    }
    print("lidar-sim: ready\n");

    SimMode last = dev.mode();
    // 200 * 1000 * 1000 ns is 0.2 s, the longest wait per turn. A signal ends the wait at once,
    // while a mode that comes and goes between two turns is not printed.
    const timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
        // Returns the signal's number, or -1 when the tick runs out or the wait is interrupted;
        // both of those fall through to the checks further down.
        const int sig = sigtimedwait(&ending, nullptr, &tick);
        if (sig == SIGUSR1) {
            print("lidar-sim: power cycle\n");
            dev.power_cycle();
            // The restart may be shorter than a tick, so it is waited for here, up to one second,
            // to get its line printed. Setting last makes the loop report the next mode as a
            // change. If the wait times out, last stays and the loop reports what it finds.
            if (dev.wait_for_mode(SimMode::Restarting, 1000)) {
                last = SimMode::Restarting;
                print("lidar-sim: %s\n", mode_text(last));
            }
            continue;
        }
        if (sig > 0)
            break;
        // Reported once: reset() destroys the sender, which joins its thread, and later turns see
        // a null pointer. sent() and message() must therefore be read first. A looping replay gets
        // here only when the file cannot be opened or a pass sends nothing.
        if (replay && replay->finished()) {
            print("lidar-sim: replay finished, %s datagrams sent%s\n", std::to_string(replay->sent()),
                  replay->message().empty() ? std::string() : " (" + replay->message() + ")");
            replay.reset();
        }
        const SimMode now = dev.mode();
        if (now != last) {
            last = now;
            // Asked anew at each change, because a verified upgrade moves the build number on.
            const auto fw = dev.firmware_version();
            const std::string ver = std::to_string(fw[0]) + "." + std::to_string(fw[1]) + "." + std::to_string(fw[2]) +
                                    "." + std::to_string(fw[3]);
            if (now == SimMode::Restarting)
                print("lidar-sim: %s\n", mode_text(now));
            else
                print("lidar-sim: %s listening on %s", mode_text(now),
                      dev.listen_address() + ":" + std::to_string(dev.command_port())),
                    print(" (firmware %s)\n", ver);
        }
    }
    print("lidar-sim: stopping\n");
    dev.stop();
    return 0;
}
