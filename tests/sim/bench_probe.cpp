// Runs on the PC side of the virtual bench (scripts/bench-net) and checks the
// factory-default paths: discovery by broadcast, the command link, and one
// scan frame on UDP 7000. It refuses to run in the machine's own network
// namespace, since it talks to 10.10.10.x.

#include "core/bytes.h"
#include "link/command_frame.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "support/bench_guard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "bench probe: FAIL: %s\n", what.c_str());
    return 1;
}

// Reads one command frame (header, then payload and CRC).
bool read_frame(net::Socket& s, PacketInfo* info, QByteArray* payload)
{
    QByteArray buf;
    char tmp[1024];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        if (buf.size() >= COMMAND_HEADER_SIZE) {
            *info = parse_command_header(buf.constData());
            const int total = COMMAND_HEADER_SIZE + info->length + COMMAND_CRC_SIZE;
            if (buf.size() >= total) {
                *payload = buf.mid(COMMAND_HEADER_SIZE, info->length);
                return true;
            }
        }
        const net::IoResult r = s.recv(tmp, sizeof tmp);
        if (r.status == net::IoStatus::Timeout)
            continue;
        if (!r.ok())
            return false;
        buf.append(tmp, int(r.bytes));
    }
    return false;
}

}  // namespace

int main()
{
    if (!inside_bench_namespace()) {
        std::fprintf(stderr, "bench probe: not inside a bench namespace; refusing to send to 10.10.10.x\n");
        return 77;
    }
    std::string err;

    net::Socket scan = net::Socket::udp(&err);
    if (!scan.valid() || !scan.set_reuse_addr(&err) || !scan.bind("0.0.0.0", 7000, &err) ||
        !scan.set_recv_timeout(3.0, &err))
        return fail("UDP 7000: " + err);

    // Discovery with the factory defaults: broadcast from 8082 to 10.10.10.255:5000.
    net::Socket disc = net::Socket::udp(&err);
    if (!disc.valid() || !disc.set_broadcast(&err) || !disc.set_reuse_addr(&err) ||
        !disc.bind("0.0.0.0", 8082, &err) || !disc.set_recv_timeout(3.0, &err))
        return fail("discovery socket: " + err);
    const QByteArray request = QByteArray::fromHex("5241444c01010100");
    if (!disc.send_to(request.constData(), size_t(request.size()), {"10.10.10.255", 5000}).ok())
        return fail("discovery broadcast could not be sent");
    char buf[2048];
    net::Endpoint from;
    const net::IoResult dr = disc.recv_from(buf, sizeof buf, &from);
    if (!dr.ok())
        return fail("no discovery answer");
    const QByteArray resp(buf, int(dr.bytes));
    if (resp.size() != 110 || le32(resp.constData()) != 0x4C444152u || resp[5] != 2)
        return fail("discovery answer malformed: " + hex_lower(resp).toStdString());
    if (format_ipv4(resp.mid(56, 4)) != "10.10.10.100" || le16(resp.constData() + 66) != 6000)
        return fail("discovery answer names " + format_ipv4(resp.mid(56, 4)).toStdString());
    std::printf("bench probe: discovery answer from %s:%u\n", from.ip.c_str(), from.port);

    net::Socket link = net::Socket::tcp(&err);
    if (!link.valid())
        return fail("tcp socket: " + err);
    const net::ConnectResult cr = link.connect("10.10.10.100", 6000, 5.0);
    if (cr.status != net::ConnectStatus::Ok)
        return fail("connect 10.10.10.100:6000: " + cr.error);
    link.set_recv_timeout(0.5);
    link.set_send_timeout(2.0);
    uint16_t seq = 0;
    auto send = [&](int code) {
        const QByteArray f = build_command_frame(code, {}, 0, ++seq);
        return link.send_all(f.constData(), size_t(f.size())).ok();
    };
    PacketInfo info;
    QByteArray payload;
    if (!send(TcpCommand::VERSION_GET_ALL) || !read_frame(link, &info, &payload))
        return fail("no reply to VERSION_GET_ALL");
    if (info.cmd != TcpCommand::VERSION_GET_ALL || payload.size() != 97 || payload.at(0) != 0)
        return fail("VERSION_GET_ALL reply malformed");
    std::printf("bench probe: command link answers\n");

    if (!send(TcpCommand::LIDAR_SCAN) || !read_frame(link, &info, &payload))
        return fail("no reply to LIDAR_SCAN");
    const net::IoResult sr = scan.recv_from(buf, sizeof buf, &from);
    if (!sr.ok())
        return fail("no scan frame on UDP 7000");
    if (sr.bytes != 60 || le32(buf) != 0xAA55AA55u || buf[5] != 1)
        return fail("scan frame malformed");
    send(TcpCommand::LIDAR_STOP);
    std::printf("bench probe: scan frame from %s\nbench probe: ok\n", from.ip.c_str());
    return 0;
}
