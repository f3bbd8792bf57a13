/*
 * Wraps the IPv4 socket calls so that callers get status values and error texts in place of errno.
 * A Socket owns one descriptor, -1 meaning none; moving hands it over and the destructor closes
 * it. Addresses pass through resolve(), time limits through to_timeval() for socket options or
 * poll_ms() for poll(), and failed transfers through io_error(), which tells an expired limit from
 * a real error.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace net {

std::string errno_text(int err)
{
    return std::strerror(err);
}

static void set_err(std::string* out, int err)
{
    if (out)
        *out = errno_text(err);
}

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_)
{
    // The source must give up the descriptor, or its destructor would close it under the new
    // owner.
    other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket Socket::tcp(std::string* error)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        set_err(error, errno);
    return Socket(fd);
}

Socket Socket::udp(std::string* error)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        set_err(error, errno);
    return Socket(fd);
}

static timeval to_timeval(double seconds)
{
    // Written as a negation so that NaN ends up here too, along with zero and negative values.
    if (!(seconds > 0))
        seconds = 0.000001;  // 0 would mean "no limit"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(std::lround((seconds - double(tv.tv_sec)) * 1e6));
    // Rounding can reach a full second: 1.9999999 gives 1 s and 1000000 us, which the kernel
    // rejects, so it is carried to 2 s and 0 us.
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    // A positive value below half a microsecond, such as 0.0000001, rounds to 0 and is raised to 1
    // us to remain a limit.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return tv;
}

static bool set_opt(int fd, int level, int name, const void* val, socklen_t len, std::string* error)
{
    if (::setsockopt(fd, level, name, val, len) != 0) {
        set_err(error, errno);
        return false;
    }
    return true;
}

bool Socket::set_recv_timeout(double seconds, std::string* error)
{
    timeval tv = to_timeval(seconds);
    return set_opt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv, error);
}

bool Socket::set_send_timeout(double seconds, std::string* error)
{
    timeval tv = to_timeval(seconds);
    return set_opt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv, error);
}

bool Socket::set_reuse_addr(std::string* error)
{
    int one = 1;
    return set_opt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, error);
}

bool Socket::set_broadcast(std::string* error)
{
    int one = 1;
    return set_opt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one, error);
}

bool Socket::set_keepalive(std::string* error)
{
    int one = 1;
    return set_opt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, error);
}

bool Socket::set_nodelay(std::string* error)
{
    int one = 1;
    return set_opt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, error);
}

bool Socket::set_recv_buffer(int bytes, std::string* error)
{
    return set_opt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes, error);
}

// Fills *out with an IPv4 address. An empty host means every interface, which suits bind(); a
// dotted address is converted directly, and only other text goes to getaddrinfo(), which may block
// for as long as the lookup takes.
static bool resolve(const std::string& host, uint16_t port, sockaddr_in* out, std::string* error)
{
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (host.empty()) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1)
        return true;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (error)
            *error = (rc == EAI_SYSTEM) ? errno_text(errno) : std::string(::gai_strerror(rc));
        return false;
    }
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

// Converts seconds to poll()'s milliseconds, where -1 waits without limit. Rounding up keeps a
// short wait from becoming none: 0.0004 s gives 1 ms, not 0. Values above the int range, such as
// 3000000 s, are capped, since converting them would be undefined.
static int poll_ms(double timeout_s)
{
    if (timeout_s < 0)
        return -1;
    double ms = std::ceil(timeout_s * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

// Makes the descriptor non-blocking for the attempt, waits with poll() for its outcome, then
// restores the flags. The limit covers the connect alone; a name lookup comes before it and adds
// its own time.
ConnectResult Socket::connect(const std::string& host, uint16_t port, double timeout_s)
{
    ConnectResult r;
    sockaddr_in addr{};
    if (!resolve(host, port, &addr, &r.error)) {
        r.status = ConnectStatus::Failed;
        r.failure = ConnectFailure::NameNotResolved;
        return r;
    }
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = 0;
    if (rc != 0) {
        err = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect; an immediate success or
        // another error skips the wait.
        if (err == EINPROGRESS) {
            pollfd pfd{fd_, POLLOUT, 0};
            int prc;
            do {
                prc = ::poll(&pfd, 1, poll_ms(timeout_s));
            } while (prc < 0 && errno == EINTR);
            if (prc == 0) {
                ::fcntl(fd_, F_SETFL, flags);
                r.status = ConnectStatus::Timeout;
                r.failure = ConnectFailure::TimedOut;
                r.error = "timed out";
                return r;
            }
            if (prc < 0) {
                err = errno;
            } else {
                // Writable only means that the attempt has ended. SO_ERROR holds its result and
                // replaces the EINPROGRESS in err: 0 for connected, ECONNREFUSED for a refusal.
                socklen_t len = sizeof err;
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
    }
    ::fcntl(fd_, F_SETFL, flags);
    if (err == 0) {
        r.status = ConnectStatus::Ok;
        return r;
    }
    r.error = errno_text(err);
    switch (err) {
    case ECONNREFUSED:
        r.status = ConnectStatus::Refused;
        r.failure = ConnectFailure::Refused;
        break;
    case ETIMEDOUT:
        r.status = ConnectStatus::Timeout;
        r.failure = ConnectFailure::TimedOut;
        break;
    default:
        r.status = ConnectStatus::Failed;
        r.failure = ConnectFailure::OtherError;
        break;
    }
    return r;
}

bool Socket::bind(const std::string& ip, uint16_t port, std::string* error)
{
    sockaddr_in addr{};
    if (!resolve(ip == "0.0.0.0" ? std::string() : ip, port, &addr, error))
        return false;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        set_err(error, errno);
        return false;
    }
    return true;
}

bool Socket::listen(int backlog, std::string* error)
{
    if (::listen(fd_, backlog) != 0) {
        set_err(error, errno);
        return false;
    }
    return true;
}

bool Socket::wait_readable(double timeout_s) const
{
    pollfd pfd{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, poll_ms(timeout_s));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// When no connection comes in time *error stays as it was; it is set only when accept4() fails.
Socket Socket::accept(double timeout_s, Endpoint* peer, std::string* error)
{
    if (!wait_readable(timeout_s))
        return Socket();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        set_err(error, errno);
        return Socket();
    }
    if (peer) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
        peer->ip = buf;
        peer->port = ntohs(addr.sin_port);
    }
    return Socket(fd);
}

uint16_t Socket::local_port() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// On a blocking socket EAGAIN is how the kernel reports that SO_RCVTIMEO or SO_SNDTIMEO has
// expired. The result has bytes at 0; senders that got part of the way fill in their own count.
static IoResult io_error(int err)
{
    IoResult r;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        r.status = IoStatus::Timeout;
        r.error = "timed out";
    } else {
        r.status = IoStatus::Error;
        r.error = errno_text(err);
    }
    return r;
}

IoResult Socket::recv(void* buf, size_t len)
{
    if (fd_ < 0)
        return IoResult{IoStatus::Error, 0, errno_text(EBADF)};
    ssize_t n;
    do {
        n = ::recv(fd_, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error(errno);
    // Zero bytes mean the end of the stream, except when none were asked for: a call with len 0 is
    // Ok.
    if (n == 0 && len > 0)
        return IoResult{IoStatus::Closed, 0, {}};
    return IoResult{IoStatus::Ok, size_t(n), {}};
}

// The send limit applies to each send() call, not to the whole buffer. On failure bytes tells how
// much went out: if 6 of 10 bytes were taken before the limit expired, the result is Timeout with
// bytes 6.
IoResult Socket::send_all(const void* buf, size_t len)
{
    if (fd_ < 0)
        return IoResult{IoStatus::Error, 0, errno_text(EBADF)};
    const char* p = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd_, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            IoResult r = io_error(errno);
            r.bytes = sent;
            return r;
        }
        sent += size_t(n);
    }
    return IoResult{IoStatus::Ok, sent, {}};
}

IoResult Socket::recv_from(void* buf, size_t len, Endpoint* from)
{
    if (fd_ < 0)
        return IoResult{IoStatus::Error, 0, errno_text(EBADF)};
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    ssize_t n;
    do {
        n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&addr), &alen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error(errno);
    if (from) {
        char tmp[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, tmp, sizeof tmp);
        from->ip = tmp;
        from->port = ntohs(addr.sin_port);
    }
    // Unlike in recv(), 0 bytes is a valid empty datagram here, so there is no Closed result.
    return IoResult{IoStatus::Ok, size_t(n), {}};
}

// The peer of a send as the system takes it; false with *error set when
// there is no socket or the address does not resolve.
static bool send_destination(int fd, const Endpoint& to, sockaddr_in* addr, IoResult* error)
{
    std::string err;
    if (fd < 0)
        *error = IoResult{IoStatus::Error, 0, errno_text(EBADF)};
    else if (!resolve(to.ip, to.port, addr, &err))
        *error = IoResult{IoStatus::Error, 0, err};
    else
        return true;
    return false;
}

IoResult Socket::send_to(const void* buf, size_t len, const Endpoint& to)
{
    sockaddr_in addr{};
    IoResult error;
    if (!send_destination(fd_, to, &addr, &error))
        return error;
    ssize_t n;
    do {
        n = ::sendto(fd_, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error(errno);
    return IoResult{IoStatus::Ok, size_t(n), {}};
}

// Sends in batches of up to 64, so 150 datagrams take calls of 64, 64 and 22.
IoResult Socket::send_each_to(const Datagram* datagrams, size_t count, const Endpoint& to)
{
    sockaddr_in addr{};
    IoResult error;
    if (!send_destination(fd_, to, &addr, &error))
        return error;
    constexpr size_t CHUNK = 64;
    iovec iov[CHUNK];
    mmsghdr msgs[CHUNK];
    size_t sent = 0;
    while (sent < count) {
        const size_t n = std::min(CHUNK, count - sent);
        for (size_t i = 0; i < n; ++i) {
            iov[i] = iovec{const_cast<void*>(datagrams[sent + i].data), datagrams[sent + i].len};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &addr;
            msgs[i].msg_hdr.msg_namelen = sizeof addr;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r;
        do {
            r = ::sendmmsg(fd_, msgs, unsigned(n), MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        // sendmmsg() returns an error only if the first message of the batch fails, so everything
        // counted in sent before it did go out.
        if (r < 0) {
            IoResult e = io_error(errno);
            e.bytes = sent;
            return e;
        }
        sent += size_t(r);
        // A short count means that the batch stopped part of the way. The result is still Ok: with
        // 100 datagrams and 10 sent of the second batch, bytes is 74, so callers have to compare
        // it with count.
        if (size_t(r) < n)
            break;
    }
    return IoResult{IoStatus::Ok, sent, {}};
}

// Keeps the descriptor open, so its number cannot be reused while another thread is still in
// recv() on it.
void Socket::shutdown()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket as empty, so that the destructor or a second close() does not close a
        // number that may by then belong to another file.
        fd_ = -1;
    }
}

}  // namespace net
