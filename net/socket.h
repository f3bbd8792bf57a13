#pragma once
// A small RAII layer over POSIX sockets, shared by every component that talks
// to the device and by the simulator.
//
// - Every send uses MSG_NOSIGNAL: a peer that went away never kills the process.
// - Time limits are SO_RCVTIMEO / SO_SNDTIMEO; an expired limit is reported as
//   IoStatus::Timeout, not as an error.
// - shutdown() wakes a thread blocked in recv() on the same socket; close the
//   socket only after that thread has let go of it.
// - Errors are strerror() texts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

struct Endpoint {
    std::string ip;  // dotted IPv4
    uint16_t port = 0;
};

enum class IoStatus {
    Ok,
    Timeout,
    Closed,
    Error
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    size_t bytes = 0;
    std::string error;  // set when status is Error
    bool ok() const { return status == IoStatus::Ok; }
};

enum class ConnectStatus {
    Ok,
    Timeout,
    Refused,
    Failed
};

// Why a connect failed, one step finer than ConnectStatus: a name that could
// not be resolved is told apart from the other failures.
enum class ConnectFailure {
    None,
    NameNotResolved,
    TimedOut,
    Refused,
    OtherError
};

struct ConnectResult {
    ConnectStatus status = ConnectStatus::Ok;
    ConnectFailure failure = ConnectFailure::None;
    std::string error;  // description for Failed (and Refused/Timeout, for logs)
};

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;

    // New IPv4 sockets; invalid on failure with *error set.
    static Socket tcp(std::string* error = nullptr);
    static Socket udp(std::string* error = nullptr);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool set_recv_timeout(double seconds, std::string* error = nullptr);
    bool set_send_timeout(double seconds, std::string* error = nullptr);
    bool set_reuse_addr(std::string* error = nullptr);
    bool set_broadcast(std::string* error = nullptr);
    bool set_keepalive(std::string* error = nullptr);
    bool set_nodelay(std::string* error = nullptr);
    // SO_RCVBUF: a fixed size instead of the kernel's own tuning.
    bool set_recv_buffer(int bytes, std::string* error = nullptr);

    // Connects within `timeout_s` (a name is resolved first). Leaves the socket
    // blocking afterwards; time limits set before stay in force.
    ConnectResult connect(const std::string& host, uint16_t port, double timeout_s);

    // Binds to `ip` ("" or "0.0.0.0" for all interfaces).
    bool bind(const std::string& ip, uint16_t port, std::string* error = nullptr);
    bool listen(int backlog = 4, std::string* error = nullptr);
    // Waits at most timeout_s for a connection; invalid Socket on time-out/failure.
    Socket accept(double timeout_s, Endpoint* peer = nullptr, std::string* error = nullptr);
    uint16_t local_port() const;

    // One recv() call: Ok with bytes > 0, Closed for an orderly end, Timeout
    // when the receive limit expired.
    IoResult recv(void* buf, size_t len);
    // Loops until `len` bytes are written or the send fails / times out.
    IoResult send_all(const void* buf, size_t len);
    IoResult recv_from(void* buf, size_t len, Endpoint* from);
    IoResult send_to(const void* buf, size_t len, const Endpoint& to);
    // Sends `count` datagrams to one peer with as few system calls as the
    // kernel takes (sendmmsg); `bytes` of the result is the number of
    // datagrams sent. Stops at the first that fails.
    struct Datagram {
        const void* data;
        size_t len;
    };
    IoResult send_each_to(const Datagram* datagrams, size_t count, const Endpoint& to);

    // Waits until the socket is readable; false on time-out.
    bool wait_readable(double timeout_s) const;

    void shutdown();  // both directions; wakes a blocked reader
    void close();     // failures to close are ignored

private:
    int fd_ = -1;
};

std::string errno_text(int err);

}  // namespace net
