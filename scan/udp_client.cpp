#include "scan/udp_client.h"

#include "core/clock.h"
#include "core/timings.h"
#include "scan/record/pcap_recorder.h"

#include <QMetaMethod>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {
// A deep receive queue rides out the UI thread being busy for a moment (a
// paint, a dialog) at high frame rates instead of dropping datagrams.
constexpr int RECV_QUEUE_BYTES = 4 * 1024 * 1024;
// Most datagrams taken by one receive call (one wake of the loop).
constexpr int RECV_BATCH = 64;
// Room for the control messages of one datagram: the SO_RXQ_OVFL drop
// counter, and while recording its arrival time and destination address.
constexpr size_t CONTROL_BYTES =
    CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));
// Reports of one text passed on as they are per interval before they are
// summed up.
constexpr int REPORT_FIRST_LINES = 5;

// The socket's drop counter carried by a received datagram, if it has one
// (the kernel adds it once the socket has dropped anything).
bool dropped_count(const msghdr& h, uint32_t* count)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(count, CMSG_DATA(c), sizeof(uint32_t));
            return true;
        }
    }
    return false;
}

// What a recording keeps of a received datagram besides its bytes: when it
// arrived (the kernel's stamp, else `fallback_ns`) and the address it was
// sent to (else 0.0.0.0).
void arrival_details(const msghdr& h, int64_t fallback_ns, int64_t* arrival_ns, uint32_t* dst_ip)
{
    *arrival_ns = fallback_ns;
    *dst_ip = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrival_ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *dst_ip = ntohl(info.ipi_addr.s_addr);
        }
    }
}

int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

UdpClient::UdpClient(QObject* parent) : QThread(parent)
{
    qRegisterMetaType<ScanPoint>("ScanPoint");
    qRegisterMetaType<ScanFrame>("ScanFrame");
    qRegisterMetaType<StatusReport>("StatusReport");
    qRegisterMetaType<ScanBatch>("ScanBatch");
}

UdpClient::~UdpClient()
{
    stop_listening();
    wait();
}

int UdpClient::bound_port() const
{
    return socket.valid() ? socket.local_port() : 0;
}

void UdpClient::set_recorder(std::shared_ptr<PcapRecorder> recorder)
{
    const bool on = recorder != nullptr;
    std::atomic_store(&recorder_, std::move(recorder));
    if (socket.valid())
        set_arrival_details(on);
}

void UdpClient::set_arrival_details(bool on)
{
    const int value = on ? 1 : 0;
    // Best effort: without them a datagram is stamped when the loop takes it
    // and recorded as sent to 0.0.0.0.
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &value, sizeof value);
    ::setsockopt(socket.fd(), IPPROTO_IP, IP_PKTINFO, &value, sizeof value);
}

bool UdpClient::finish_loop()
{
    if (isRunning()) {
        // The loop notices the stop when its receive returns: at once after
        // shutdown(), at the latest when the receive time limit expires.
        const unsigned long limit_ms = (unsigned long)(timings().udp_recv_timeout_s * 1000.0) + 1000;
        if (!wait(limit_ms))
            return false;
    }
    socket.close();
    return true;
}

void UdpClient::stop_listening()
{
    is_running = false;
    socket.shutdown();
    finish_loop();
}

bool UdpClient::start_listening(int new_port)
{
    port = new_port;
    is_running = false;
    socket.shutdown();
    if (!finish_loop()) {
        emit error_occurred(QStringLiteral("UDP listen failed: the previous receive loop did not end"));
        return false;
    }

    auto fail = [this](const std::string& error) {
        socket.close();
        emit error_occurred(QStringLiteral("UDP listen failed: ") + QString::fromStdString(error));
        return false;
    };
    if (new_port < 0 || new_port > 65535)
        return fail("port " + std::to_string(new_port) + " is out of range");
    std::string error;
    socket = net::Socket::udp(&error);
    if (!socket.valid())
        return fail(error);
    if (!socket.set_reuse_addr(&error))
        return fail(error);
    socket.set_recv_buffer(RECV_QUEUE_BYTES);  // best effort
    const int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);  // best effort: drops then stay unknown
    if (!socket.bind(std::string(), uint16_t(new_port), &error))
        return fail(error);
    if (!socket.set_recv_timeout(timings().udp_recv_timeout_s, &error))
        return fail(error);
    if (std::atomic_load(&recorder_))
        set_arrival_details(true);

    is_running = true;
    frame_count.store(0, std::memory_order_relaxed);
    datagrams_dropped.store(0, std::memory_order_relaxed);
    records_dropped_busy.store(0, std::memory_order_relaxed);
    start();
    return true;
}

void UdpClient::run()
{
    // Datagrams are taken in batches: one system call returns every datagram
    // already queued (up to RECV_BATCH), which keeps the receiver ahead of a
    // plain one-recv()-per-datagram loop despite the decoding. Each datagram
    // still has a buffer of its own of UDP_RECV_BUFFER_SIZE bytes; longer
    // ones are cut to it. What one call took goes to the UI thread as one
    // batch: a queued call costs microseconds whether it carries one record
    // or sixty-four.
    std::vector<char> buffers(size_t(RECV_BATCH) * UDP_RECV_BUFFER_SIZE);
    std::vector<char> control(size_t(RECV_BATCH) * CONTROL_BYTES);
    mmsghdr msgs[RECV_BATCH];
    iovec iov[RECV_BATCH];
    sockaddr_in sources[RECV_BATCH];
    PcapRecorder::Datagram recorded[RECV_BATCH];
    DecodedDatagram out;
    const QMetaMethod batch_signal = QMetaMethod::fromSignal(&UdpClient::batch_received);
    const QMetaMethod scan_signal = QMetaMethod::fromSignal(&UdpClient::lidar_data_received);
    const QMetaMethod status_signal = QMetaMethod::fromSignal(&UdpClient::status_data_received);
    const int fd = socket.fd();  // the socket outlives this loop: it is closed only after it ends
    // A flood of bad datagrams would otherwise put one line a datagram into
    // the log: repeats of a report are summed up.
    ReportLimiter reports(REPORT_FIRST_LINES, timings().udp_error_summary_ms);
    while (is_running.load(std::memory_order_acquire)) {
        for (int i = 0; i < RECV_BATCH; ++i) {
            iov[i].iov_base = buffers.data() + size_t(i) * UDP_RECV_BUFFER_SIZE;
            iov[i].iov_len = UDP_RECV_BUFFER_SIZE;
            std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control.data() + size_t(i) * CONTROL_BYTES;
            msgs[i].msg_hdr.msg_controllen = CONTROL_BYTES;
            // The source is always asked for: a recording may start while
            // the receive below waits.
            msgs[i].msg_hdr.msg_name = &sources[i];
            msgs[i].msg_hdr.msg_namelen = sizeof sources[i];
            msgs[i].msg_len = 0;
        }
        // Blocks for the first datagram (up to the receive time limit), then
        // takes what is queued without waiting.
        const int n = ::recvmmsg(fd, msgs, RECV_BATCH, MSG_WAITFORONE, nullptr);
        const int err = errno;
        // Reports held back in an interval that is over are summed up now
        // (the loop wakes at least once per receive time limit).
        const int64_t now = monotonic_ms();
        for (const QString& line : reports.due(now))
            emit error_occurred(line);
        if (n < 0) {
            if (!is_running.load(std::memory_order_acquire))
                break;  // woken by a stop: nothing to report
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                continue;  // receive time limit: not an error
            const QString text = QStringLiteral("UDP receive error: ") + QString::fromStdString(net::errno_text(err));
            if (reports.admit(text, now))
                emit error_occurred(text);
            continue;
        }
        // The recording takes every datagram as it came, before decoding and
        // whatever the UI thread's backlog: it has its own bound and counts.
        // Looked up after the wake, so that what arrives once the recording
        // has started is in it, also when the receive began before.
        const std::shared_ptr<PcapRecorder> recorder = std::atomic_load(&recorder_);
        if (recorder && recorder->is_recording()) {
            const int64_t taken_ns = realtime_ns();
            const uint16_t local_port = socket.local_port();
            for (int i = 0; i < n; ++i) {
                PcapRecorder::Datagram& d = recorded[i];
                d.data = static_cast<const char*>(iov[i].iov_base);
                d.size = int(msgs[i].msg_len);
                const bool has_source =
                    msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && sources[i].sin_family == AF_INET;
                d.src_ip = has_source ? ntohl(sources[i].sin_addr.s_addr) : 0;
                d.src_port = has_source ? ntohs(sources[i].sin_port) : 0;
                d.dst_port = local_port;
                arrival_details(msgs[i].msg_hdr, taken_ns, &d.arrival_ns, &d.dst_ip);
            }
            recorder->add_batch(recorded, n);
        }
        // Who listens is looked up once per wake, not once per datagram.
        const bool batching = isSignalConnected(batch_signal);
        const bool single_scans = isSignalConnected(scan_signal);
        const bool single_statuses = isSignalConnected(status_signal);
        ScanBatch batch;
        int remaining = n;  // datagrams of this wake not yet decoded
        auto reserve = [&] {
            batch.order.reserve(remaining);
            batch.frames.reserve(remaining);
            batch.first_point.reserve(remaining);
            batch.points.reserve(remaining * UNIFIED_MAX_POINTS_PER_FRAME);
            batch.statuses.reserve(remaining);
        };
        if (batching)
            reserve();
        // The points go straight into the batch's block, unless single scans
        // are emitted too (those carry their own).
        out.shared_points = batching && !single_scans ? &batch.points : nullptr;
        // Batches go to the UI thread only while those in flight stay under
        // the bound; past it new records are dropped and counted. A flood then
        // costs the UI thread no more than it can take, and memory stays flat.
        const int64_t backlog_bound = timings().scan_ui_backlog_bytes;
        auto admit = [&](int64_t record_bytes) {
            if (!batching)
                return true;  // nobody takes batches: nothing piles up here
            if (backlog_->load(std::memory_order_acquire) + batch.heap_bytes() + record_bytes > backlog_bound) {
                records_dropped_busy.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            return true;
        };
        auto hand_over = [&] {
            if (!batch.empty()) {
                const int64_t bytes = batch.heap_bytes();
                backlog_->fetch_add(bytes, std::memory_order_acq_rel);
                batch.share = std::make_shared<const ScanBacklogShare>(backlog_, bytes);
                emit batch_received(batch);
                batch = ScanBatch();
                if (remaining > 0)
                    reserve();
            }
        };
        for (int i = 0; i < n; ++i) {
            --remaining;
            if (!is_running.load(std::memory_order_acquire))
                break;  // stopped (a shutdown also ends the batch with empty reads)
            uint32_t dropped = 0;
            if (dropped_count(msgs[i].msg_hdr, &dropped) && dropped > datagrams_dropped.load(std::memory_order_relaxed))
                datagrams_dropped.store(dropped, std::memory_order_relaxed);
            uint32_t count = frame_count.load(std::memory_order_relaxed);
            const char* data = static_cast<const char*>(iov[i].iov_base);
            const int first_point = batch.points.size();
            // Several boards may stream to one port: each record says whose it is.
            const uint32_t source_ip =
                msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && sources[i].sin_family == AF_INET
                    ? ntohl(sources[i].sin_addr.s_addr)
                    : 0;
            switch (decode_datagram(data, int(msgs[i].msg_len), count, out)) {
            case DatagramKind::Scan:
                if (!admit(ScanBatch::scan_bytes(out.shared_points ? batch.points.size() - first_point
                                                                   : out.frame.points.size()))) {
                    batch.points.resize(first_point);  // its points were decoded into the block
                    break;                             // not handed over: it takes no number
                }
                frame_count.store(count, std::memory_order_relaxed);
                out.frame.source_ip = source_ip;
                if (single_scans)
                    emit lidar_data_received(out.frame);
                if (out.shared_points)
                    batch.add_decoded(std::move(out.frame), first_point);
                else if (batching)
                    batch.add(std::move(out.frame));
                break;
            case DatagramKind::Status:
                if (!admit(ScanBatch::status_bytes(out.status)))
                    break;
                out.status.source_ip = source_ip;
                if (single_statuses)
                    emit status_data_received(out.status);
                if (batching)
                    batch.add(std::move(out.status));
                break;
            case DatagramKind::Error:
                if (reports.admit(out.error, now)) {
                    hand_over();  // what came before the report is handled before it
                    emit error_occurred(out.error);
                }
                break;
            case DatagramKind::Ignored: break;
            }
        }
        hand_over();
    }
    // What was held back is still told, also after a stop: the datagrams came
    // while listening.
    for (const QString& line : reports.flush())
        emit error_occurred(line);
}
