#include "scan/record/pcap_recorder.h"

#include "core/write_target.h"

#include <pcap/pcap.h>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// stdio buffer of the file: a batch of a few hundred datagrams goes to the
// kernel in one or two writes.
constexpr size_t FILE_BUFFER = 1 << 20;
constexpr int PCAP_FILE_HEADER = 24;
constexpr int PCAP_RECORD_HEADER = 16;
constexpr int SNAPLEN = 65535;

void put_be16(char* p, uint16_t v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

void put_be32(char* p, uint32_t v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

// A locally administered MAC address made from an IPv4 address, so that the
// two ends of the stream keep telling apart in a capture viewer.
void put_mac(char* p, uint32_t ip)
{
    p[0] = char(0x02);
    p[1] = 0;
    put_be32(p + 2, ip);
}

QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

PcapRecorder::PcapRecorder(QObject* parent) : QObject(parent)
{
}

PcapRecorder::~PcapRecorder()
{
    stop();
}

void PcapRecorder::build_headers(char* out, const Datagram& d, uint16_t ip_id)
{
    const int size = std::min(d.size, MAX_PAYLOAD);
    // Ethernet II
    put_mac(out, d.dst_ip);
    put_mac(out + 6, d.src_ip);
    put_be16(out + 12, 0x0800);
    // IPv4, no options, don't fragment, TTL 64, UDP
    char* ip = out + 14;
    ip[0] = char(0x45);
    ip[1] = 0;
    put_be16(ip + 2, uint16_t(20 + 8 + size));
    put_be16(ip + 4, ip_id);
    put_be16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 17;
    put_be16(ip + 10, 0);
    put_be32(ip + 12, d.src_ip);
    put_be32(ip + 16, d.dst_ip);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t(uint8_t(ip[i])) << 8) | uint8_t(ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put_be16(ip + 10, uint16_t(~sum));
    // UDP; checksum 0 means "not computed", which IPv4 allows
    char* udp = ip + 20;
    put_be16(udp, d.src_port);
    put_be16(udp + 2, d.dst_port);
    put_be16(udp + 4, uint16_t(8 + size));
    put_be16(udp + 6, 0);
}

bool PcapRecorder::start(const QString& path, QString* error)
{
    stop();
    auto failed = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("Cannot record to %1: %2").arg(path, why);
        return false;
    };
    QString refused;
    const int out_fd = open_write_target(path, &refused);
    if (out_fd < 0)
        return failed(refused);
    FILE* fp = ::fdopen(out_fd, "wb");
    if (!fp) {
        const int err = errno;
        ::close(out_fd);
        return failed(errno_text(err));
    }
    std::setvbuf(fp, nullptr, _IOFBF, FILE_BUFFER);
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, SNAPLEN, PCAP_TSTAMP_PRECISION_MICRO);
    if (!dead) {
        std::fclose(fp);
        return failed(QStringLiteral("libpcap could not be set up"));
    }
    const int fd = ::dup(fileno(fp));
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, fp);
    if (!dumper) {
        const QString why = QString::fromLocal8Bit(pcap_geterr(dead));
        std::fclose(fp);
        pcap_close(dead);
        if (fd >= 0)
            ::close(fd);
        return failed(why);
    }
    // The file header goes to disk now, so that a file that cannot be written
    // at all is refused here and not after the first batch.
    errno = 0;
    if (pcap_dump_flush(dumper) != 0 || std::ferror(fp)) {
        const int err = errno ? errno : EIO;
        pcap_dump_close(dumper);
        pcap_close(dead);
        if (fd >= 0)
            ::close(fd);
        return failed(errno_text(err));
    }

    path_ = path;
    dumper_ = dumper;
    dead_ = dead;
    fd_ = fd;
    good_end_ = PCAP_FILE_HEADER;
    ip_id_ = 0;
    drops_reported_ = 0;
    bytes_written_.store(PCAP_FILE_HEADER);
    packets_written_.store(0);
    packets_dropped_.store(0);
    {
        std::lock_guard<std::mutex> lk(error_m_);
        error_.clear();
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        queue_.clear();
        queued_bytes_ = 0;
        stop_asked_ = false;
    }
    recording_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    return true;
}

void PcapRecorder::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_asked_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (packets_dropped_.load() > drops_reported_) {
        drops_reported_ = packets_dropped_.load();
        emit datagrams_dropped(drops_reported_);
    }
}

QString PcapRecorder::error_text() const
{
    std::lock_guard<std::mutex> lk(error_m_);
    return error_;
}

int PcapRecorder::add_batch(const Datagram* datagrams, int count)
{
    if (count <= 0)
        return 0;
    if (!recording_.load(std::memory_order_acquire))
        return 0;  // nothing is being recorded (or the recording ended on an error)
    // The copy is made before the lock, so the writer is held up only for
    // the moment it takes to append the batch to the queue.
    Batch b;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += size_t(std::clamp(datagrams[i].size, 0, MAX_PAYLOAD));
    b.bytes.resize(total);
    b.items.reserve(size_t(count));
    int offset = 0;
    for (int i = 0; i < count; ++i) {
        const Datagram& d = datagrams[i];
        const int size = std::clamp(d.size, 0, MAX_PAYLOAD);
        if (size > 0)
            std::memcpy(b.bytes.data() + offset, d.data, size_t(size));
        b.items.push_back({d.arrival_ns, d.src_ip, d.dst_ip, d.src_port, d.dst_port, offset, size});
        offset += size;
    }
    const int64_t per_item = HEADERS_SIZE + PCAP_RECORD_HEADER;
    int taken = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        const int64_t room = queue_limit_.load(std::memory_order_relaxed) - queued_bytes_;
        int64_t need = 0;
        while (taken < count && need + per_item + b.items[size_t(taken)].size <= room) {
            need += per_item + b.items[size_t(taken)].size;
            ++taken;
        }
        if (taken > 0) {
            b.items.resize(size_t(taken));  // the dropped tail's bytes stay unused
            queued_bytes_ += need;
            queue_.push_back(std::move(b));
        }
    }
    if (taken < count)
        packets_dropped_.fetch_add(uint64_t(count - taken), std::memory_order_relaxed);
    if (taken > 0)
        cv_.notify_one();
    return taken;
}

void PcapRecorder::run()
{
    for (;;) {
        std::deque<Batch> work;
        bool last = false;
        {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [this] { return stop_asked_ || !queue_.empty(); });
            work.swap(queue_);
            queued_bytes_ = 0;
            last = stop_asked_;
        }
        bool ok = true;
        for (size_t i = 0; i < work.size(); ++i) {
            if (!write_batch(work[i])) {
                // The batches after the failed one are lost with the recording.
                uint64_t lost = 0;
                for (size_t j = i + 1; j < work.size(); ++j)
                    lost += work[j].items.size();
                packets_dropped_.fetch_add(lost, std::memory_order_relaxed);
                ok = false;
                break;
            }
        }
        if (ok && packets_dropped_.load() > drops_reported_) {
            drops_reported_ = packets_dropped_.load();
            emit datagrams_dropped(drops_reported_);
        }
        if (!ok)
            return;  // fail() closed the file and reported
        if (last)
            break;
    }
    recording_.store(false, std::memory_order_release);
    pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    pcap_close(static_cast<pcap_t*>(dead_));
    dumper_ = dead_ = nullptr;
    ::close(fd_);
    fd_ = -1;
}

bool PcapRecorder::write_batch(const Batch& b)
{
    auto* dumper = static_cast<pcap_dumper_t*>(dumper_);
    FILE* fp = pcap_dump_file(dumper);
    std::vector<char>& packet = packet_;
    packet.resize(size_t(HEADERS_SIZE + MAX_PAYLOAD));
    // Where each packet of this batch ends in the file, to cut back to a
    // whole packet should the batch not reach the disk entirely.
    std::vector<int64_t>& ends = batch_ends_;
    ends.clear();
    int64_t end = good_end_;
    errno = 0;
    for (const Batch::Item& it : b.items) {
        Datagram d;
        d.size = it.size;
        d.src_ip = it.src_ip;
        d.dst_ip = it.dst_ip;
        d.src_port = it.src_port;
        d.dst_port = it.dst_port;
        build_headers(packet.data(), d, ip_id_++);
        std::memcpy(packet.data() + HEADERS_SIZE, b.bytes.data() + it.offset, size_t(it.size));
        pcap_pkthdr h;
        const int64_t ns = std::max<int64_t>(it.arrival_ns, 0);
        h.ts.tv_sec = time_t(ns / 1000000000);
        h.ts.tv_usec = suseconds_t((ns % 1000000000) / 1000);
        h.caplen = h.len = bpf_u_int32(HEADERS_SIZE + it.size);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, reinterpret_cast<const u_char*>(packet.data()));
        if (std::ferror(fp)) {
            fail(errno ? errno : EIO, b);
            return false;
        }
        end += PCAP_RECORD_HEADER + HEADERS_SIZE + it.size;
        ends.push_back(end);
    }
    if (pcap_dump_flush(dumper) != 0 || std::ferror(fp)) {
        fail(errno ? errno : EIO, b);
        return false;
    }
    good_end_ = end;
    packets_written_.fetch_add(ends.size(), std::memory_order_relaxed);
    bytes_written_.store(uint64_t(end), std::memory_order_relaxed);
    return true;
}

void PcapRecorder::fail(int err, const Batch& b)
{
    // Closing may still push part of the buffer out; what reached the disk is
    // then cut back to the last packet that lies there whole.
    recording_.store(false, std::memory_order_release);
    pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    pcap_close(static_cast<pcap_t*>(dead_));
    dumper_ = dead_ = nullptr;
    int64_t keep = good_end_;
    uint64_t whole = 0;
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        for (int64_t e : batch_ends_) {
            if (e > int64_t(st.st_size))
                break;
            keep = e;
            ++whole;
        }
        if (int64_t(st.st_size) > keep && ::ftruncate(fd_, off_t(keep)) != 0)
            keep = int64_t(st.st_size);  // could not cut: reported size stays the real one
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    good_end_ = keep;
    packets_written_.fetch_add(whole, std::memory_order_relaxed);
    // What this batch did not get onto the disk whole is lost too.
    packets_dropped_.fetch_add(b.items.size() - whole, std::memory_order_relaxed);
    bytes_written_.store(uint64_t(keep), std::memory_order_relaxed);
    const QString text = QStringLiteral("Recording stopped: writing %1 failed: %2 (%3 packets kept)")
                             .arg(path_, errno_text(err))
                             .arg(packets_written_.load());
    {
        std::lock_guard<std::mutex> lk(error_m_);
        error_ = text;
    }
    {
        // Datagrams still queued are lost with the recording.
        std::lock_guard<std::mutex> lk(m_);
        uint64_t lost = 0;
        for (const Batch& b : queue_)
            lost += b.items.size();
        queue_.clear();
        queued_bytes_ = 0;
        packets_dropped_.fetch_add(lost, std::memory_order_relaxed);
    }
    emit error_occurred(text);
}
