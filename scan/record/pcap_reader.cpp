#include "scan/record/pcap_reader.h"

#include <pcap/pcap.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint16_t be16(const unsigned char* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr size_t READ_BUFFER = size_t(1) << 20;
constexpr uint32_t BSD_AF_INET = 2;

bool supported_link(int dlt)
{
    switch (dlt) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
        return true;
    default:
        return false;
    }
}

}  // namespace

PcapReader::~PcapReader()
{
    close();
}

void PcapReader::close()
{
    if (pcap_)
        pcap_close(static_cast<pcap_t*>(pcap_));
    pcap_ = nullptr;
}

bool PcapReader::open(const QString& path, QString* error)
{
    close();
    name_ = QFileInfo(path).fileName();
    message_.clear();
    truncated_ = false;
    packets_ = datagrams_ = skipped_ = other_ports_ = 0;
    other_port_counts_.clear();
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // The stream is opened here so that it reads in large blocks: with the
    // C library's 4 KiB a long capture costs a system call every few packets.
    const QByteArray name = QFile::encodeName(path);
    pcap_t* p = nullptr;
    // Only a regular file is read: a FIFO, a terminal or a device would hold
    // the reading thread until something writes to it, perhaps for ever. It
    // is opened without waiting and checked before the first byte is read.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    FILE* f = nullptr;
    if (fd < 0) {
        std::snprintf(errbuf, sizeof errbuf, "%s: %s", name.constData(), std::strerror(errno));
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(errbuf, sizeof errbuf, "%s: %s", name.constData(),
                      S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
        ::close(fd);
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(f = ::fdopen(fd, "rb"))) {
        std::snprintf(errbuf, sizeof errbuf, "%s: %s", name.constData(), std::strerror(errno));
        ::close(fd);
    }
    if (f) {
        std::setvbuf(f, nullptr, _IOFBF, READ_BUFFER);
        p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf);
        if (!p)
            std::fclose(f);  // not taken over: still ours to close
    }
    if (!p) {
        if (error) {
            // libpcap's own text may name the file already.
            QString why = QString::fromLocal8Bit(errbuf);
            if (why.startsWith(path + QStringLiteral(": ")))
                why = why.mid(path.size() + 2);
            *error = QStringLiteral("Cannot open %1: %2").arg(path, why);
        }
        return false;
    }
    const int dlt = pcap_datalink(p);
    if (!supported_link(dlt)) {
        const char* link = pcap_datalink_val_to_name(dlt);
        if (error)
            *error = QStringLiteral("Cannot read %1: link type %2 carries no IPv4 this reader knows")
                         .arg(path, link ? QString::fromLatin1(link) : QString::number(dlt));
        pcap_close(p);
        return false;
    }
    pcap_ = p;
    dlt_ = dlt;
    return true;
}

bool PcapReader::parse_frame(int dlt, const unsigned char* f, uint32_t caplen, PcapDatagram& out)
{
    uint32_t off = 0;
    switch (dlt) {
    case DLT_EN10MB: {
        if (caplen < 14)
            return false;
        uint16_t type = be16(f + 12);
        off = 14;
        // 802.1Q / 802.1ad tags in front of the payload's type
        while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && off + 4 <= caplen) {
            type = be16(f + off + 2);
            off += 4;
        }
        if (type != ETHERTYPE_IPV4)
            return false;
        break;
    }
    case DLT_LINUX_SLL:
        if (caplen < 16 || be16(f + 14) != ETHERTYPE_IPV4)
            return false;
        off = 16;
        break;
    case DLT_LINUX_SLL2:
        if (caplen < 20 || be16(f) != ETHERTYPE_IPV4)
            return false;
        off = 20;
        break;
    case DLT_NULL: {
        // address family in the byte order of the capturing machine
        if (caplen < 4)
            return false;
        uint32_t af;
        std::memcpy(&af, f, 4);
        if (af != BSD_AF_INET && be32(f) != BSD_AF_INET && __builtin_bswap32(af) != BSD_AF_INET)
            return false;
        off = 4;
        break;
    }
    case DLT_LOOP:
        if (caplen < 4 || be32(f) != BSD_AF_INET)
            return false;
        off = 4;
        break;
    case DLT_RAW:
    case DLT_IPV4:
        off = 0;
        break;
    default:
        return false;
    }
    const unsigned char* ip = f + off;
    const uint32_t avail = caplen - off;
    if (avail < 20 || (ip[0] >> 4) != 4)
        return false;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    const uint32_t total = be16(ip + 2);
    if (ihl < 20 || total < ihl + 8)
        return false;
    const uint16_t frag = be16(ip + 6);
    if ((frag & 0x2000) || (frag & 0x1FFF))
        return false;  // a fragment: its datagram is not whole here
    if (ip[9] != 17)
        return false;
    if (avail < ihl + 8)
        return false;
    const unsigned char* udp = ip + ihl;
    const uint32_t udp_len = be16(udp + 4);
    if (udp_len < 8 || udp_len > total - ihl)
        return false;
    if (avail < ihl + udp_len)
        return false;  // cut by the capture's snapshot length
    out.src_ip = be32(ip + 12);
    out.dst_ip = be32(ip + 16);
    out.src_port = be16(udp);
    out.dst_port = be16(udp + 2);
    out.data = reinterpret_cast<const char*>(udp + 8);
    out.size = int(udp_len - 8);
    return true;
}

PcapReader::Status PcapReader::next(PcapDatagram& out)
{
    if (!pcap_)
        return message_.isEmpty() ? Status::End : Status::Error;
    auto* p = static_cast<pcap_t*>(pcap_);
    for (;;) {
        pcap_pkthdr* h = nullptr;
        const u_char* bytes = nullptr;
        const int rc = pcap_next_ex(p, &h, &bytes);
        if (rc == PCAP_ERROR_BREAK) {
            close();
            return Status::End;
        }
        if (rc != 1) {
            const QString why = QString::fromLocal8Bit(pcap_geterr(p));
            truncated_ = why.contains(QLatin1String("truncated"), Qt::CaseInsensitive);
            message_ = truncated_ ? QStringLiteral("%1: truncated after packet %2 (%3)").arg(name_).arg(packets_).arg(why)
                                  : QStringLiteral("%1: read error after packet %2 (%3)").arg(name_).arg(packets_).arg(why);
            close();
            return Status::Error;
        }
        ++packets_;
        const bool whole_udp = parse_frame(dlt_, bytes, h->caplen, out);
        if (!whole_udp || (port_ != 0 && out.dst_port != port_)) {
            ++skipped_;
            if (whole_udp) {
                ++other_ports_;
                if (other_port_counts_.empty())
                    other_port_counts_.assign(65536, 0);
                ++other_port_counts_[out.dst_port];
            }
            // Millions of other packets may come before the next datagram.
            if (stop_ && stop_->load(std::memory_order_relaxed))
                return Status::End;
            continue;
        }
        // With nanosecond precision asked for, tv_usec holds nanoseconds.
        out.time_ns = int64_t(h->ts.tv_sec) * 1000000000 + int64_t(h->ts.tv_usec);
        ++datagrams_;
        return Status::Datagram;
    }
}

void ScanRecording::prepare(const QString& path, int64_t max_bytes)
{
    name_ = QFileInfo(path).fileName();
    max_bytes_ = max_bytes;
    // Room for what the file can hold at most, reserved (not taken) up front:
    // every packet carries at least a 16-byte record header and 28 bytes of
    // IPv4 and UDP headers besides its payload.
    const int64_t file_size = std::max<int64_t>(0, QFileInfo(path).size());
    bytes_ = AppendBlock<char>(size_t(std::min(file_size, max_bytes)));
    entries_ = AppendBlock<Entry>(size_t(file_size / 44 + 1));
    bytes_at_ = bytes_.data();
    entries_at_ = entries_.data();
}

void ScanRecording::read(PcapReader& r)
{
    PcapDatagram d;
    int count = count_.load(std::memory_order_relaxed);
    for (;;) {
        if (cancel_.load(std::memory_order_relaxed))
            return;
        const PcapReader::Status s = r.next(d);
        if (s == PcapReader::Status::End)
            return;
        if (s == PcapReader::Status::Error) {
            message_ = r.message();
            return;
        }
        const int64_t offset = int64_t(bytes_.size());
        if (offset + d.size > max_bytes_) {
            message_ = QStringLiteral("%1: only the first %2 datagrams were loaded (more than %3 MiB of scan data)")
                           .arg(name_)
                           .arg(count)
                           .arg(max_bytes_ >> 20);
            return;
        }
        // A capture merged from several sources may step back in time; the
        // replay keeps the file's order and never waits for the past.
        const int64_t t = count == 0 ? d.time_ns : std::max(d.time_ns, entries_.back().time_ns);
        if (!bytes_.append(d.data, size_t(d.size)) || !entries_.push({t, offset, d.size})) {
            message_ = QStringLiteral("%1: only the first %2 datagrams were loaded (the file grew while it was read)")
                           .arg(name_)
                           .arg(count);
            return;
        }
        count_.store(++count, std::memory_order_release);
    }
}

void ScanRecording::finish(const PcapReader& r)
{
    skipped_ = r.packets_skipped();
    done_.store(true, std::memory_order_release);
}

std::shared_ptr<const ScanRecording> ScanRecording::load(const QString& path, int port, QString* error,
                                                         int64_t max_bytes)
{
    PcapReader r;
    r.set_port(port);
    if (!r.open(path, error))
        return nullptr;
    auto rec = std::make_shared<ScanRecording>();
    rec->prepare(path, max_bytes);
    rec->read(r);
    rec->finish(r);
    return rec;
}

std::shared_ptr<const ScanRecording> ScanRecording::open(const QString& path, int port, QString* error,
                                                         int64_t max_bytes)
{
    auto r = std::make_unique<PcapReader>();
    r->set_port(port);
    if (!r->open(path, error))
        return nullptr;
    auto rec = std::make_shared<ScanRecording>();
    rec->prepare(path, max_bytes);
    // Every packet is read on the loading thread, the first one too: a
    // capture may hold gigabytes of other traffic (or a sparse hole) before
    // its first datagram. The thread only ever touches the recording it
    // belongs to, which joins it before it goes.
    rec->done_.store(false, std::memory_order_release);
    ScanRecording* self = rec.get();
    r->set_stop(&rec->cancel_);
    rec->loader_ = std::thread([self, reader = std::move(r)] {
        self->read(*reader);
        self->finish(*reader);
    });
    return rec;
}

ScanRecording::~ScanRecording()
{
    cancel_.store(true, std::memory_order_relaxed);
    if (loader_.joinable())
        loader_.join();
}

void ScanRecording::wait() const
{
    while (loading())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double ScanRecording::duration_s() const
{
    const int n = size();
    return n == 0 ? 0.0 : offset_s(n - 1);
}

double ScanRecording::offset_s(int i) const
{
    return double(entries_at_[i].time_ns - entries_at_[0].time_ns) / 1e9;
}

int ScanRecording::index_at(double seconds) const
{
    const int n = size();
    if (n == 0 || !(seconds > 0))
        return 0;
    const int64_t t = entries_at_[0].time_ns + int64_t(std::llround(seconds * 1e9));
    const Entry* first = entries_at_;
    const Entry* it = std::lower_bound(first, first + n, t, [](const Entry& e, int64_t v) { return e.time_ns < v; });
    return int(it - first);
}

uint16_t PcapReader::busiest_other_port(uint64_t* count) const
{
    uint16_t best = 0;
    uint64_t most = 0;
    for (size_t port = 0; port < other_port_counts_.size(); ++port)
        if (other_port_counts_[port] > most) {
            most = other_port_counts_[port];
            best = uint16_t(port);
        }
    if (count)
        *count = most;
    return best;
}
