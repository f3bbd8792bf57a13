// liblidar from a plain main() with no Qt of its own, against lidar-sim run
// as a process on loopback: discovery, the board's jobs, the scan stream live
// and from a recording, upgrades both ways, and the error codes.

#include "lidar/lidar.h"
#include "sim_process.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// CHECK raises this and main turns it into the exit status, so one failed check doesn't keep the
// later tests from running.
int failures = 0;

// A failed check prints and execution goes on, so code after it that would dereference an empty
// result needs its own guard. The do/while wrapper makes the macro a single statement that takes a
// semicolon, even in an unbraced if.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                              \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

// The code of the lidar::Error `f` throws; "none" when it throws none.
std::string error_of(const std::function<void()>& f, std::string* message = nullptr)
{
    // Only lidar::Error is caught; another exception type passes through and, as main has no
    // handler, ends the program. When nothing is thrown, `message` stays as the caller left it.
    try {
        f();
    } catch (const lidar::Error& e) {
        if (message)
            *message = e.what();
        return e.code_name();
    }
    return "none";
}

std::string temp_path(const std::string& name)
{
    // The lambda runs on the first call only, so every name in one run lands in the same
    // directory. mkdtemp writes over the X's in place, which is why the template is a writable
    // array and not a string literal.
    static const std::string dir = [] {
        char templ[] = "/tmp/liblidar_test_XXXXXX";
        return std::string(::mkdtemp(templ));
    }();
    return dir + "/" + name;
}

std::string write_image(const std::string& name, int size)
{
    const std::string path = temp_path(name);
    std::ofstream f(path, std::ios::binary);
    // The bytes run 3, 10, 17 and so on, wrapping at 256: i = 36 gives 255 and i = 37 gives 262 &
    // 0xFF = 6. The contents are the same on every run.
    for (int i = 0; i < size; ++i)
        f.put(char((i * 7 + 3) & 0xFF));
    // The stream's destructor flushes and closes the file on return, so the caller can open the
    // whole image at once.
    return path;
}

lidar::BoardOptions quick()
{
    lidar::BoardOptions o;
    // The silent query in errors_carry_their_codes has to run into a timeout, so a short one keeps
    // the suite quick.
    o.reply_timeout_s = 0.5;
    o.job_timeout_s = 60.0;
    return o;
}

void discovers_and_reads_the_board()
{
    SimProcess sim;
    lidar::DiscoverOptions d;
    d.target = "127.0.0.1";
    d.target_port = sim.discovery_port;
    d.local_port = 0;
    const std::vector<lidar::DiscoveredBoard> boards = lidar::discover(0.5, d);
    CHECK(boards.size() == 1);
    // CHECK doesn't return, so this keeps boards[0] from being read on an empty vector.
    if (boards.empty())
        return;
    CHECK(boards[0].mac == "00:60:6E:90:51:02");
    CHECK(boards[0].serial == "KRL2612150001");
    CHECK(!boards[0].firmware.empty());

    lidar::Board board("127.0.0.1", sim.command_port, quick());
    const lidar::BoardInfo info = board.info();
    CHECK(info.serial == "KRL2612150001");
    CHECK(info.firmware == boards[0].firmware);  // discovery and info write it alike
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    CHECK(info.bootloader.rfind("v", 0) == 0);

    const lidar::NetworkConfig before = board.config();
    lidar::ConfigChange change;
    // Only this field is set. The checks below want the new port in the answer, the address
    // unchanged, and the same port from a separate config() call, so an echoed value alone isn't
    // enough.
    change.remote_port = before.remote_port + 1;
    const lidar::NetworkConfig after = board.set_config(change);
    CHECK(after.remote_port == before.remote_port + 1);
    CHECK(after.ip == before.ip);
    CHECK(board.config().remote_port == before.remote_port + 1);

    const lidar::Reply reply = board.send(0x40);
    CHECK(reply.code == 0x40);
    CHECK(!reply.payload.empty() && reply.payload[0] == 0);
    CHECK(!reply.log.empty());
}

void motor_test_judges_the_speed()
{
    {
        SimProcess sim;
        lidar::Board board("127.0.0.1", sim.command_port, quick());
        const lidar::MotorTestResult r = board.motor_test();
        CHECK(r.passed);
        CHECK(r.steps.size() == 5);
    }
    {
        // A motor held at 7 Hz whatever it is told: outside a 0.5 Hz tolerance.
        SimProcess sim({"--motor-hold-hz", "7"});
        lidar::Board board("127.0.0.1", sim.command_port, quick());
        const lidar::MotorTestResult r = board.motor_test(0.5);
        CHECK(!r.passed);
        // The optional is tested before it is dereferenced, and the window of 0.5 Hz each side
        // leaves room for a reading that isn't exactly 7.
        CHECK(r.speed_hz && *r.speed_hz > 6.5 && *r.speed_hz < 7.5);
        CHECK(!r.message.empty());
        // The overall verdict and the step list must agree: a failed run has to show at least one
        // failed step.
        CHECK(std::any_of(r.steps.begin(), r.steps.end(), [](const lidar::MotorTestStep& s) { return !s.passed; }));
    }
}

void streams_frames_and_revolutions()
{
    SimProcess sim({"--rate", "400"});
    // The stream is opened before scan_start so that its port is already bound when the first
    // datagrams arrive; UDP doesn't keep them for a late listener.
    lidar::ScanStream frames(sim.scan_port);
    lidar::Board board("127.0.0.1", sim.command_port, quick());
    board.scan_start();
    std::optional<lidar::Scan> f = frames.next(5.0);
    CHECK(f.has_value());
    if (f) {
        CHECK(f->size() > 0);
        // The arrays run in parallel, one entry per point, so their lengths must match size().
        CHECK(f->angles.size() == f->size() && f->intensities.size() == f->size());
        CHECK(std::all_of(f->distances.begin(), f->distances.end(), [](uint16_t d) { return d > 0; }));
    }
    frames.close();
    CHECK(!frames.next(0.1));

    lidar::ScanStream turns(0, lidar::ScanMode::revolutions);
    (void)turns;  // a second stream on a port of its own binds and closes cleanly
    board.scan_stop();
    // Read after close() on purpose: the counts have to outlive the closed stream.
    const lidar::ScanCounters c = frames.counters();
    CHECK(c.frames >= 1);
    CHECK(c.lost == 0);
}

void reads_a_recording_as_lidarctl_saw_it()
{
    // No Board is made in this test and nothing calls scan_start, so the simulator gets --stream.
    SimProcess sim({"--stream", "--rate", "400"});
    const std::string pcap = temp_path("stream.pcap");
    // run_program waits for the child to exit, so the recording is complete before it is opened
    // below.
    CHECK(run_program(
              {LIDARCTL, "stream", "--port", std::to_string(sim.scan_port), "--seconds", "1", "--record", pcap}) == 0);
    lidar::Recording frames(pcap, lidar::ScanMode::frames, sim.scan_port);
    uint64_t n = 0;
    // The loop ends on an empty optional. The empty message() checked afterwards tells a plain end
    // of the recording from a read that broke off.
    while (auto s = frames.next()) {
        CHECK(s->size() > 0);
        ++n;
    }
    CHECK(n > 100);
    CHECK(frames.counters().frames == n);
    CHECK(frames.message().empty());

    lidar::Recording turns(pcap, lidar::ScanMode::revolutions, sim.scan_port);
    std::optional<lidar::Scan> turn = turns.next();
    CHECK(turn.has_value());
    if (turn) {
        // One whole turn, in angle order.
        CHECK(turn->size() > 100);
        // is_sorted accepts equal neighbours, so repeated angles pass but a step backwards
        // doesn't.
        CHECK(std::is_sorted(turn->angles.begin(), turn->angles.end()));
    }
    // The error must come from the constructor itself, as next() is never called here.
    CHECK(error_of([] { lidar::Recording r(temp_path("missing.pcap")); }) == "file_error");
}

void upgrades_both_ways()
{
    for (lidar::UpgradeVia via : {lidar::UpgradeVia::app, lidar::UpgradeVia::bootloader}) {
        // Each route gets a fresh simulator, so the second one doesn't start from a board already
        // upgraded by the first.
        SimProcess sim({"--bootloader-delay", "300", "--app-restart-delay", "100", "--reboot-delay", "100"});
        lidar::Board board("127.0.0.1", sim.command_port, quick());
        // Starts at -1 so that a run without progress reports can't pass. Negative percentages are
        // skipped, leaving the last real one, which must be 100.
        int last = -1;
        const lidar::UpgradeResult r =
            board.upgrade(write_image("fw.bin", 4096), via, [&last](int percent, const std::string&) {
                if (percent >= 0)
                    last = percent;
            });
        CHECK(r.size == 4096);
        // The emptiness test matters: an empty version would also differ from the old one.
        CHECK(!r.firmware_after.empty() && r.firmware_after != r.firmware_before);
        CHECK(last == 100);
    }
}

void errors_carry_their_codes()
{
    // `sim` holds the switches that make the simulator misbehave, `call` is the action to try and
    // `code` is the name error_of must return. With no switches, the failure comes from the
    // argument, such as a missing file or 300, which is more than a byte holds.
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        std::function<void(lidar::Board&)> call;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"refused version query", {"--nack", "0x40"}, [](lidar::Board& b) { b.info(); }, "nack"},
        {"silent version query", {"--silent", "0x40"}, [](lidar::Board& b) { b.info(); }, "timeout"},
        {"refused scan start", {"--nack", "0x20"}, [](lidar::Board& b) { b.scan_start(); }, "nack"},
        {"refused command by hand", {"--error", "0x46"}, [](lidar::Board& b) { b.send(0x46); }, "nack"},
        {"upload verify fails",
         {"--ota-fail-verify"},
         [](lidar::Board& b) { b.upgrade(write_image("v.bin", 2048)); },
         "verify_failed"},
        {"missing image", {}, [](lidar::Board& b) { b.upgrade(temp_path("none.bin")); }, "file_error"},
        {"code out of range", {}, [](lidar::Board& b) { b.send(300); }, "invalid_argument"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.sim);
        // Built outside error_of, so a failure to connect can't be taken for the error the case
        // expects.
        lidar::Board board("127.0.0.1", sim.command_port, quick());
        std::string message;
        const std::string code = error_of([&] { c.call(board); }, &message);
        // CHECK prints only its expression, which is the same for every case, so the name and both
        // codes are printed here.
        if (code != c.code)
            std::fprintf(stderr, "%s: got %s (%s), expected %s\n", c.name, code.c_str(), message.c_str(),
                         c.code.c_str());
        CHECK(code == c.code);
        CHECK(!message.empty());
    }
    // Nothing listens on a port just freed.
    const int closed = free_port(SOCK_STREAM);
    std::string message;
    // The constructor alone must throw; no command is sent.
    CHECK(error_of([closed] { lidar::Board b("127.0.0.1", closed); }, &message) == "unreachable");
    CHECK(!message.empty());
}

}  // namespace

int main()
{
    CHECK(std::string(lidar::version()).find('.') != std::string::npos);
    discovers_and_reads_the_board();
    motor_test_judges_the_speed();
    streams_frames_and_revolutions();
    reads_a_recording_as_lidarctl_saw_it();
    upgrades_both_ways();
    errors_carry_their_codes();
    std::printf("%s: %d failed checks\n", failures ? "FAIL" : "PASS", failures);
    // Returns 1 and not the count, because an exit status keeps only eight bits and 256 failures
    // would read as success.
    return failures ? 1 : 0;
}
