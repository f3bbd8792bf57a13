#pragma once
// A production-line test plan: which checks the station runs on each board, in
// which order, with which expectations and limits.
//
// The plan is a TOML file. Every check is a table named after its kind; the
// checks run in the order their tables appear in the file, and each kind may
// appear once. Every key below is known by name: an unknown key, a value of the
// wrong type or out of range, or a missing required key refuses the whole plan,
// with the line and the dotted key, before any board is touched.
//
//   name = "factory"                # optional; default: the file's base name
//
// Every check table ([info], [config], [motor_test], [stream], [upgrade]) also
// takes, each optional:
//   retries = 2                     # tries after the first when its check fails (0-100, default 0)
//   retry_delay_s = 1.0             # pause before each retry (0-3600, default 0)
//   on_fail = "continue"            # after its last try failed: "stop" (the rest are
//                                   # skipped; the default) or "continue" with the next step
//
//   [limits]                        # optional table, every key optional
//   reply_timeout_s = 2.0           # one command's reply         (default 2)
//   connect_timeout_s = 10.0        # connecting to a board       (default 10)
//   board_time_limit_s = 120.0      # the whole plan on one board (default 120, at most a day)
//   max_crc_mismatches = 0          # received frames whose CRC-16 fails (default 0)
//   max_resyncs = 0                 # times bytes that were no frame were skipped (default 0)
//
//   [info]                          # versions; each expectation optional
//   firmware = "v1.2.0.7"           # "1.2.0.7" is the same
//   hardware = "v3.4.5.6"
//
//   [config]                        # network configuration; each field optional
//   ip = "10.10.10.100"
//   mask = "255.255.255.0"
//   gateway = "10.10.10.1"
//   tcp_port = 6000
//   remote_ip = "10.10.10.6"
//   remote_port = 7000
//   mac = "00:60:6E:90:51:02"
//
//   [motor_test]
//   tolerance_hz = 0.5              # required, above 0
//
//   [stream]
//   seconds = 3                     # required, above 0, at most 3600
//   min_fps = 8                     # optional, at least 0
//   max_lost = 0                    # optional whole number, at least 0
//   points_per_rev = 360            # optional whole number, above 0
//
//   [line]                          # optional: the line's size, checked with --discover
//   boards = 8                      # how many boards the line holds
//   slots = ["10.10.10.101", ...]   # or each slot's address (as many slots as boards)
//
//   [upgrade]
//   file = "firmware-1.2.0.8.bin"   # required; relative to the plan's folder
//   via = "app"                     # required: "app" or "bootloader"
//   expect_version = "v1.2.0.8"     # required: the firmware version afterwards
//
// Error texts read "factory.toml:12: motor_test.tolerance_hz: expected a number
// above 0"; several errors are reported one a line, in the order of their lines.

#include <QByteArray>
#include <QString>

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

enum class StepKind {
    Info,
    Config,
    MotorTest,
    Stream,
    Upgrade
};

// The table name of a kind: "info", "config", "motor_test", "stream", "upgrade".
QString step_kind_name(StepKind kind);

struct InfoCheck {
    // Expected versions, written "v1.2.0.7" (normalised with the leading "v")
    std::optional<QString> firmware;
    std::optional<QString> hardware;
};

struct ConfigCheck {
    // Addresses in dotted form, the MAC as upper-case pairs joined by ":"
    std::optional<QString> ip, mask, gateway, remote_ip, mac;
    std::optional<int> tcp_port, remote_port;
};

struct MotorCheck {
    double tolerance_hz = 0;
};

struct StreamCheck {
    double seconds = 0;
    std::optional<double> min_fps;
    std::optional<int> max_lost;
    std::optional<int> points_per_rev;
};

enum class UpgradeVia {
    App,
    Bootloader
};

struct UpgradeStep {
    QString file;  // absolute path of the image (it existed when the plan was read)
    UpgradeVia via = UpgradeVia::App;
    QString expect_version;  // "v1.2.0.8"
};

// What a step's failure means for the rest of the board's plan.
enum class OnFail {
    Stop,
    Continue
};

// The check records, in the order of StepKind.
using StepCheck = std::variant<InfoCheck, ConfigCheck, MotorCheck, StreamCheck, UpgradeStep>;

// One check of the plan, and how often it is tried.
struct PlanStep {
    StepCheck check;
    int line = 0;  // where its table starts in the plan file
    // A step whose check fails (the board answered, wrongly) is tried again
    // up to `retries` times, each `retry_delay_s` after the last try ended;
    // every try is recorded. A board that stopped answering is not retried.
    int retries = 0;
    double retry_delay_s = 0;
    OnFail on_fail = OnFail::Stop;

    StepKind kind() const { return static_cast<StepKind>(check.index()); }
    const InfoCheck* info() const { return std::get_if<InfoCheck>(&check); }
    const ConfigCheck* config() const { return std::get_if<ConfigCheck>(&check); }
    const MotorCheck* motor() const { return std::get_if<MotorCheck>(&check); }
    const StreamCheck* stream() const { return std::get_if<StreamCheck>(&check); }
    const UpgradeStep* upgrade() const { return std::get_if<UpgradeStep>(&check); }
};
template <StepKind K, typename T>
constexpr bool check_of_kind = std::is_same_v<std::variant_alternative_t<static_cast<size_t>(K), StepCheck>, T>;
static_assert(std::variant_size_v<StepCheck> == static_cast<size_t>(StepKind::Upgrade) + 1 &&
                  check_of_kind<StepKind::Info, InfoCheck> && check_of_kind<StepKind::Config, ConfigCheck> &&
                  check_of_kind<StepKind::MotorTest, MotorCheck> && check_of_kind<StepKind::Stream, StreamCheck> &&
                  check_of_kind<StepKind::Upgrade, UpgradeStep>,
              "one check record per step kind, in the order of StepKind");

struct PlanLimits {
    double reply_timeout_s = 2.0;
    double connect_timeout_s = 10.0;
    double board_time_limit_s = 120.0;
    // A board whose command link delivers more frames with a wrong CRC, or
    // makes the receiver skip bytes to find a frame more often, fails.
    int max_crc_mismatches = 0;
    int max_resyncs = 0;
};

// The line a station serves: how many boards it holds, and where each slot's
// board answers when the plan names the slots. A board expected and not found
// is a run of its own (verdict missing), never a silent gap.
struct PlanLine {
    int boards = 0;
    std::vector<QString> slot_addresses;  // dotted IPv4, one per slot; may be empty
};

struct Plan {
    QString name;
    std::optional<PlanLine> line;
    std::vector<PlanStep> steps;  // in the order they run
    PlanLimits limits;
    QByteArray hash;  // SHA-256 of the file's bytes, lower-case hex
};

// Largest images the two upgrade paths take (bytes).
constexpr qint64 PLAN_APP_IMAGE_MAX = 49152;
constexpr qint64 PLAN_BOOTLOADER_IMAGE_MAX = 53248;

// Reads and checks a plan file. On failure gives nothing and sets *error.
std::optional<Plan> load_plan(const QString& path, QString* error);

// The same from the file's bytes; source_name is the path shown in errors, and
// its folder is where relative upgrade files are looked up.
std::optional<Plan> parse_plan(const QByteArray& text, const QString& source_name, QString* error);
