// lidar::Board and lidar::discover: lidarctl's jobs, run on the library's
// thread over one DeviceSession per board; the records come from the jobs'
// own data, so the library and lidarctl report the same fields.

#include "lidar/board.h"

#include "ctl/board_link.h"
#include "ctl/config_job.h"
#include "ctl/discover.h"
#include "ctl/info_job.h"
#include "ctl/link_integrity.h"
#include "ctl/motor_test_job.h"
#include "ctl/send_job.h"
#include "ctl/upgrade_job.h"
#include "liblidar/job_runner.h"
#include "liblidar/runtime.h"
#include "link/tcp_command.h"
#include "session/exchange.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <chrono>
#include <mutex>
#include <thread>

namespace lidar {

using detail::call;
using detail::qtext;
using detail::run_job;
using detail::text;

namespace {

// Reads a field as text through QVariant, so a JSON number comes out as its digits and a missing
// key as an empty string rather than an error.
std::string str(const QJsonObject& o, const char* key)
{
    return text(o.value(QLatin1String(key)).toVariant().toString());
}

// Gives 0 for a missing key, and also for a value stored as text: "2105" in quotes would read as
// 0, so the jobs' numeric fields must be JSON numbers.
int num(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toInt();
}

// Shared by config() and set_config(), whose jobs report under the same keys. A key the job left
// out shows as an empty string, 0 or false.
NetworkConfig config_from(const QJsonObject& o)
{
    NetworkConfig c;
    c.ip = str(o, "ip");
    c.mask = str(o, "mask");
    c.gateway = str(o, "gateway");
    c.broadcast = str(o, "broadcast");
    c.remote_ip = str(o, "remote_ip");
    c.mac = str(o, "mac");
    c.tcp_port = num(o, "tcp_port");
    c.udp_port = num(o, "udp_port");
    c.remote_port = num(o, "remote_port");
    c.discovery_port = num(o, "discovery_port");
    c.broadcast_port = num(o, "broadcast_port");
    c.config_source = str(o, "config_source");
    c.use_flash_config = o.value(QLatin1String("use_flash_config")).toBool();
    return c;
}

// A job's own wrapper: the time limit for the whole job, and a board whose
// frames came damaged fails it, as in lidarctl.
template <typename Make>
JobOutcome run_checked(DeviceSession* session, double timeout_s, Make make, const detail::ProgressText& progress = {})
{
    // The watcher is made before the job starts so that it is there for the whole exchange, and on
    // the library's thread, where the session lives.
    LinkIntegrity* integrity = call([session] { return new LinkIntegrity(*session); });
    JobOutcome o;
    try {
        o = run_job(make, timeout_s, progress);
    } catch (...) {
        // run_job() throws on a timeout or when the progress callback throws. The watcher refers
        // to the session, so it is deleted on the session's thread before the exception goes on.
        call([integrity] { delete integrity; });
        throw;
    }
    call([&] {
        // Only an outcome that rests on the board's answers is overruled. Unreachable, FileError
        // and the others keep their own code and message, which already say why the job failed.
        if (!integrity->clean() && (o.code == ExitCode::Passed || o.code == ExitCode::CheckFailed)) {
            o.code = ExitCode::CheckFailed;
            // The job's own error stays in front, so "A" and the link's "B" give "A; B". The data
            // is left as it was, which lets motor_test() still see the steps of a test that ran
            // over a damaged link.
            o.error = o.error.isEmpty() ? integrity->text() : o.error + QStringLiteral("; ") + integrity->text();
        }
        delete integrity;
    });
    return o;
}

// Connects the session, with the link's own connect limit.
struct ConnectJob : BoardJob {
    DeviceSession& s;
    BoardAddress a;
    ConnectJob(DeviceSession& session, BoardAddress address, QObject* parent)
        : BoardJob(parent),
          s(session),
          a(std::move(address))
    {
    }
    // Turns the callback of connect_board() into the finished signal run_job() waits for. A failed
    // connection is Unreachable, which to_error() makes a timeout or unreachable error depending
    // on the text.
    void start() override
    {
        connect_board(s, a, this, [this](bool connected, const QString& error) {
            emit finished(connected ? JobOutcome{ExitCode::Passed, QJsonObject(), QString()}
                                    : JobOutcome::failed(ExitCode::Unreachable, error));
        });
    }
};

}  // namespace

// Runs the search as a job, carries the boards through the outcome as JSON and unpacks them here.
// Finding no board is no failure: the result is then an empty vector.
std::vector<DiscoveredBoard> discover(double timeout_s, const DiscoverOptions& options)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(timeout_s > 0))
        throw Error(ErrorCode::invalid_argument, "the discovery time limit must be positive");
    DiscoverySettings settings;
    settings.target_address = qtext(options.target);
    settings.target_port = options.target_port;
    settings.local_port = options.local_port;
    settings.timeout_s = timeout_s;

    // discover_boards() is not a BoardJob; it is waited for the same way.
    struct DiscoverJob : BoardJob {
        DiscoverySettings s;
        DiscoverJob(DiscoverySettings settings, QObject* parent) : BoardJob(parent), s(std::move(settings)) {}
        void start() override
        {
            discover_boards(s, this, [this](const QVector<DeviceInfo>& boards, const QString& error) {
                // An error text alone decides between failure and success. When it is set, the
                // boards passed with it are not looked at.
                if (!error.isEmpty()) {
                    emit finished(JobOutcome::failed(ExitCode::Unreachable, error));
                    return;
                }
                QJsonArray list;
                for (const DeviceInfo& d : boards)
                    list.append(discovered_board_json(d));
                emit finished({ExitCode::Passed, QJsonObject{{QStringLiteral("boards"), list}}, QString()});
            });
        }
    };
    // The job's limit is ten seconds above the search's own, so 2.0 gives 12 s. The search is thus
    // meant to end by itself, and the outer limit only catches one that does not.
    const JobOutcome o = run_job([&](QObject* parent) { return new DiscoverJob(settings, parent); }, timeout_s + 10.0);
    if (o.code != ExitCode::Passed)
        throw detail::to_error(o);
    std::vector<DiscoveredBoard> boards;
    for (const QJsonValue& v : o.data.value(QLatin1String("boards")).toArray()) {
        const QJsonObject b = v.toObject();
        DiscoveredBoard d;
        d.ip = str(b, "ip");
        d.source_ip = str(b, "source_ip");
        d.mac = str(b, "mac");
        d.model = str(b, "model");
        d.product_name = str(b, "product_name");
        d.serial = str(b, "serial");
        d.part_number = str(b, "part_number");
        d.firmware = str(b, "firmware");
        d.status = str(b, "status");
        d.tcp_port = num(b, "tcp_port");
        d.udp_port = num(b, "udp_port");
        boards.push_back(std::move(d));
    }
    return boards;
}

// What a Board owns: the session, the address it reconnects to, and the mutex that lets one job at
// a time use the session. Public methods take busy and then call run(), which reconnects if
// needed, runs the job and applies the link check. connect(), run() and check() do not lock by
// themselves.
class Board::Impl {
public:
    // How long a board that dropped its link may take to come back, as for an upgrade.
    static constexpr double RECONNECT_WINDOW_S = 15.0;

    BoardAddress address;
    BoardOptions options;
    DeviceSession* session = nullptr;  // lives on the library's thread
    std::mutex busy;                   // one call at a time

    ~Impl()
    {
        DeviceSession* s = session;
        try {
            call([s] {
                s->disconnect_from_device();
                delete s;
            });
        } catch (const Error&) {
            // The program is ending and the library's thread is gone: nothing left to close it on.
        }
    }

    // `retry_s` > 0: a board that refuses is asked again every 250 ms for so
    // long (it may still be restarting).
    void connect(double retry_s = 0)
    {
        // The session pointer and the address are copied into locals so the lambdas sent to the
        // library's thread capture plain values and not this.
        DeviceSession* s = session;
        const BoardAddress a = address;
        // With retry_s at 0 the end is already reached after the first attempt, so exactly one is
        // made.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(retry_s);
        for (;;) {
            call([s] {
                if (!s->is_connected())
                    s->disconnect_from_device();  // a lost link is closed before it is made again
            });
            // Each attempt has the full job_timeout_s. If that limit runs out, run_job() throws
            // and the retrying stops there; only attempts that end with a failed outcome are
            // repeated.
            const JobOutcome o =
                run_job([s, a](QObject* parent) { return new ConnectJob(*s, a, parent); }, options.job_timeout_s);
            // The time is looked at only after an attempt, so one begun at 14.9 s of a 15 s window
            // still runs to its end. The last failure is the one check() throws.
            if (o.code == ExitCode::Passed || std::chrono::steady_clock::now() >= end)
                return check(o);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // A link the board dropped (a reboot, a restart after an upgrade) is
    // made again before the next job.
    template <typename Make>
    JobOutcome run(Make make, const detail::ProgressText& progress = {})
    {
        // The caller must hold busy: between this look at the link and the end of the job no other
        // call may use the session. Reconnecting has its own time and does not eat into the job's
        // limit.
        DeviceSession* s = session;
        if (!call([s] { return s->is_connected(); }))
            connect(RECONNECT_WINDOW_S);
        return run_checked(session, options.job_timeout_s, make, progress);
    }

    // Throws the library's error for a failed outcome.
    static void check(const JobOutcome& o)
    {
        if (o.code != ExitCode::Passed)
            throw detail::to_error(o);
    }

    // One command and its reply, as the LiDAR Control tab sends it: a NACK,
    // or a result byte other than 0, is a refusal.
    void command(int code, const char* what)
    {
        // The reply is judged inside the job, on the library's thread, so only a verdict and a
        // message cross over to the caller.
        struct CommandJob : BoardJob {
            DeviceSession& s;
            int code;
            double timeout_s;
            QString what;
            CommandJob(DeviceSession& session, int c, double t, QString w, QObject* parent)
                : BoardJob(parent),
                  s(session),
                  code(c),
                  timeout_s(t),
                  what(std::move(w))
            {
            }
            void start() override
            {
                exchange(s, code, QByteArray(), timeout_s, this,
                         [this](const std::optional<::Reply>& reply, const QString& error) {
                             // No reply gives, for example, "start the scan: " and the error text.
                             // A reply without a payload counts as a refusal too, and has to be
                             // tested before payload[0] is read. The word "refused" in the message
                             // matters: to_error() looks for it to choose ErrorCode::nack.
                             if (!reply)
                                 emit finished(
                                     JobOutcome::failed(ExitCode::Unreachable, what + QStringLiteral(": ") + error));
                             else if (reply->refused() || reply->payload.isEmpty() || uint8_t(reply->payload[0]) != 0)
                                 emit finished(JobOutcome::failed(ExitCode::CheckFailed,
                                                                  QStringLiteral("the board refused to ") + what));
                             else
                                 emit finished({ExitCode::Passed, QJsonObject(), QString()});
                         });
            }
        };
        // Taken here, so scan_start() and scan_stop() must not lock busy themselves; a std::mutex
        // cannot be locked twice by the same thread.
        std::lock_guard<std::mutex> lock(busy);
        const QString w = QString::fromLatin1(what);
        check(run([&](QObject* parent) { return new CommandJob(*session, code, options.reply_timeout_s, w, parent); }));
    }
};

Board::Board(const std::string& host, int port, const BoardOptions& options) : impl_(std::make_unique<Impl>())
{
    if (port < 1 || port > 65535)
        throw Error(ErrorCode::invalid_argument, "port " + std::to_string(port) + " is not 1-65535");
    if (host.empty())
        throw Error(ErrorCode::invalid_argument, "no host given");
    // Address and options are filled in before connect(), which reads both.
    impl_->address = BoardAddress{qtext(host), port};
    impl_->options = options;
    impl_->session = call([] { return new DeviceSession; });

    // One attempt without retrying, so a board that does not answer makes the constructor throw.
    // The 15 s window is for a link that once stood.
    impl_->connect();
}

// Destructor and moves are defaulted here, where Impl is a complete type.
Board::~Board() = default;
Board::Board(Board&&) noexcept = default;
Board& Board::operator=(Board&&) noexcept = default;

// Gives the address the constructor stored, without taking busy, so it answers even while another
// thread's job is running.
std::string Board::host() const
{
    return text(impl_->address.host);
}

int Board::port() const
{
    return impl_->address.port;
}

BoardInfo Board::info()
{
    // Held until the result is unpacked. A second thread calling this Board waits here for the
    // whole job, including any reconnecting.
    std::lock_guard<std::mutex> lock(impl_->busy);
    const double t = impl_->options.reply_timeout_s;
    DeviceSession& s = *impl_->session;
    // The lambda may capture locals by reference because run_job() calls it once, before it starts
    // to wait.
    const JobOutcome o = impl_->run([&](QObject* parent) { return new InfoJob(s, t, parent); });
    Impl::check(o);
    BoardInfo i;
    i.firmware = str(o.data, "firmware");
    i.hardware = str(o.data, "hardware");
    i.bootloader = str(o.data, "bootloader");
    i.protocol = str(o.data, "protocol");
    i.config = str(o.data, "config");
    i.calibration = str(o.data, "calibration");
    i.product_name = str(o.data, "product_name");
    i.model = str(o.data, "model");
    i.serial = str(o.data, "serial");
    i.part_number = str(o.data, "part_number");
    i.hardware_rev = num(o.data, "hardware_rev");
    return i;
}

NetworkConfig Board::config()
{
    std::lock_guard<std::mutex> lock(impl_->busy);
    const double t = impl_->options.reply_timeout_s;
    DeviceSession& s = *impl_->session;
    const JobOutcome o = impl_->run([&](QObject* parent) { return new ConfigGetJob(s, t, parent); });
    Impl::check(o);
    return config_from(o.data);
}

// Runs the change as one job and returns the configuration that job reported. With reboot set, it
// also waits for the link to drop.
NetworkConfig Board::set_config(const ConfigChange& change, bool save, bool reboot)
{
    // For the text fields an unset value and an empty string become the same empty QString, so the
    // job cannot tell them apart. The ports and use_flash are handed on as they are.
    NetworkConfigChange c;
    c.ip = qtext(change.ip.value_or(std::string()));
    c.mask = qtext(change.mask.value_or(std::string()));
    c.gateway = qtext(change.gateway.value_or(std::string()));
    c.remote_ip = qtext(change.remote_ip.value_or(std::string()));
    c.mac = qtext(change.mac.value_or(std::string()));
    c.tcp_port = change.tcp_port;
    c.udp_port = change.udp_port;
    c.remote_port = change.remote_port;
    c.use_flash = change.use_flash;
    c.save = save;
    c.reboot = reboot;
    std::lock_guard<std::mutex> lock(impl_->busy);
    const double t = impl_->options.reply_timeout_s;
    DeviceSession& s = *impl_->session;
    const JobOutcome o = impl_->run([&](QObject* parent) { return new ConfigSetJob(s, c, t, parent); });
    Impl::check(o);
    if (reboot) {
        // The board drops the link as it restarts; the next call connects
        // again once it has (a board that keeps it is simply used on).
        DeviceSession* session = impl_->session;
        // Without this wait the next call could still find the old link connected, skip the
        // reconnect in run() and send its command to a restarting board. The link is polled every
        // 20 ms for at most 3 s, with busy held.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (call([session] { return session->is_connected(); }) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken from the job's data, gathered before the wait; the board is not asked again after its
    // restart.
    return config_from(o.data);
}

// A test the board fails is returned as a result with passed false. Exceptions are for calls in
// which no test result came back.
MotorTestResult Board::motor_test(std::optional<double> tolerance_hz)
{
    // An unset tolerance is passed on as unset; a given one must be above 0, and NaN is refused as
    // well.
    if (tolerance_hz && !(*tolerance_hz > 0))
        throw Error(ErrorCode::invalid_argument, "the speed tolerance must be positive");
    std::lock_guard<std::mutex> lock(impl_->busy);
    DeviceSession& s = *impl_->session;
    const JobOutcome o = impl_->run([&](QObject* parent) { return new MotorTestJob(s, tolerance_hz, parent); });
    if (o.code != ExitCode::Passed && o.code != ExitCode::CheckFailed)
        throw detail::to_error(o);
    // The "steps" key tells a failed test from one that never ran, as both arrive as CheckFailed.
    if (o.code == ExitCode::CheckFailed && !o.data.contains(QLatin1String("steps")))
        throw detail::to_error(o);  // no test ran (one already running, a damaged link)
    MotorTestResult r;
    // A test whose steps all passed still gives false here if run_checked() found the link
    // damaged; message then holds the link's text.
    r.passed = o.code == ExitCode::Passed;
    r.message = text(o.error);
    for (const QJsonValue& v : o.data.value(QLatin1String("steps")).toArray())
        r.steps.push_back(
            {v.toObject().value(QLatin1String("step")).toInt(), v.toObject().value(QLatin1String("passed")).toBool()});
    // The speed is set only when the job reported a number, so a missing measurement is not
    // mistaken for 0 Hz.
    const QJsonValue speed = o.data.value(QLatin1String("speed_hz"));
    if (speed.isDouble())
        r.speed_hz = speed.toDouble();
    return r;
}

void Board::scan_start()
{
    // The phrase is completed by both error messages of command(), so it has to read well after
    // "the board refused to ".
    impl_->command(TcpCommand::LIDAR_SCAN, "start the scan");
}

void Board::scan_stop()
{
    impl_->command(TcpCommand::LIDAR_STOP, "stop the scan");
}

lidar::Reply Board::send(int code, const std::vector<uint8_t>& payload)
{
    // The code must fit one byte; it is checked before the lock, so a bad value fails at once even
    // while another job runs.
    if (code < 0 || code > 255)
        throw Error(ErrorCode::invalid_argument, "command code " + std::to_string(code) + " is not 0-255");
    // This constructor copies the bytes, so the job does not depend on the caller's vector.
    const QByteArray bytes(reinterpret_cast<const char*>(payload.data()), int(payload.size()));
    std::lock_guard<std::mutex> lock(impl_->busy);
    const double t = impl_->options.reply_timeout_s;
    DeviceSession& s = *impl_->session;
    const JobOutcome o = impl_->run([&](QObject* parent) { return new SendJob(s, code, bytes, t, parent); });
    Impl::check(o);
    lidar::Reply r;
    r.code = num(o.data, "reply_cmd");
    r.name = str(o.data, "reply_name");
    // The payload travels through the JSON record as hex text: "0a1f" becomes the two bytes 0x0a
    // and 0x1f.
    const QByteArray p = QByteArray::fromHex(o.data.value(QLatin1String("payload")).toString().toLatin1());
    r.payload.assign(p.begin(), p.end());
    r.decoded = str(o.data, "decoded");
    for (const QJsonValue& v : o.data.value(QLatin1String("lines")).toArray())
        r.log.push_back(text(v.toString()));
    return r;
}

// The whole upgrade is one job under job_timeout_s, so that limit must be long enough for the
// transfer and the board's restart together.
UpgradeResult Board::upgrade(const std::string& file, UpgradeVia via, const ProgressCallback& progress)
{
    std::lock_guard<std::mutex> lock(impl_->busy);
    const double t = impl_->options.reply_timeout_s;
    DeviceSession& s = *impl_->session;
    const BoardAddress a = impl_->address;
    const QString path = qtext(file);
    const bool boot = via == UpgradeVia::bootloader;
    // Stays empty without a callback, and run_job() then just discards the progress texts.
    detail::ProgressText told;
    if (progress) {
        // Runs on the caller's thread while busy is held, so the callback must not call a method
        // of the same Board that takes busy. If it throws, run_job() ends the upgrade and passes
        // the exception on.
        told = [progress](const std::string& line) {
            // Only a percentage at the end of the line counts: "Writing 42%" reports 42, while
            // "42% written" reports -1 together with its text.
            static const QRegularExpression percent(QStringLiteral("(\\d+)%$"));
            const QRegularExpressionMatch m = percent.match(qtext(line));
            progress(m.hasMatch() ? m.captured(1).toInt() : -1, line);
        };
    }
    const JobOutcome o = impl_->run(
        [&](QObject* parent) {
            UpgradeOptions options;
            options.via_bootloader = boot;
            options.reply_timeout_s = t;
            options.allow_same_version = true;  // the caller compares the versions it gets back
            return new UpgradeJob(s, a, path, options, parent);
        },
        told);
    Impl::check(o);
    UpgradeResult r;
    r.firmware_before = str(o.data, "firmware_before");
    r.firmware_after = str(o.data, "firmware_after");
    r.size = std::size_t(num(o.data, "size"));
    // The checksum is hex text in the record: "000000ff" gives 255. Text that is not hex, or a
    // missing key, gives 0.
    r.crc32 = uint32_t(o.data.value(QLatin1String("crc32")).toString().toUInt(nullptr, 16));
    return r;
}

}  // namespace lidar
