#include "link/tcp_client.h"

#include "core/clock.h"
#include "core/timings.h"
#include "link/command_frame_assembler.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>

namespace {

// One send() that never waits: the bytes the socket took (0 when it could
// take none), or -1 with *err set for a failure.
ssize_t send_now(int fd, const char* data, size_t size, int* err)
{
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *err = errno;
        return -1;
    }
}

}  // namespace

TcpClient::TcpClient(QObject* parent)
    : QThread(parent),
      incoming_(
          this, [this](Pending& item) { deliver(item); }, [] { return timings().link_ui_slice_ms; })
{
    qRegisterMetaType<PacketInfo>("PacketInfo");
    unsent_stall_ = new QTimer(this);
    unsent_stall_->setSingleShot(true);
    connect(unsent_stall_, &QTimer::timeout, this, [this] {
        // The device took nothing more of the frame for the whole write time
        // limit: its reader is out of step with every later frame.
        drop_unsent();
        emit error_occurred(QStringLiteral("Send error: timed out"));
        if (is_running)
            disconnect_from_device();
    });
    // While the UI has not caught up (the log pane is behind), frames wait,
    // up to a bound: then one goes through and the slice ends with it.
    incoming_.set_gate(
        [this] {
            using Gate = UiWorkQueue<Pending>::Gate;
            if (!ui_busy_ || !ui_busy_()) {
                held_.invalidate();
                return Gate::Run;
            }
            if (!held_.isValid())
                held_.start();
            if (held_.elapsed() < timings().link_ui_hold_max_ms)
                return Gate::Wait;
            held_.start();
            return Gate::RunLast;
        },
        1);
}

TcpClient::~TcpClient()
{
    is_running = false;
    ++connection_;
    if (socket_)
        socket_->shutdown();
    wait();
}

void TcpClient::retire_connection()
{
    // A new attempt: the old loop, if it is still turning, no longer speaks for
    // the link. Wake it and wait for it (at most its read time limit, or what
    // is left of a connect attempt's time limit).
    ++connection_;
    is_running = false;
    if (socket_)
        socket_->shutdown();
    wait();
    drop_unsent();
    socket_.reset();
}

bool TcpClient::connect_to_device(const QString& h, int p)
{
    host = h;
    port = p;
    retire_connection();
    if (p < 0 || p > 65535) {
        emit error_occurred(QStringLiteral("Connection failed: port must be 0-65535."));
        return false;
    }
    loop_host_ = h;
    loop_port_ = p;
    loop_connection_ = connection_;
    is_connecting = true;
    start();
    return true;
}

std::shared_ptr<net::Socket> TcpClient::open_connection(uint64_t mine)
{
    auto fail = [this, mine](const QString& text) {
        post_for_connection(mine, [this, text] {
            is_connecting = false;
            emit error_occurred(text);
            emit attempt_finished();
        });
        return nullptr;
    };

    std::string err;
    auto sock = std::make_shared<net::Socket>(net::Socket::tcp(&err));
    if (!sock->valid())
        return fail(QStringLiteral("Connection failed: ") + QString::fromStdString(err));
    // Left to itself the kernel lets the receive buffer grow to tens of MB on a
    // fast path: that much a flooding device could send before the backlog's
    // pause reaches it, all to be worked through after the flood. A board's
    // replies need a few KB; set before the connect, so that the window
    // advertised to the device follows it.
    sock->set_recv_buffer(LINK_RECV_BUFFER);

    const double connect_limit = timings().link_connect_timeout_s;
    const net::ConnectResult r = sock->connect(loop_host_.toStdString(), uint16_t(loop_port_), connect_limit);
    switch (r.status) {
    case net::ConnectStatus::Ok: break;
    case net::ConnectStatus::Timeout:
        return fail(
            QStringLiteral("Connection timeout after %1 seconds - check if device is reachable").arg(connect_limit));
    case net::ConnectStatus::Refused:
        return fail(
            QStringLiteral("Connection refused - check if device is online and port %1 is correct").arg(loop_port_));
    case net::ConnectStatus::Failed:
        return fail(QStringLiteral("Connection failed: ") + QString::fromStdString(r.error));
    }

    const double io_limit = timings().link_io_timeout_s;
    if (!sock->set_recv_timeout(io_limit, &err) || !sock->set_send_timeout(io_limit, &err) ||
        !sock->set_keepalive(&err) || !sock->set_nodelay(&err))
        return fail(QStringLiteral("Connection failed: ") + QString::fromStdString(err));

    is_running = true;
    if (connection_ != mine) {  // given up meanwhile (a disconnect, or the client is going)
        is_running = false;
        return nullptr;
    }
    // The UI side takes the socket for sending when it learns of the
    // connection; frames read from now on are delivered after `connected`.
    post_for_connection(mine, [this, sock] {
        socket_ = sock;
        is_connecting = false;
        emit connected();
        emit attempt_finished();
    });
    return sock;
}

void TcpClient::disconnect_from_device()
{
    if (is_connecting) {
        // The attempt still running is abandoned: whatever it comes to is dropped.
        ++connection_;
        is_connecting = false;
        emit attempt_finished();
    }
    is_running = false;
    // Whatever this connection read and the UI has not taken yet is not
    // handled any more; only the loop's closing `disconnected` still comes.
    ended_connection_ = connection_;
    drop_unsent();
    if (socket_) {
        // Wakes the loop's blocked read; the fd itself is closed once the loop
        // has dropped its reference.
        socket_->shutdown();
        socket_.reset();
    }
    emit disconnected();
}

bool TcpClient::send_command(int cmd, const QByteArray& data)
{
    if (!socket_ || !is_running) {
        emit error_occurred(QStringLiteral("[X] Not connected - please connect first"));
        return false;
    }
    const uint32_t stamp = frame_timestamp(QDateTime::currentMSecsSinceEpoch());
    sequence = uint16_t(sequence + 1);
    QByteArray frame;
    try {
        frame = build_command_frame(cmd, data, stamp, sequence);
        last_frame = frame;
    } catch (const std::exception& e) {
        emit error_occurred(QStringLiteral("Send error: ") + QString::fromUtf8(e.what()));
        return false;
    }
    // The UI thread never waits for the socket: a device that stops reading
    // fails each send at once instead of holding the window for the write
    // time limit. The rest of an earlier frame goes first.
    int err = 0;
    if (!write_unsent())
        err = EAGAIN;
    ssize_t n = 0;
    if (err == 0) {
        n = send_now(socket_->fd(), frame.constData(), size_t(frame.size()), &err);
        if (n == 0)
            err = EAGAIN;
    }
    if (err != 0) {
        emit error_occurred(QStringLiteral("Send error: ") + QString::fromStdString(net::errno_text(err)));
        return false;
    }
    if (n < frame.size()) {
        // Part of the frame is on its way: the rest follows as the socket
        // drains, before any later frame.
        unsent_ = frame.mid(int(n));
        if (!writable_) {
            writable_ = new QSocketNotifier(socket_->fd(), QSocketNotifier::Write, this);
            connect(writable_, &QSocketNotifier::activated, this, &TcpClient::on_writable);
        }
        writable_->setEnabled(true);
        unsent_stall_->start(int(timings().link_io_timeout_s * 1000));
    }
    return true;
}

bool TcpClient::write_unsent()
{
    if (unsent_.isEmpty())
        return true;
    int err = 0;
    const ssize_t n = send_now(socket_->fd(), unsent_.constData(), size_t(unsent_.size()), &err);
    if (n < 0) {
        // The connection failed under the frame; the receive loop reports it.
        drop_unsent();
        return true;
    }
    if (n > 0) {
        unsent_.remove(0, int(n));
        unsent_stall_->start(int(timings().link_io_timeout_s * 1000));
    }
    if (!unsent_.isEmpty())
        return false;
    drop_unsent();
    return true;
}

void TcpClient::on_writable()
{
    if (!socket_ || !is_running) {
        drop_unsent();
        return;
    }
    write_unsent();
}

void TcpClient::drop_unsent()
{
    unsent_.clear();
    unsent_stall_->stop();
    if (writable_) {
        writable_->setEnabled(false);
        writable_->deleteLater();
        writable_ = nullptr;
    }
}

void TcpClient::post_for_connection(uint64_t connection, std::function<void()> emit_fn, int bytes, bool closing)
{
    queued_bytes_ += bytes;
    incoming_.push(Pending{connection, std::move(emit_fn), bytes, closing});
}

void TcpClient::deliver(Pending& item)
{
    queued_bytes_ -= item.bytes;
    if (connection_ == item.connection && (item.closing || item.connection != ended_connection_))
        item.emit_fn();
}

bool TcpClient::wait_for_backlog(const std::function<bool()>& serving)
{
    bool waited = false;
    while (queued_bytes_ > timings().link_backlog_bytes && serving()) {
        QThread::msleep(2);
        waited = true;
    }
    return waited;
}

void TcpClient::run()
{
    const uint64_t mine = loop_connection_;
    // Once this loop ends and the UI side has let go as well, the fd is closed.
    const std::shared_ptr<net::Socket> sock = open_connection(mine);
    if (!sock)
        return;
    auto serving = [&] { return is_running && connection_ == mine; };

    CommandFrameAssembler frames;
    std::vector<char> chunk(16 * 1024);
    QByteArray payload;
    PacketInfo info;
    QElapsedTimer since_progress;  // since the last bytes arrived
    since_progress.start();
    int64_t read_at_ns = 0;  // when the last bytes were read: the frames they complete came then
    auto report_incomplete = [&] {
        const QString text =
            frames.frame_started()
                ? QStringLiteral("Incomplete packet: got %1/%2 bytes")
                      .arg(frames.frame_received())
                      .arg(frames.frame_expected())
                : QStringLiteral("Incomplete packet: got %1/%2 bytes").arg(frames.buffered()).arg(COMMAND_HEADER_SIZE);
        post_for_connection(mine, [this, text] { emit error_occurred(text); });
    };

    while (sock && serving()) {
        if (frames.next(&payload, &info)) {
            info.received_ns = read_at_ns;
            post_for_connection(
                mine, [this, payload, info] { emit data_received(payload, info); },
                payload.size() + COMMAND_HEADER_SIZE + COMMAND_CRC_SIZE + FRAME_COST);
            continue;
        }
        if (wait_for_backlog(serving))
            since_progress.restart();  // our own pause is no stall of the device
        const net::IoResult r = sock->recv(chunk.data(), chunk.size());
        if (r.status == net::IoStatus::Ok) {
            read_at_ns = monotonic_ns();
            frames.feed(chunk.data(), r.bytes);
            since_progress.restart();
            continue;
        }
        if (r.status == net::IoStatus::Timeout) {
            // A device may pause inside a frame (a lost segment is sent again
            // after 200 ms or more; a busy device pauses longer): the frame is
            // given up only after it made no progress for the stall limit, and
            // whatever follows its sync word is searched again.
            if (frames.sync_held() && since_progress.elapsed() >= timings().link_frame_stall_s * 1000.0) {
                if (serving())
                    report_incomplete();
                frames.give_up_frame();
                since_progress.restart();
            }
            continue;
        }
        // Cut off by the end of the connection: a frame whose header had come
        // is reported.
        if (frames.frame_started() && serving())
            report_incomplete();
        frames.reset();
        if (r.status == net::IoStatus::Closed)
            break;  // the device closed the connection: no error
        if (serving()) {
            const QString text = QStringLiteral("Receive error: ") + QString::fromStdString(r.error);
            post_for_connection(mine, [this, text] { emit error_occurred(text); });
        }
        break;
    }
    // This connection is over; the socket is closed by the next connect.
    if (connection_ == mine)
        is_running = false;
    post_for_connection(
        mine, [this] { emit disconnected(); }, 0, true);
}
