// Scan receiver throughput, printed (never asserted):
//
//  1. decoder cost per datagram (ns) for each frame kind;
//  2. datagrams per second drained by UdpClient against two bare loops that
//     only receive: one recv() per datagram, and recvmmsg() taking up to 64
//     at a time (the floor: the same system calls UdpClient makes, without
//     decoding or handing anything over), over the same datagrams on
//     loopback, in the same run, as ratios; and the floor with the socket's
//     drop counter on (a control message per datagram, as UdpClient asks).
//
// Method for 2: each round parks the receiver on a first "gate" datagram,
// queues a burst of datagrams into its socket from 127.0.0.1, then releases it
// and times how long it takes to drain the burst. The sender is therefore not
// part of the measured time and both receivers see identical queues. Rounds
// alternate between the two receivers; medians are printed.
//
//   bench_scan_receiver [rounds=15] [burst=4000]

#include "bench/support/bench_args.h"
#include "core/timings.h"
#include "net/socket.h"
#include "scan/scan_codec.h"
#include "scan/udp_client.h"
#include "support/scan_fixtures.h"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

QByteArray legacy_scan(uint16_t seq)
{
    return scanfx::legacy_scan(450, {}, 3200, 1000, seq);
}

QByteArray unified_frame(uint8_t type, uint16_t seq)
{
    const QByteArray body =
        type == UNIFIED_FRAME_DATA ? scanfx::unified_data_body(24, 24) : scanfx::unified_status_body();
    return scanfx::unified(type, body, 1, seq);
}

template <typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? T() : v[v.size() / 2];
}

// --- 1. decoder cost ---------------------------------------------------------

double decode_ns(const QByteArray& datagram, int iterations)
{
    uint32_t counter = 0;
    DecodedDatagram out;
    DatagramKind sink = DatagramKind::Ignored;
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i)
        sink = decode_datagram(datagram.constData(), datagram.size(), counter, out);
    const auto t1 = Clock::now();
    if (sink == DatagramKind::Error)
        std::printf("unexpected decode error\n");
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
}

// --- 2. drain rates ------------------------------------------------------------

std::vector<QByteArray> burst_datagrams(int n)
{
    std::vector<QByteArray> v;
    v.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        v.push_back(i % 2 ? unified_frame(UNIFIED_FRAME_DATA, uint16_t(i)) : legacy_scan(uint16_t(i)));
    return v;
}

void send_all(net::Socket& tx, uint16_t port, const std::vector<QByteArray>& datagrams)
{
    const net::Endpoint to{"127.0.0.1", port};
    for (const QByteArray& d : datagrams)
        tx.send_to(d.constData(), size_t(d.size()), to);
}

// CPU time of the calling thread, in nanoseconds.
double thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// One round's figures: wall-clock drain rate and receive-thread CPU per datagram.
struct Round {
    double per_s = 0;
    double cpu_ns = 0;
    bool complete() const { return per_s > 0; }
};

// Parks the receiving thread on its first datagram until the burst is queued.
struct Gate {
    std::atomic<bool> parked{false};
    std::atomic<bool> released{false};
    double cpu_at_release = 0;
    void park()
    {
        parked = true;
        while (!released.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        cpu_at_release = thread_cpu_ns();
    }

    // Sends the gate datagram, waits until the receiver is parked on it, queues
    // the burst behind it and lets the receiver go; returns when it went.
    Clock::time_point run_burst(net::Socket& tx, uint16_t port, const std::vector<QByteArray>& burst)
    {
        const QByteArray g = legacy_scan(0);
        tx.send_to(g.constData(), size_t(g.size()), net::Endpoint{"127.0.0.1", port});
        while (!parked)
            std::this_thread::yield();
        send_all(tx, port, burst);
        const auto start = Clock::now();
        released = true;
        return start;
    }

    // The round's figures once `got` datagrams were drained by `end`; none
    // when some of the burst was lost.
    Round figures(int got, size_t expected, Clock::time_point start, Clock::time_point end, double cpu_end) const
    {
        if (got < int(expected))
            return {};
        return {got / std::chrono::duration<double>(end - start).count(), (cpu_end - cpu_at_release) / got};
    }
};

// A round of a bare receiving loop on a socket of its own: the worker parks
// on the gate datagram, then `drain(fd, want)` takes the burst and returns how
// many datagrams it got. With `drop_counter`, the socket also reports its drop
// count with every datagram (SO_RXQ_OVFL, a control message each), which
// UdpClient needs for the live "Dropped:" figure.
Round bare_loop_round(net::Socket& tx, const std::vector<QByteArray>& burst, bool drop_counter,
                      const std::function<int(int fd, int want)>& drain)
{
    net::Socket rx = net::Socket::udp();
    rx.set_reuse_addr();
    rx.set_recv_buffer(4 * 1024 * 1024);  // what UdpClient asks for, for equal footing
    if (drop_counter) {
        const int on = 1;
        ::setsockopt(rx.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    }
    rx.bind("127.0.0.1", 0);
    rx.set_recv_timeout(0.3);
    const uint16_t port = rx.local_port();
    const int fd = rx.fd();

    Gate gate;
    Clock::time_point end;
    double cpu_end = 0;
    int got = 0;
    std::thread worker([&] {
        char buf[UDP_RECV_BUFFER_SIZE];
        if (::recv(fd, buf, sizeof buf, 0) > 0)
            gate.park();
        got = drain(fd, int(burst.size()));
        end = Clock::now();
        cpu_end = thread_cpu_ns();
    });
    const auto start = gate.run_burst(tx, port, burst);
    worker.join();
    return gate.figures(got, burst.size(), start, end, cpu_end);
}

// A plain recv() loop, one datagram per call.
Round bare_round(net::Socket& tx, const std::vector<QByteArray>& burst)
{
    return bare_loop_round(tx, burst, false, [](int fd, int want) {
        char buf[UDP_RECV_BUFFER_SIZE];
        int got = 0;
        for (; got < want; ++got) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                break;
        }
        return got;
    });
}

// The same with recvmmsg(): every datagram already queued (up to 64, each in
// a buffer of its own) per call, as UdpClient receives.
Round bare_mmsg_round(net::Socket& tx, const std::vector<QByteArray>& burst, bool drop_counter = false)
{
    return bare_loop_round(tx, burst, drop_counter, [drop_counter](int fd, int want) {
        constexpr int BATCH = 64;
        constexpr size_t CONTROL = CMSG_SPACE(sizeof(uint32_t));
        std::vector<char> buffers(size_t(BATCH) * UDP_RECV_BUFFER_SIZE);
        std::vector<char> control(size_t(BATCH) * CONTROL);
        mmsghdr msgs[BATCH];
        iovec iov[BATCH];
        int got = 0;
        while (got < want) {
            for (int i = 0; i < BATCH; ++i) {
                iov[i].iov_base = buffers.data() + size_t(i) * UDP_RECV_BUFFER_SIZE;
                iov[i].iov_len = UDP_RECV_BUFFER_SIZE;
                std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                if (drop_counter) {
                    msgs[i].msg_hdr.msg_control = control.data() + size_t(i) * CONTROL;
                    msgs[i].msg_hdr.msg_controllen = CONTROL;
                }
            }
            const int n = ::recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
            if (n <= 0)
                break;
            got += n;
        }
        return got;
    });
}

// How UdpClient's records reach their consumer in a round.
enum class Delivery {
    Direct,       // one record at a time, to a slot on the receive thread
    Queued,       // one record at a time, also queued to this (the UI) thread
    Batch,        // one batch per wake, to a slot on the receive thread
    BatchQueued,  // one batch per wake, also queued to this thread (as the window takes them)
};

// The same through UdpClient: decode, record, emit. The counting slot is
// connected directly (runs on the receive thread) so only the receiver is
// timed; the queued kinds add the queued delivery to a QObject on this thread,
// the way the window receives scans (the UI thread's own work is not timed).
Round client_round(net::Socket& tx, const std::vector<QByteArray>& burst, Delivery delivery)
{
    UdpClient client;
    QObject sink;
    std::atomic<int> seen{0};
    const bool batches = delivery == Delivery::Batch || delivery == Delivery::BatchQueued;
    if (delivery == Delivery::Queued)
        QObject::connect(
            &client, &UdpClient::lidar_data_received, &sink, [](const ScanFrame&) {}, Qt::QueuedConnection);
    if (delivery == Delivery::BatchQueued)
        QObject::connect(
            &client, &UdpClient::batch_received, &sink, [](const ScanBatch&) {}, Qt::QueuedConnection);
    Gate gate;
    Clock::time_point end;
    double cpu_end = 0;
    const int total = int(burst.size()) + 1;
    auto count = [&](int frames) {
        const int before = seen.fetch_add(frames, std::memory_order_relaxed);
        if (before == 0)
            gate.park();  // the gate datagram arrives alone
        else if (before + frames == total) {
            end = Clock::now();
            cpu_end = thread_cpu_ns();
        }
    };
    if (batches)
        QObject::connect(
            &client, &UdpClient::batch_received, &sink, [&](const ScanBatch& b) { count(b.frames.size()); },
            Qt::DirectConnection);
    else
        QObject::connect(
            &client, &UdpClient::lidar_data_received, &sink, [&](const ScanFrame&) { count(1); }, Qt::DirectConnection);
    const bool queued = delivery == Delivery::Queued || delivery == Delivery::BatchQueued;
    if (!client.start_listening(0))
        return {};
    const uint16_t port = uint16_t(client.bound_port());
    const auto start = gate.run_burst(tx, port, burst);
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    int last = -1;
    auto last_change = Clock::now();
    while (seen.load() < total && Clock::now() < give_up) {
        // The UI thread's share: take what was queued, then rest the way an
        // event loop waits between wake-ups (it must not take a core away
        // from the receive thread on a 2-core machine).
        if (queued)
            QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now_seen = seen.load();
        if (now_seen != last) {
            last = now_seen;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > std::chrono::milliseconds(300)) {
            break;  // datagrams were lost
        }
    }
    const int got = seen.load() - 1;
    client.stop_listening();
    QCoreApplication::processEvents();
    return gate.figures(got, burst.size(), start, end, cpu_end);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args(app, QStringLiteral("The scan receiver's cost per datagram and its bursts."),
                         {{QStringLiteral("rounds"), QStringLiteral("Bursts per receiver (default 15).")},
                          {QStringLiteral("burst"), QStringLiteral("Datagrams per burst (default 4000).")}});
    const int rounds = std::max(1, args.whole(0, 15));
    const int burst_size = std::max(1, args.whole(1, 4000));
    timings().udp_recv_timeout_s = 0.3;

    std::printf("== decoder cost per datagram (ns, median of 5 x 200000)\n");
    const struct {
        const char* name;
        QByteArray datagram;
    } kinds[] = {
        {"legacy scan, 12 points (60 B)", legacy_scan(1)},
        {"unified data, 24 points (168 B)", unified_frame(UNIFIED_FRAME_DATA, 1)},
        {"unified status (36 B)", unified_frame(UNIFIED_FRAME_STATUS, 1)},
        {"unknown marker (60 B, dropped)", QByteArray(60, '\x5a')},
    };
    for (const auto& k : kinds) {
        std::vector<double> v;
        for (int i = 0; i < 5; ++i)
            v.push_back(decode_ns(k.datagram, 200000));
        std::printf("  %-34s %7.1f ns\n", k.name, median(v));
    }

    std::printf("\n== loopback drain: %d rounds of %d datagrams (legacy and unified alternating)\n", rounds,
                burst_size);
    net::Socket tx = net::Socket::udp();
    const std::vector<QByteArray> burst = burst_datagrams(burst_size);
    struct Row {
        const char* name;
        std::function<Round()> run;
        std::vector<double> rate, cpu;
    };
    std::vector<Row> rows = {
        {"bare recv() loop", [&] { return bare_round(tx, burst); }, {}, {}},
        {"bare recvmmsg() loop (floor)", [&] { return bare_mmsg_round(tx, burst); }, {}, {}},
        {"bare recvmmsg() loop + drop counter", [&] { return bare_mmsg_round(tx, burst, true); }, {}, {}},
        {"UdpClient, records to a direct slot", [&] { return client_round(tx, burst, Delivery::Direct); }, {}, {}},
        {"UdpClient, records queued one by one", [&] { return client_round(tx, burst, Delivery::Queued); }, {}, {}},
        {"UdpClient, batches to a direct slot", [&] { return client_round(tx, burst, Delivery::Batch); }, {}, {}},
        {"UdpClient, batches queued (the window)",
         [&] { return client_round(tx, burst, Delivery::BatchQueued); },
         {},
         {}},
    };
    int lost_rounds = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<Round> got;
        for (Row& row : rows)
            got.push_back(row.run());
        if (std::all_of(got.begin(), got.end(), [](const Round& x) { return x.complete(); })) {
            for (size_t i = 0; i < rows.size(); ++i) {
                rows[i].rate.push_back(got[i].per_s);
                rows[i].cpu.push_back(got[i].cpu_ns);
            }
        } else {
            ++lost_rounds;
        }
    }
    if (rows[0].rate.empty()) {
        std::printf("  every round lost datagrams (receive queue too small?); no figures\n");
        return 0;
    }
    const double floor_rate = median(rows[1].rate), floor_cpu = median(rows[1].cpu);
    std::printf("  %-40s %12s %14s %14s\n", "", "datagrams/s", "thread CPU/dgm", "of the floor");
    for (const Row& row : rows) {
        const double rate = median(row.rate), cpu = median(row.cpu);
        std::printf("  %-40s %12.0f %11.0f ns   %5.0f %% wall, %5.0f %% CPU\n", row.name, rate, cpu,
                    100.0 * rate / floor_rate, 100.0 * floor_cpu / cpu);
    }
    std::printf("  (%zu rounds; medians; \"of the floor\": rate / floor rate, floor CPU / CPU per datagram)\n",
                rows[0].rate.size());
    if (lost_rounds)
        std::printf("  (%d rounds dropped datagrams and were left out)\n", lost_rounds);
    return 0;
}
