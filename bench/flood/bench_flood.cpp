// The real window under floods, printed (never asserted): LidarTestTool
// offscreen, flooded over loopback for a while on one of its inputs:
//
//   udp-random     random bytes on the scan port (any host on the LAN can send there)
//   udp-truncated  legacy scan frames cut to 58 or 59 bytes: each one a decode error
//   udp-status     legacy status frames with bodies of 0..1458 random bytes
//   udp-mix        all of the above with valid legacy and unified scans and unified status frames
//   link           a command-link peer (the window connects to it) writing valid frames
//                  (GET_DATA, logged only; --link-code picks another reply code,
//                  e.g. 37 LIDAR_GET_DEVICE_INFO or 84 OTA_STATUS, which feed a tab's pane)
//   discovery      a discovery responder answering every scan with as many answers as it
//                  can, each with a MAC of its own; the picker scans again at once after each scan
//
// Per flood: idle baseline first, then the flood at the highest rate one
// sending thread reaches, then the way back to idle. Printed: peak resident
// memory over the idle baseline, how late a 10 ms heartbeat timer on the UI
// thread runs during the flood (p50/p99/max), and how long after the flood
// the window is idle again (heartbeat on time for 10 beats in a row and
// nothing left queued for the UI thread).
//
//   bench_flood [--flood all|NAME[,NAME...]] [--seconds S] [--idle S]
//               [--link-backlog-bytes N] [--log-pane-lines N] [--peer-send-buffer N]
//               [--accessibility] [--link-code CODE]
//
// Defaults: all floods, 30 s each, 2 s idle baseline. With several floods each
// runs in a process of its own (peak memory is per process), and a table
// sums them up. The last two flags try other settings of the command link's
// backlog bound and the log pane's line limit; --accessibility runs the
// window as with a screen reader attached. Everything is sent to
// 127.0.0.1 only; senders stop at the deadline and after a fixed count at the
// latest.

#include "bench/support/accessibility_on.h"
#include "bench/support/window_child.h"
#include "bench/support/process_stats.h"
#include "bench/support/window_process.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "app/lidar_test_tool.h"
#include "app/log_pane.h"
#include "core/bytes.h"
#include "core/timings.h"
#include "discovery/device_discovery.h"
#include "discovery/device_picker.h"
#include "link/command_frame.h"
#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "scan/data_stream_tab.h"
#include "scan/udp_client.h"
#include "sim/device_encoders.h"
#include "support/fake_dialogs.h"
#include "support/free_ports.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every sender of this program sends here and nowhere else.
constexpr const char* LOOPBACK = "127.0.0.1";
// No sender sends more than this many datagrams or frames, whatever the time.
constexpr uint64_t MAX_SENDS = 2000ull * 1000 * 1000;

const char* const FLOODS[] = {"udp-random", "udp-truncated", "udp-status", "udp-mix", "link", "discovery"};

int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Resident memory, sampled off the UI thread (a busy UI thread would miss the
// peak), every 10 ms.
class RssSampler {
public:
    RssSampler()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long rss = status_kb("VmRSS:");
                current_ = rss;
                long peak = peak_.load();
                while (rss > peak && !peak_.compare_exchange_weak(peak, rss)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RssSampler()
    {
        stop_ = true;
        thread_.join();
    }
    long current() const { return current_; }
    long peak() const { return peak_; }
    void reset_peak() { peak_ = current_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> current_{0};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// --- what the UDP floods send ---------------------------------------------------

QByteArray random_bytes(std::mt19937& rng, int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char(rng() & 0xFF);
    return b;
}

QByteArray legacy_header(uint8_t cmd, int body, uint16_t sequence)
{
    QByteArray d;
    put_u32(d, 0xAA55AA55u);
    put_u8(d, 1);
    put_u8(d, cmd);
    put_u16(d, uint16_t(body));
    put_u32(d, 1000);
    put_u16(d, sequence);
    return d;
}

QByteArray legacy_scan(std::mt19937& rng)
{
    QByteArray d = legacy_header(1, 46, uint16_t(rng()));
    put_u16(d, 3600);
    put_u16(d, uint16_t(rng() % 36000));
    d += random_bytes(rng, 36);
    put_u16(d, 0);
    put_u16(d, 0);
    put_u16(d, 0);
    return d;
}

QByteArray unified_header(uint8_t type, int body, uint16_t sequence)
{
    QByteArray d;
    put_u32(d, 0x4C495241u);
    put_u8(d, 2);
    put_u8(d, 1);
    put_u8(d, type);
    put_u8(d, 0);
    put_u16(d, sequence);
    put_u16(d, uint16_t(body));
    put_u32(d, 5000);
    return d;
}

std::vector<QByteArray> udp_pool(const QString& flood)
{
    std::mt19937 rng(12345);
    std::vector<QByteArray> pool;
    const int size = 4096;
    auto random = [&] { return random_bytes(rng, int(rng() % 1473)); };
    auto truncated = [&] { return legacy_scan(rng).left(58 + int(rng() % 2)); };
    auto status = [&] {
        const int body = int(rng() % 1459);
        return legacy_header(2, body, uint16_t(rng())) + random_bytes(rng, body);
    };
    auto unified_scan = [&] {
        QByteArray d = unified_header(1, 8 + 24 * 6, uint16_t(rng()));
        put_u16(d, 3600);
        put_u16(d, 0);
        put_u16(d, 36000);
        put_u8(d, 24);
        put_u8(d, 0);
        return d + random_bytes(rng, 24 * 6);
    };
    auto unified_status = [&] { return unified_header(2, 20, uint16_t(rng())) + random_bytes(rng, 20); };
    for (int i = 0; i < size; ++i) {
        if (flood == QLatin1String("udp-random"))
            pool.push_back(random());
        else if (flood == QLatin1String("udp-truncated"))
            pool.push_back(truncated());
        else if (flood == QLatin1String("udp-status"))
            pool.push_back(status());
        else {
            switch (i % 6) {
            case 0: pool.push_back(random()); break;
            case 1: pool.push_back(truncated()); break;
            case 2: pool.push_back(status()); break;
            case 3: pool.push_back(legacy_scan(rng)); break;
            case 4: pool.push_back(unified_scan()); break;
            default: pool.push_back(unified_status()); break;
            }
        }
    }
    return pool;
}

// Sends the pool round and round to 127.0.0.1:port until the deadline, 64
// datagrams per system call.
void udp_sender(uint16_t port, const std::vector<QByteArray>& pool, int64_t deadline_ns, std::atomic<uint64_t>& sent)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, LOOPBACK, &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "udp sender: %s\n", std::strerror(errno));
        return;
    }
    constexpr int BATCH = 64;
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    size_t next = 0;
    uint64_t count = 0;
    while (now_ns() < deadline_ns && count < MAX_SENDS) {
        for (int i = 0; i < BATCH; ++i) {
            const QByteArray& d = pool[next++ % pool.size()];
            iov[i].iov_base = const_cast<char*>(d.constData());
            iov[i].iov_len = size_t(d.size());
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, msgs, BATCH, 0);
        if (n > 0) {
            count += uint64_t(n);
            sent.store(count, std::memory_order_relaxed);
        }
    }
    ::close(fd);
}

// --- the command-link peer ---------------------------------------------------------

// Accepts the window's connection, waits for the start, then writes valid
// reply frames (`code`, GET_DATA by default; 32-byte payload) as fast as the window takes them
// until the deadline, ending on a frame boundary. The connection stays open
// until `finish`.
void link_peer(net::Socket& listener, int send_buffer, int code, const std::atomic<int64_t>& deadline_ns,
               const std::atomic<bool>& finish, std::atomic<uint64_t>& frames_sent, std::atomic<int64_t>& ended_ns)
{
    net::Socket conn = listener.accept(30.0);
    if (!conn.valid()) {
        std::fprintf(stderr, "link peer: no connection\n");
        ended_ns = now_ns();
        return;
    }
    if (send_buffer > 0)
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    conn.set_send_timeout(0.05);
    const int FRAMES = 256;
    QByteArray chunk;
    int frame_size = 0;
    for (int i = 0; i < FRAMES; ++i) {
        // A routed reply begins with its result byte: 0, success.
        QByteArray payload(32, char('A' + i % 26));
        if (code != TcpCommand::GET_DATA)
            payload[0] = 0;
        const QByteArray f = build_command_frame(code, payload, 0, uint16_t(i));
        frame_size = f.size();
        chunk += f;
    }
    while (deadline_ns.load() == 0 && !finish)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t bytes = 0;
    while (!finish && bytes / uint64_t(frame_size) < MAX_SENDS) {
        const bool late = now_ns() >= deadline_ns.load();
        if (late && bytes % uint64_t(frame_size) == 0)
            break;
        const size_t at = size_t(bytes % uint64_t(chunk.size()));
        size_t len = size_t(chunk.size()) - at;
        if (late)  // only the rest of the frame under way
            len = std::min(len, size_t(frame_size) - size_t(bytes % uint64_t(frame_size)));
        const ssize_t n = ::send(conn.fd(), chunk.constData() + at, len, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += uint64_t(n);
            frames_sent.store(bytes / uint64_t(frame_size), std::memory_order_relaxed);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::fprintf(stderr, "link peer: %s\n", std::strerror(errno));
            break;
        }
    }
    ended_ns = now_ns();
    while (!finish)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// --- the discovery responder ---------------------------------------------------------

// Answers the scan's requests: once one came from a loopback port, sends
// responses there, each with a new MAC, until the deadline.
void discovery_responder(net::Socket& sock, const std::atomic<int64_t>& deadline_ns, std::atomic<uint64_t>& sent,
                         std::atomic<int64_t>& ended_ns)
{
    sim::DiscoveryIdentity id;
    id.name = "FLOOD";
    id.model = "BENCH";
    id.serial = "0000";
    id.ip = {127, 0, 0, 1};
    id.tcp_port = 1;  // nothing listens there; the bench never connects
    id.udp_port = 7000;
    id.firmware = {1, 2, 0, 15};
    const QByteArray base = sim::discovery_response(id, 1);
    constexpr int BATCH = 64;
    std::vector<QByteArray> out(BATCH, base);
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    sockaddr_in requester{};
    bool known = false;
    uint64_t mac = 0x020000000000ull;  // locally administered
    uint64_t count = 0;
    char buf[2048];
    while (deadline_ns.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (now_ns() < deadline_ns.load() && count < MAX_SENDS) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(sock.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                       &from_len);
        if (got >= 8 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            requester = from;
            known = true;
        }
        if (!known) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (int i = 0; i < BATCH; ++i) {
            ++mac;
            char* m = out[i].data() + 60;
            for (int b = 0; b < 6; ++b)
                m[b] = char((mac >> (8 * (5 - b))) & 0xFF);
            iov[i].iov_base = out[i].data();
            iov[i].iov_len = size_t(out[i].size());
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &requester;
            msgs[i].msg_hdr.msg_namelen = sizeof requester;
        }
        const int n = ::sendmmsg(sock.fd(), msgs, BATCH, 0);
        if (n > 0) {
            count += uint64_t(n);
            sent.store(count, std::memory_order_relaxed);
        }
    }
    ended_ns = now_ns();
}

struct Options {
    QStringList floods;
    int seconds = 30;
    int idle = 2;
    // What-if settings (0: the tool's default): the command link's backlog
    // bound and the lines the log pane keeps.
    int link_backlog_bytes = 0;
    int log_pane_lines = 0;
    // The command-link peer's send buffer: a board's TCP stack holds a few KB
    // of unsent data; 64 KB is generous. 0 leaves it to the kernel, which on
    // loopback lets it grow to 4 MB -- about 80 000 frames that the window
    // still has to work through after the peer's last write returned.
    int peer_send_buffer = 64 * 1024;
    // Accessibility on, as when a screen reader runs: every widget change
    // then makes its accessibility events (taken here by a handler that does
    // nothing with them, like a bridge with no one listening).
    bool accessibility = false;
    // The code of the frames the command-link peer writes.
    int link_code = TcpCommand::GET_DATA;
    QStringList passed_on;  // the settings above, for the per-flood processes
};

Options parse(const QStringList& args)
{
    Options o;
    QString floods = QStringLiteral("all");
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--flood"))
            floods = next, ++i;
        else if (a == QLatin1String("--seconds"))
            o.seconds = std::max(1, next.toInt()), ++i;
        else if (a == QLatin1String("--idle"))
            o.idle = std::max(1, next.toInt()), ++i;
        else if (a == QLatin1String("--link-backlog-bytes"))
            o.link_backlog_bytes = std::max(0, next.toInt()), o.passed_on << a << next, ++i;
        else if (a == QLatin1String("--peer-send-buffer"))
            o.peer_send_buffer = std::max(0, next.toInt()), o.passed_on << a << next, ++i;
        else if (a == QLatin1String("--accessibility"))
            o.accessibility = true, o.passed_on << a;
        else if (a == QLatin1String("--link-code"))
            o.link_code = std::clamp(next.toInt(), 0, 255), o.passed_on << a << next, ++i;
        else if (a == QLatin1String("--log-pane-lines"))
            o.log_pane_lines = std::max(0, next.toInt()), o.passed_on << a << next, ++i;
        else {
            std::fprintf(stderr, "usage: bench_flood [--flood all|NAME[,NAME...]] [--seconds S] [--idle S]\n"
                                 "                   [--link-backlog-bytes N] [--log-pane-lines N] [--peer-send-buffer N]\n"
                                 "                   [--accessibility]\n"
                                 "                   [--link-code CODE]\n"
                                 "floods: udp-random udp-truncated udp-status udp-mix link discovery\n");
            std::exit(2);
        }
    }
    if (floods == QLatin1String("all")) {
        for (const char* f : FLOODS)
            o.floods << QString::fromLatin1(f);
    } else {
        o.floods = floods.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& f : o.floods) {
            if (std::none_of(std::begin(FLOODS), std::end(FLOODS), [&](const char* n) { return f == QLatin1String(n); })) {
                std::fprintf(stderr, "unknown flood %s\n", qPrintable(f));
                std::exit(2);
            }
        }
    }
    return o;
}

// --- one flood, in this process ---------------------------------------------------------

int run_one(QApplication& app, const QString& flood, const Options& opt)
{
    const bool udp = flood.startsWith(QLatin1String("udp-"));
    if (opt.link_backlog_bytes > 0)
        timings().link_backlog_bytes = opt.link_backlog_bytes;
    if (opt.log_pane_lines > 0)
        log_limits().pane_lines = opt.log_pane_lines;
    if (opt.accessibility && !turn_accessibility_on()) {
        std::fprintf(stderr, "could not turn accessibility on\n");
        return 1;
    }
    RssSampler rss;
    LidarTestTool w;
    w.session().set_dialogs(std::make_unique<FakeDialogs>());
    w.show();
    DataStreamTab* stream = w.findChild<DataStreamTab*>();
    DevicePicker* picker = w.findChild<DevicePicker*>();
    if (!stream || !picker) {
        std::fprintf(stderr, "no Data Stream tab or device picker\n");
        return 1;
    }
    QTextEdit* log_pane = &w.log_pane();

    std::atomic<int64_t> deadline{0};  // set when the flood starts
    std::atomic<int64_t> sender_ended{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> finish{false};
    std::thread sender;
    std::vector<QByteArray> pool;
    net::Socket listener, responder;
    uint64_t frames_received = 0;
    uint64_t frames_at_end = 0;  // handled by the window when the sender ended
    int scans_done = 0, scans_started = 0, devices_listed = 0;
    std::function<bool()> queues_empty = [] { return true; };

    if (udp) {
        child<QTabWidget>(&w, "tabs")->setCurrentIndex(3);  // Data Stream
        const uint16_t port = free_udp_port();
        child<QSpinBox>(&w, "udp_port_input_stream")->setValue(port);
        child<QPushButton>(&w, "udp_listen_btn")->click();
        if (!stream->udp_client().is_running) {
            std::fprintf(stderr, "could not listen on %u\n", port);
            return 1;
        }
        pool = udp_pool(flood);
        UdpClient* client = &stream->udp_client();
        queues_empty = [client] { return client->backlog_bytes() == 0; };
        sender = std::thread([&, port] {
            while (deadline.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            udp_sender(port, pool, deadline.load(), sent);
            sender_ended = now_ns();
        });
    } else if (flood == QLatin1String("link")) {
        listener = net::Socket::tcp();
        listener.set_reuse_addr();
        if (!listener.bind(LOOPBACK, 0) || !listener.listen()) {
            std::fprintf(stderr, "link peer: cannot listen\n");
            return 1;
        }
        const uint16_t port = listener.local_port();
        sender = std::thread([&] { link_peer(listener, opt.peer_send_buffer, opt.link_code, deadline, finish, sent, sender_ended); });
        QObject::connect(&w.session(), &DeviceSession::frame_received, &w, [&] { ++frames_received; });
        child<QLineEdit>(&w, "host_input")->setText(QString::fromLatin1(LOOPBACK));
        child<QSpinBox>(&w, "port_input")->setValue(port);
        child<QPushButton>(&w, "connect_btn")->click();
        QElapsedTimer waited;
        waited.start();
        while (!w.session().is_connected() && waited.elapsed() < 10000)
            app.processEvents(QEventLoop::AllEvents, 50);
        if (!w.session().is_connected()) {
            std::fprintf(stderr, "the window did not connect to the peer\n");
            finish = true;
            deadline = now_ns();
            sender.join();
            return 1;
        }
        TcpClient* link = &w.session().link();
        queues_empty = [link] { return link->queued_bytes() == 0; };
    } else {  // discovery
        responder = net::Socket::udp();
        if (!responder.bind(LOOPBACK, 0)) {
            std::fprintf(stderr, "responder: cannot bind\n");
            return 1;
        }
        DeviceDiscovery& d = picker->discovery();
        d.target_address = LOOPBACK;
        d.target_port = responder.local_port();
        d.discovery_port = free_udp_port();
        d.trace_sink = [](const QString&) {};  // the trace would fill this program's output
        sender = std::thread([&] { discovery_responder(responder, deadline, sent, sender_ended); });
        QObject::connect(&d, &DeviceDiscovery::device_found, &w, [&] { ++devices_listed; });
        QObject::connect(
            &d, &DeviceDiscovery::scan_complete, &w,
            [&](int) {
                ++scans_done;
                // Scan again at once while the flood lasts (after the picker
                // has taken the end of this scan).
                if (now_ns() < deadline.load())
                    QTimer::singleShot(0, &w, [&] {
                        ++scans_started;
                        child<QPushButton>(&w, "scan_devices_btn")->click();
                    });
            },
            Qt::QueuedConnection);
    }

    // Heartbeat: a 10 ms timer on the UI thread; its lateness is the UI's.
    struct Beat {
        int64_t at_ns;
        double late_ms;
    };
    std::vector<Beat> beats;
    beats.reserve(size_t(opt.seconds + opt.idle + 200) * 110);
    int64_t last_beat = now_ns();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(10);

    enum class Phase { Idle, Flood, Drain, After };
    Phase phase = Phase::Idle;
    long base_rss = 0;
    int64_t flood_start = 0, flood_end = 0, idle_at = 0;
    int64_t quiet_run_start = 0;
    int quiet_run = 0;
    long rss_idle_again = 0, rss_after = 0;
    const int64_t drain_limit_ns = int64_t(120) * 1000000000;

    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const int64_t t = now_ns();
        const double late = std::max(0.0, double(t - last_beat) / 1e6 - 10.0);
        last_beat = t;
        beats.push_back({t, late});
        if (phase == Phase::Flood && sender_ended.load() != 0) {
            flood_end = sender_ended.load();
            frames_at_end = frames_received;
            phase = Phase::Drain;
        }
        if (phase != Phase::Drain)
            return;
        const bool quiet = late < 20.0 && queues_empty();
        if (!quiet) {
            quiet_run = 0;
            return;
        }
        if (quiet_run++ == 0)
            quiet_run_start = std::max(t - int64_t(10) * 1000000, flood_end);
        if (quiet_run >= 10) {
            idle_at = quiet_run_start;
            rss_idle_again = rss.current();
            phase = Phase::After;
            QTimer::singleShot(3000, &app, [&] {
                rss_after = rss.current();
                app.quit();
            });
        } else if (t - flood_end > drain_limit_ns) {
            phase = Phase::After;
            app.quit();
        }
    });

    std::printf("== %s flood, %d s (offscreen window%s); load %.2f\n", qPrintable(flood), opt.seconds,
                udp ? ", Data Stream tab showing" : "", load_1min());
    if (!opt.passed_on.isEmpty())
        std::printf("  settings: link backlog %d bytes, log pane %d lines, link peer's send buffer %d bytes, "
                    "accessibility %s\n",
                    timings().link_backlog_bytes, log_limits().pane_lines, opt.peer_send_buffer,
                    QAccessible::isActive() ? "on" : "off");
    QTimer::singleShot(opt.idle * 1000, &app, [&] {
        base_rss = rss.current();
        rss.reset_peak();
        phase = Phase::Flood;
        flood_start = now_ns();
        deadline = flood_start + int64_t(opt.seconds) * 1000000000;
        if (flood == QLatin1String("discovery")) {
            ++scans_started;
            child<QPushButton>(&w, "scan_devices_btn")->click();
        }
    });
    // Progress once a second (late when the UI thread is busy: that shows too),
    // with the beats since the last line and the latest of them.
    QTimer progress;
    int second = 0;
    size_t beats_seen = 0;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        if (phase != Phase::Flood)
            return;
        ++second;
        double worst = 0;
        for (size_t i = beats_seen; i < beats.size(); ++i)
            worst = std::max(worst, beats[i].late_ms);
        std::printf("  %3d s: sent %12llu, RSS %7ld kB, log lines %6d, beats %3zu (latest %6.1f ms late), load %.2f\n",
                    second, (unsigned long long)sent.load(), rss.current(), log_pane->document()->blockCount(),
                    beats.size() - beats_seen, worst, load_1min());
        beats_seen = beats.size();
    });
    progress.start(1000);
    heartbeat.start();

    const int limit_s = opt.idle + opt.seconds + 180;
    std::atomic<bool> done{false};
    std::thread watchdog([&done, limit_s] {
        for (int i = 0; i < limit_s * 10 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::printf("  gave up: the window did not come back within %d s\n", limit_s);
            std::fflush(stdout);
            std::_Exit(2);
        }
    });
    app.exec();
    done = true;
    watchdog.join();
    finish = true;
    deadline = std::min<int64_t>(deadline.load() ? deadline.load() : now_ns(), now_ns());
    if (sender.joinable())
        sender.join();

    std::vector<double> during, idle_beats;
    for (const Beat& b : beats) {
        if (b.at_ns < flood_start)
            idle_beats.push_back(b.late_ms);
        else if (b.at_ns <= flood_end)
            during.push_back(b.late_ms);
    }
    const double flood_s = double(flood_end - flood_start) / 1e9;
    const long peak_over = rss.peak() - base_rss;
    const double idle_ms = idle_at ? double(idle_at - flood_end) / 1e6 : -1;
    std::printf("  sent %llu %s in %.1f s (%.0f/s)\n", (unsigned long long)sent.load(),
                flood == QLatin1String("link") ? "frames" : "datagrams", flood_s, double(sent.load()) / flood_s);
    if (udp) {
        auto label = [&](const char* name) {
            QLabel* l = w.findChild<QLabel*>(QString::fromLatin1(name));
            return l ? l->text() : QStringLiteral("-");
        };
        std::printf("  tab: frames %llu, lost %s, dropped by the socket %s, dropped (UI busy) %s\n",
                    (unsigned long long)stream->total_frames(), qPrintable(label("frames_lost_label")),
                    qPrintable(label("datagrams_dropped_label")), qPrintable(label("ui_dropped_label")));
        int reports = 0, summaries = 0;
        for (const QString& line : log_pane->toPlainText().split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("more like it")))
                ++summaries;
            else if (line.contains(QLatin1String("] [X] UDP: ")))
                ++reports;
        }
        std::printf("  log: %d lines in the pane, %d receiver reports as they are, %d summaries\n",
                    log_pane->document()->blockCount(), reports, summaries);
    } else if (flood == QLatin1String("link")) {
        std::printf("  window handled %llu frames (%llu of them after the sender's last write); log pane %d lines\n",
                    (unsigned long long)frames_received, (unsigned long long)(frames_received - frames_at_end),
                    log_pane->document()->blockCount());
    } else {
        std::printf("  scans started %d, completed %d; devices listed %d (last scan: %d in the list)\n", scans_started,
                    scans_done, devices_listed, child<QComboBox>(&w, "device_combo")->count());
    }
    std::printf("  RSS: idle baseline %ld kB, peak %ld kB (%+.1f MB), idle again %ld kB, 3 s later %ld kB\n",
                base_rss, rss.peak(), peak_over / 1024.0, rss_idle_again, rss_after);
    std::printf("  heartbeat lateness during the flood: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu beats; idle p99 "
                "%.2f ms)\n",
                percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0), during.size(),
                percentile(idle_beats, 0.99));
    if (idle_ms >= 0)
        std::printf("  idle again %.0f ms after the flood\n", idle_ms);
    else
        std::printf("  not idle again within %lld s\n", (long long)(drain_limit_ns / 1000000000));
    std::printf("RESULT %s rate=%.0f base_kb=%ld peak_over_kb=%ld p99_ms=%.2f max_ms=%.2f idle_ms=%.0f load=%.2f\n",
                qPrintable(flood), double(sent.load()) / flood_s, base_rss, peak_over, percentile(during, 0.99),
                percentile(during, 1.0), idle_ms, load_1min());
    if (flood == QLatin1String("link"))
        w.session().disconnect_from_device();
    return 0;
}

// --- several floods: one process each, then a table ---------------------------------------

int run_all(QApplication& app, const Options& opt)
{
    QStringList results;
    for (const QString& flood : opt.floods) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(app.applicationFilePath(), QStringList{QStringLiteral("--flood"), flood, QStringLiteral("--seconds"),
                                                       QString::number(opt.seconds), QStringLiteral("--idle"),
                                                       QString::number(opt.idle)} +
                                               opt.passed_on);
        QByteArray out;
        while (!p.waitForFinished(200)) {
            const QByteArray chunk = p.readAllStandardOutput();
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stdout);
            out += chunk;
            if (p.state() == QProcess::NotRunning)
                break;
        }
        const QByteArray rest = p.readAllStandardOutput();
        std::fwrite(rest.constData(), 1, size_t(rest.size()), stdout);
        out += rest;
        bool found = false;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("RESULT ")) {
                results << QString::fromUtf8(line.mid(7));
                found = true;
            }
        }
        if (!found)
            results << flood + QStringLiteral(" failed");
    }
    std::printf("\n%-14s %12s %10s %14s %9s %9s %10s %6s\n", "flood", "rate/s", "idle MB", "peak over MB",
                "p99 ms", "max ms", "idle after", "load");
    for (const QString& r : results) {
        const QStringList f = r.split(QLatin1Char(' '));
        if (f.size() < 8) {
            std::printf("%s\n", qPrintable(r));
            continue;
        }
        auto v = [&](int i) { return f[i].section(QLatin1Char('='), 1).toDouble(); };
        std::printf("%-14s %12.0f %10.1f %14.1f %9.2f %9.2f %8.0f ms %6.2f\n", qPrintable(f[0]), v(1),
                    v(2) / 1024.0, v(3) / 1024.0, v(4), v(5), v(6), v(7));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_window_benchmark();
    QApplication app(argc, argv);
    const Options opt = parse(app.arguments());
    if (opt.floods.size() == 1)
        return run_one(app, opt.floods.first(), opt);
    return run_all(app, opt);
}
