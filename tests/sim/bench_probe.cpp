// Runs on the PC side of the virtual bench (scripts/bench-net) and checks the
// factory-default paths: discovery by broadcast, the command link, and one
// scan frame on UDP 7000. It refuses to run in the machine's own network
// namespace, since it talks to 10.10.10.x.
//
//   sim_bench_probe                      one board at 10.10.10.100
//   sim_bench_probe --boards N [--nack-board K]
//                                        a line (bench-net --boards N): one
//                                        broadcast finds all N boards, each with
//                                        its own address, MAC and serial; each
//                                        answers its own link and streams from
//                                        its own address. Board K was started
//                                        with --nack 0x46 and must be the only
//                                        one to refuse the product data.

#include "core/bytes.h"
#include "link/command_frame.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "support/bench_guard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks the boards in two stages, stopping at the first failure with exit status 1. main() builds
// the list of expected boards, opens the scan and discovery sockets, sends one broadcast and
// collects the answers by source address. It then takes the boards in turn over TCP: versions,
// product data, and a scan start whose frame must arrive on the shared UDP socket. That socket is
// bound before any board is told to scan, so early frames wait in it.
int fail(const std::string& what)
{
    std::fprintf(stderr, "bench probe: FAIL: %s\n", what.c_str());
    return 1;
}

// Reads one command frame (header, then payload and CRC).
bool read_frame(net::Socket& s, PacketInfo* info, QByteArray* payload)
{
    // Local to the call: bytes received beyond the first frame are dropped on return, so the
    // caller sends one request and reads its reply before the next.
    QByteArray buf;
    char tmp[1024];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The deadline is looked at only between receives, so the socket needs a short receive timeout
    // of its own; main() sets 0.5 s.
    while (std::chrono::steady_clock::now() < until) {
        if (buf.size() >= COMMAND_HEADER_SIZE) {
            *info = parse_command_header(buf.constData());
            // The header's length field decides how much to wait for. An empty frame takes 16
            // bytes, so a reply with 97 payload bytes is complete at 113.
            const int total = COMMAND_HEADER_SIZE + info->length + COMMAND_CRC_SIZE;
            if (buf.size() >= total) {
                *payload = buf.mid(COMMAND_HEADER_SIZE, info->length);
                return true;
            }
        }
        const net::IoResult r = s.recv(tmp, sizeof tmp);
        // A timeout only means nothing came in this slice; any other failure ends the read at
        // once.
        if (r.status == net::IoStatus::Timeout)
            continue;
        if (!r.ok())
            return false;
        buf.append(tmp, int(r.bytes));
    }
    // *payload is untouched here, but *info may already hold the header of a frame that never
    // became complete.
    return false;
}

struct Board {
    std::string ip, mac, serial;  // mac and serial empty: not checked (the factory board)
};

// Reads a 16-byte text field padded with NULs: "KRL2612150001" and three NULs give 13 characters.
// Data too short for the field gives a shorter or empty string.
std::string text_field(const QByteArray& d, int at)
{
    return d.mid(at, 16).replace('\0', "").toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any socket is opened. Status 77 lets the caller tell this refusal from a failed
    // check, which gives 1.
    if (!inside_bench_namespace()) {
        std::fprintf(stderr, "bench probe: not inside a bench namespace; refusing to send to 10.10.10.x\n");
        return 77;
    }
    int boards = 1;
    int nack_board = 0;
    // Options are read as name and value pairs. A last name without a value and unknown names are
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--boards") == 0)
            boards = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--nack-board") == 0)
            nack_board = std::atoi(argv[i + 1]);
    }
    // Board k gets host number 100 + k, so 154 ends at .254, just below the broadcast address
    // .255. A value that is no number becomes 0 through atoi and is refused here too.
    if (boards < 1 || boards > 154)
        return fail("--boards: expected 1 to 154");
    std::vector<Board> line;
    if (boards == 1) {
        line.push_back({"10.10.10.100", "", ""});
    } else {
        for (int k = 1; k <= boards; ++k) {
            char mac[18], serial[17];
            std::snprintf(mac, sizeof mac, "02:4C:49:44:00:%02X", k);
            std::snprintf(serial, sizeof serial, "KRL2612150%03d", k);
            line.push_back({"10.10.10." + std::to_string(100 + k), mac, serial});
        }
    }
    std::string err;

    net::Socket scan = net::Socket::udp(&err);
    // The chain stops at the first step that fails, so err describes that step. Address reuse has
    // to be set before bind to have an effect.
    if (!scan.valid() || !scan.set_reuse_addr(&err) || !scan.bind("0.0.0.0", 7000, &err) ||
        !scan.set_recv_timeout(3.0, &err))
        return fail("UDP 7000: " + err);

    // Discovery with the factory defaults: one broadcast from 8082 to 10.10.10.255:5000.
    net::Socket disc = net::Socket::udp(&err);
    // Without the broadcast option the system refuses to send to 10.10.10.255.
    if (!disc.valid() || !disc.set_broadcast(&err) || !disc.set_reuse_addr(&err) || !disc.bind("0.0.0.0", 8082, &err) ||
        !disc.set_recv_timeout(3.0, &err))
        return fail("discovery socket: " + err);
    // Starts with the same four bytes as an answer; byte 5 tells them apart, 1 here and 2 in the
    // answer.
    const QByteArray request = QByteArray::fromHex("5241444c01010100");
    if (!disc.send_to(request.constData(), size_t(request.size()), {"10.10.10.255", 5000}).ok())
        return fail("discovery broadcast could not be sent");
    char buf[2048];
    net::Endpoint from;
    std::map<std::string, QByteArray> answers;  // by source address
    // Counts distinct source addresses, so a board answering twice does not stand in for a missing
    // one. Three seconds without a datagram end the wait.
    while (answers.size() < line.size()) {
        const net::IoResult dr = disc.recv_from(buf, sizeof buf, &from);
        if (!dr.ok())
            return fail("discovery: " + std::to_string(answers.size()) + " of " + std::to_string(line.size()) +
                        " boards answered");
        answers[from.ip] = QByteArray(buf, int(dr.bytes));
    }
    for (const Board& b : line) {
        // Tested with count() first, because operator[] would insert an empty answer for a missing
        // board.
        if (!answers.count(b.ip))
            return fail("no discovery answer from " + b.ip);
        const QByteArray& resp = answers[b.ip];
        // The size is checked first, which keeps the fixed offsets used below within the data.
        if (resp.size() != 110 || le32(resp.constData()) != 0x4C444152u || resp[5] != 2)
            return fail("discovery answer malformed: " + hex_lower(resp).toStdString());
        // The address written in the answer must equal the one it came from, and the port it names
        // must be the 6000 connected to below.
        if (format_ipv4(resp.mid(56, 4)).toStdString() != b.ip || le16(resp.constData() + 66) != 6000)
            return fail("discovery answer from " + b.ip + " names " + format_ipv4(resp.mid(56, 4)).toStdString());
        const std::string mac = format_mac(resp.mid(60, 6)).toStdString();
        if ((!b.mac.empty() && mac != b.mac) || (!b.serial.empty() && text_field(resp, 40) != b.serial))
            return fail("discovery answer from " + b.ip + ": MAC " + mac + ", serial " + text_field(resp, 40));
        std::printf("bench probe: discovery answer from %s:%u (%s, %s)\n", b.ip.c_str(), from.port, mac.c_str(),
                    text_field(resp, 40).c_str());
    }

    for (size_t k = 0; k < line.size(); ++k) {
        const Board& b = line[k];
        net::Socket link = net::Socket::tcp(&err);
        if (!link.valid())
            return fail("tcp socket: " + err);
        const net::ConnectResult cr = link.connect(b.ip, 6000, 5.0);
        if (cr.status != net::ConnectStatus::Ok)
            return fail("connect " + b.ip + ":6000: " + cr.error);
        link.set_recv_timeout(0.5);
        link.set_send_timeout(2.0);
        // Numbering restarts for each board; the first frame carries 1 because send increments
        // before use.
        uint16_t seq = 0;
        auto send = [&](int code) {
            const QByteArray f = build_command_frame(code, {}, 0, ++seq);
            return link.send_all(f.constData(), size_t(f.size())).ok();
        };
        PacketInfo info;
        QByteArray payload;
        if (!send(TcpCommand::VERSION_GET_ALL) || !read_frame(link, &info, &payload))
            return fail("no reply to VERSION_GET_ALL from " + b.ip);
        // 97 bytes are one result byte, 0 for success, and six version records of 16 bytes.
        if (info.cmd != TcpCommand::VERSION_GET_ALL || payload.size() != 97 || payload.at(0) != 0)
            return fail("VERSION_GET_ALL reply malformed");
        if (!send(TcpCommand::PRODUCT_INFO_GET) || !read_frame(link, &info, &payload))
            return fail("no reply to PRODUCT_INFO_GET from " + b.ip);
        // Boards are numbered from 1 and k from 0. The default nack_board of 0 therefore matches
        // none.
        if (int(k) + 1 == nack_board) {
            if (info.cmd != TcpCommand::NACK)
                return fail(b.ip + " was to refuse PRODUCT_INFO_GET");
        } else if (info.cmd != TcpCommand::PRODUCT_INFO_GET || payload.size() < 49 ||
                   (!b.serial.empty() && text_field(payload, 33) != b.serial)) {
            return fail("PRODUCT_INFO_GET reply of " + b.ip + " is not its own");
        }
        std::printf("bench probe: command link of %s answers\n", b.ip.c_str());

        if (!send(TcpCommand::LIDAR_SCAN) || !read_frame(link, &info, &payload))
            return fail("no reply to LIDAR_SCAN from " + b.ip);
        // Frames still under way from the board before may come first.
        net::IoResult sr;
        // Ends on a frame from this board or on a failed receive, so the status check after it is
        // enough to tell which.
        do {
            sr = scan.recv_from(buf, sizeof buf, &from);
        } while (sr.ok() && from.ip != b.ip);
        if (!sr.ok())
            return fail("no scan frame on UDP 7000 from " + b.ip);
        if (sr.bytes != 60 || le32(buf) != 0xAA55AA55u || buf[5] != 1)
            return fail("scan frame malformed");
        // Keeps this board's frames from piling up in the shared scan socket while the next one is
        // probed. The reply is not read, as the link has no further use.
        send(TcpCommand::LIDAR_STOP);
        std::printf("bench probe: scan frame from %s\n", from.ip.c_str());
    }
    std::printf("bench probe: ok\n");
    return 0;
}
