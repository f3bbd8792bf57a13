/*
 * Builds test datagrams and runs the loops that push them, command replies and discovery responses
 * over loopback as fast as the kernel takes them. udp_pool does the costly random generation ahead
 * of time, so udp_sender only points the kernel at finished buffers. link_peer and
 * discovery_responder likewise prepare their data first, then poll a shared deadline that stays 0
 * until the run starts. They record in ended_ns when sending stopped, while each sender publishes
 * its running total through an atomic counter that other threads can read during the run.
 */
#include "bench/flood/flood_traffic.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/factory_defaults.h"
#include "link/command_frame.h"
#include "link/tcp_command.h"
#include "scan/scan_codec.h"
#include "sim/device_encoders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace flood {

namespace {
// Where a discovery response carries the device's MAC.
constexpr int RESPONSE_MAC_OFFSET = 60;
}  // namespace

// --- what the UDP floods send ---------------------------------------------------

static QByteArray random_bytes(std::mt19937& rng, int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char(rng() & 0xFF);
    return b;
}

// Writes a 14-byte header only. `body` is the length it announces, so the caller must append that
// many bytes itself to get a consistent datagram.
static QByteArray legacy_header(uint8_t cmd, int body, uint16_t sequence)
{
    QByteArray d;
    put_u32(d, LIDAR_NETWORK_HEADER);
    put_u8(d, 1);  // version
    put_u8(d, cmd);
    put_u16(d, uint16_t(body));
    put_u32(d, 1000);
    put_u16(d, sequence);
    return d;
}

static QByteArray legacy_scan(std::mt19937& rng)
{
    // The announced 46 is a literal, while the point block below is sized from constants. It has
    // to cover the 4 bytes before the points, the points and the 6 bytes after them, so a change
    // to either constant means changing it too.
    QByteArray d = legacy_header(LIDAR_NETWORK_CMD_DATA, 46, uint16_t(rng()));
    put_u16(d, 3600);
    put_u16(d, uint16_t(rng() % 36000));
    d += random_bytes(rng, LIDAR_MAX_POINTS_PER_FRAME * LIDAR_POINT_SIZE);
    put_u16(d, 0);
    put_u16(d, 0);
    put_u16(d, 0);
    return d;
}

// Writes 16 bytes. Unlike the legacy header, the sequence comes before the body length here.
static QByteArray unified_header(uint8_t type, int body, uint16_t sequence)
{
    QByteArray d;
    put_u32(d, UNIFIED_FRAME_MARKER);
    put_u8(d, UNIFIED_PROTOCOL_VERSION);
    put_u8(d, LidarVendor::LDROBOT);
    put_u8(d, type);
    put_u8(d, 0);
    put_u16(d, sequence);
    put_u16(d, uint16_t(body));
    put_u32(d, 5000);
    return d;
}

std::vector<QByteArray> udp_pool(const QString& flood)
{
    // All generators draw from this one engine, so adding or removing a single draw changes every
    // datagram built after it.
    std::mt19937 rng(12345);
    std::vector<QByteArray> pool;
    const int size = 4096;
    // The modulus includes length 0, an empty datagram, and tops out at 1472 bytes. The status
    // kind reaches the same maximum: a 14-byte header plus at most 1458.
    auto random = [&] { return random_bytes(rng, int(rng() % 1473)); };
    // Cuts a complete scan to the frame size or one byte more, at random. The header is left as it
    // was and still announces a body of 46.
    auto truncated = [&] { return legacy_scan(rng).left(LIDAR_NETWORK_FRAME_SIZE + int(rng() % 2)); };
    auto status = [&] {
        // Drawn once and used for both the header and the filler, so the announced length matches
        // what follows.
        const int body = int(rng() % 1459);
        return legacy_header(LIDAR_NETWORK_CMD_STATUS, body, uint16_t(rng())) + random_bytes(rng, body);
    };
    auto unified_scan = [&] {
        constexpr int POINTS = UNIFIED_MAX_POINTS_PER_FRAME;
        // UNIFIED_DATA_HEADER_SIZE has to equal the 8 bytes put between this header and the
        // points, or the announced length no longer fits. The point count must also fit its single
        // byte.
        QByteArray d =
            unified_header(UNIFIED_FRAME_DATA, UNIFIED_DATA_HEADER_SIZE + POINTS * UNIFIED_POINT_SIZE, uint16_t(rng()));
        put_u16(d, 3600);
        put_u16(d, 0);
        put_u16(d, 36000);
        put_u8(d, POINTS);
        put_u8(d, 0);
        return d + random_bytes(rng, POINTS * UNIFIED_POINT_SIZE);
    };
    auto unified_status = [&] {
        return unified_header(UNIFIED_FRAME_STATUS, UNIFIED_STATUS_SIZE, uint16_t(rng())) +
               random_bytes(rng, UNIFIED_STATUS_SIZE);
    };
    for (int i = 0; i < size; ++i) {
        if (flood == QLatin1String("udp-random"))
            pool.push_back(random());
        else if (flood == QLatin1String("udp-truncated"))
            pool.push_back(truncated());
        else if (flood == QLatin1String("udp-status"))
            pool.push_back(status());
        else {
            // Interleaves the kinds instead of grouping them, so every short stretch of the pool
            // holds the whole mix. As 4096 = 6 x 682 + 4, cases 0 to 3 get 683 datagrams each and
            // the last two get 682.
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

// The pool must not be empty, since its size is used as a divisor, and it must stay unchanged
// while this runs because the kernel reads straight from its buffers.
void udp_sender(uint16_t port, const std::vector<QByteArray>& pool, int64_t deadline_ns, std::atomic<uint64_t>& sent)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, LOOPBACK, &to.sin_addr);
    // Connecting a UDP socket sends nothing; it fixes the destination, so the messages below need
    // no address of their own.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "udp sender: %s\n", std::strerror(errno));
        return;
    }
    constexpr int BATCH = 64;
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    size_t next = 0;
    uint64_t count = 0;
    while (monotonic_ns() < deadline_ns && count < MAX_SENDS) {
        for (int i = 0; i < BATCH; ++i) {
            // `next` moves on for the whole batch before the send. If the kernel accepts only 40
            // of 64, the other 24 are skipped, not retried, and only the 40 are counted.
            const QByteArray& d = pool[next++ % pool.size()];
            iov[i].iov_base = const_cast<char*>(d.constData());
            iov[i].iov_len = size_t(d.size());
            // The array starts uninitialised, and a stray name or control pointer would be read by
            // the kernel.
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, msgs, BATCH, 0);
        // A failed call is not fatal: a connected UDP socket can report an earlier refusal here
        // when nobody listens on the port. The loop simply goes on until the deadline.
        if (n > 0) {
            count += uint64_t(n);
            sent.store(count, std::memory_order_relaxed);
        }
    }
    ::close(fd);
}

// --- the command-link peer ---------------------------------------------------------

void link_peer(net::Socket& listener, int send_buffer, int code, const std::atomic<int64_t>& deadline_ns,
               const std::atomic<bool>& finish, std::atomic<uint64_t>& frames_sent, std::atomic<int64_t>& ended_ns)
{
    net::Socket conn = listener.accept(30.0);
    if (!conn.valid()) {
        std::fprintf(stderr, "link peer: no connection\n");
        ended_ns = monotonic_ns();
        return;
    }
    if (send_buffer > 0)
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // A full window would otherwise block the send indefinitely; the short timeout lets the loop
    // look at `finish` and the deadline again.
    conn.set_send_timeout(0.05);
    const int FRAMES = 256;
    QByteArray chunk;
    int frame_size = 0;
    // All frames carry 32 payload bytes and so have one size. The position arithmetic below
    // depends on that, and on the chunk holding whole frames only. Sequence numbers run 0 to 255
    // and repeat with each pass over the chunk.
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
        const bool late = monotonic_ns() >= deadline_ns.load();
        if (late && bytes % uint64_t(frame_size) == 0)
            break;
        // The stream position alone tells where to resume after a partial send. If frames were 40
        // bytes, the chunk would be 10240; at bytes = 10270 the next send starts at offset 30, and
        // once late it is limited to the 10 bytes that complete that frame.
        const size_t at = size_t(bytes % uint64_t(chunk.size()));
        size_t len = size_t(chunk.size()) - at;
        if (late)  // only the rest of the frame under way
            len = std::min(len, size_t(frame_size) - size_t(bytes % uint64_t(frame_size)));
        // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error, where
        // SIGPIPE would end the whole process.
        const ssize_t n = ::send(conn.fd(), chunk.constData() + at, len, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += uint64_t(n);
            frames_sent.store(bytes / uint64_t(frame_size), std::memory_order_relaxed);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::fprintf(stderr, "link peer: %s\n", std::strerror(errno));
            break;
        }
    }
    ended_ns = monotonic_ns();
    while (!finish)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// --- the discovery responder ---------------------------------------------------------

void discovery_responder(net::Socket& sock, const std::atomic<int64_t>& deadline_ns, std::atomic<uint64_t>& sent,
                         std::atomic<int64_t>& ended_ns)
{
    sim::DiscoveryIdentity id;
    id.name = "FLOOD";
    id.model = "BENCH";
    id.serial = "0000";
    id.ip = {127, 0, 0, 1};
    id.tcp_port = 1;  // nothing listens there; the bench never connects
    id.udp_port = FACTORY_SCAN_PORT;
    id.firmware = {1, 2, 0, 15};
    const QByteArray base = sim::discovery_response(id, 1);
    constexpr int BATCH = 64;
    // The copies share one buffer at first. The non-const data() call in the loop detaches each,
    // giving every message its own bytes for its MAC.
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
    while (monotonic_ns() < deadline_ns.load() && count < MAX_SENDS) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Polls for one request per batch without waiting, so sending goes on while none arrives.
        // A later request from another port redirects the following batches.
        const ssize_t got =
            ::recvfrom(sock.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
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
            char* m = out[i].data() + RESPONSE_MAC_OFFSET;
            // Stores the address most significant byte first: 0x020000000102 becomes 02 00 00 00
            // 01 02. The counter rises before use, so the first response ends in 01.
            for (int b = 0; b < 6; ++b)
                m[b] = char((mac >> (8 * (5 - b))) & 0xFF);
            iov[i].iov_base = out[i].data();
            iov[i].iov_len = size_t(out[i].size());
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            // This socket is not connected, so every message names its destination. All share
            // `requester`, which changes only between batches.
            msgs[i].msg_hdr.msg_name = &requester;
            msgs[i].msg_hdr.msg_namelen = sizeof requester;
        }
        const int n = ::sendmmsg(sock.fd(), msgs, BATCH, 0);
        if (n > 0) {
            count += uint64_t(n);
            sent.store(count, std::memory_order_relaxed);
        }
    }
    ended_ns = monotonic_ns();
}

}  // namespace flood
