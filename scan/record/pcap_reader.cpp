/*
 * Reads a capture file through libpcap and hands out its whole IPv4 UDP datagrams one at a time.
 * open() resets the counters, vets the file and its link type, and keeps the handle; next() then
 * pulls packets until parse_frame() accepts one whose destination port matches, counting those it
 * passes over. A datagram's data points into libpcap's packet buffer, so it must be used or copied
 * before the following next(), close() or open(). The counters and the error message outlive the
 * handle, until the next open().
 */
#include "scan/record/pcap_reader.h"

#include <pcap/pcap.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Each link type accepted here needs its own case in parse_frame(), which otherwise rejects every
// packet of such a capture.
bool supported_link(int dlt)
{
    switch (dlt) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP: return true;
    default: return false;
    }
}

}  // namespace

PcapReader::~PcapReader()
{
    close();
}

void PcapReader::close()
{
    // pcap_close() also closes the stream that open() handed over. Clearing the pointer afterwards
    // lets the destructor, next() and open() call this in any order.
    if (pcap_)
        pcap_close(static_cast<pcap_t*>(pcap_));
    pcap_ = nullptr;
}

bool PcapReader::open(const QString& path, QString* error)
{
    close();
    name_ = QFileInfo(path).fileName();
    // next() tells a plain end from a failure by this text once the handle is gone, so an old
    // message must not survive into a new capture.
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
        // The buffer has to be set before the first read from the stream, and the pcap call below
        // already reads the file header.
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
        // pcap_ is not set yet, so close() would not release this handle; it also owns f by now.
        pcap_close(p);
        return false;
    }
    pcap_ = p;
    dlt_ = dlt;
    return true;
}

// Fills `out` and returns true only for a complete, unfragmented UDP datagram. caplen is the
// number of bytes captured, which may be fewer than were sent, so each header is checked against
// it before it is read.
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
            // A tag is 4 bytes, the last two being the next type: with one tag the type is read at
            // offset 16 and the payload starts at 18. If the capture ends inside a tag, the tag's
            // type remains and the check below rejects the frame.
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
        // Both byte orders are accepted: 02 00 00 00 and 00 00 00 02 each mean IPv4.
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
    case DLT_IPV4: off = 0; break;
    default: return false;
    }
    const unsigned char* ip = f + off;
    // This cannot wrap below zero, as every case above has made sure that caplen covers off.
    const uint32_t avail = caplen - off;
    if (avail < 20 || (ip[0] >> 4) != 4)
        return false;
    // The header length is counted in 32-bit words: 5 means 20 bytes, and 15, the largest, means
    // 60.
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    const uint32_t total = be16(ip + 2);
    if (ihl < 20 || total < ihl + 8)
        return false;
    // Both parts are needed: 0x2000 says more fragments follow, while the last fragment has that
    // bit clear but a non-zero offset in 0x1FFF.
    const uint16_t frag = be16(ip + 6);
    if ((frag & 0x2000) || (frag & 0x1FFF))
        return false;  // a fragment: its datagram is not whole here
    if (ip[9] != 17)
        return false;
    if (avail < ihl + 8)
        return false;
    const unsigned char* udp = ip + ihl;
    const uint32_t udp_len = be16(udp + 4);
    // The UDP length includes its own 8-byte header, so 8 is an empty datagram. It is held against
    // the IP total rather than the captured bytes, because short Ethernet frames may carry padding
    // after the packet.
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
    // A stop request is looked at only after a skipped packet. The End it gives leaves the handle
    // open, so a later call carries on with the following packet.
    for (;;) {
        pcap_pkthdr* h = nullptr;
        const u_char* bytes = nullptr;
        const int rc = pcap_next_ex(p, &h, &bytes);
        if (rc == PCAP_ERROR_BREAK) {
            close();
            return Status::End;
        }
        if (rc != 1) {
            // The text belongs to the handle, so it is copied before close() frees it.
            const QString why = QString::fromLocal8Bit(pcap_geterr(p));
            truncated_ = why.contains(QLatin1String("truncated"), Qt::CaseInsensitive);
            message_ = truncated_
                           ? QStringLiteral("%1: truncated after packet %2 (%3)").arg(name_).arg(packets_).arg(why)
                           : QStringLiteral("%1: read error after packet %2 (%3)").arg(name_).arg(packets_).arg(why);
            close();
            return Status::Error;
        }
        ++packets_;
        const bool whole_udp = parse_frame(dlt_, bytes, h->caplen, out);
        // A port_ of 0 takes every port. The order matters: out.dst_port is meaningful only when
        // parse_frame() succeeded.
        if (!whole_udp || (port_ != 0 && out.dst_port != port_)) {
            ++skipped_;
            if (whole_udp) {
                ++other_ports_;
                // One counter per possible port, allocated only once a datagram for another port
                // turns up.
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
