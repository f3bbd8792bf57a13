#pragma once
// What the floods of bench_flood send, and the threads that send it. Every
// sender sends to 127.0.0.1 only, and stops at its deadline and after
// MAX_SENDS at the latest.

#include "net/socket.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <vector>

namespace flood {

// Every sender of this program sends here and nowhere else.
constexpr const char* LOOPBACK = "127.0.0.1";
// No sender sends more than this many datagrams or frames, whatever the time.
constexpr uint64_t MAX_SENDS = 2000ull * 1000 * 1000;

// 4096 datagrams of the UDP flood `flood` (udp-random, udp-truncated,
// udp-status, or any other name for the mix of all kinds), from a fixed seed.
std::vector<QByteArray> udp_pool(const QString& flood);

// Sends the pool round and round to 127.0.0.1:port until the deadline, 64
// datagrams per system call.
void udp_sender(uint16_t port, const std::vector<QByteArray>& pool, int64_t deadline_ns, std::atomic<uint64_t>& sent);

// Accepts the window's connection, waits for the start, then writes valid
// reply frames (`code`, GET_DATA by default; 32-byte payload) as fast as the
// window takes them until the deadline, ending on a frame boundary. The
// connection stays open until `finish`.
void link_peer(net::Socket& listener, int send_buffer, int code, const std::atomic<int64_t>& deadline_ns,
               const std::atomic<bool>& finish, std::atomic<uint64_t>& frames_sent, std::atomic<int64_t>& ended_ns);

// Answers the scan's requests: once one came from a loopback port, sends
// responses there, each with a new MAC, until the deadline.
void discovery_responder(net::Socket& sock, const std::atomic<int64_t>& deadline_ns, std::atomic<uint64_t>& sent,
                         std::atomic<int64_t>& ended_ns);

}  // namespace flood
