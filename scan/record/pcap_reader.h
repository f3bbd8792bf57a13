#pragma once
// Reads the scan stream's UDP datagrams back out of a capture file: one made
// by PcapRecorder, or any pcap / pcapng capture with Ethernet, Linux cooked
// (SLL, SLL2), raw IPv4 or BSD loopback framing. Only IPv4 UDP datagrams to
// the chosen destination port are given (the factory scan port unless set; 0 takes every
// port); other packets, fragments and datagrams the capture cut short are
// skipped and counted.
//
// A file that ends in the middle of a packet yields every whole packet and
// then reports "{file}: truncated after packet {N} (...)".

#include "core/factory_defaults.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// One datagram read from a capture. `data` stays valid until the next read.
struct PcapDatagram {
    int64_t time_ns = 0;  // capture time since the epoch
    const char* data = nullptr;
    int size = 0;
    uint32_t src_ip = 0;  // host byte order
    uint32_t dst_ip = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
};

class PcapReader {
public:
    static constexpr int DEFAULT_PORT = FACTORY_SCAN_PORT;

    PcapReader() = default;
    ~PcapReader();
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    // False with *error set when the file cannot be opened, is not a regular
    // file (a FIFO or a device would never end), is no capture, or has a
    // link type without IPv4 in it.
    bool open(const QString& path, QString* error = nullptr);
    void close();
    // Destination port whose datagrams are given; 0 for every port.
    void set_port(int port) { port_ = port; }
    // A flag another thread may set to end a next() that is skipping
    // packets: it then gives End.
    void set_stop(const std::atomic<bool>* stop) { stop_ = stop; }

    enum class Status {
        Datagram,
        End,
        Error
    };
    // The next matching datagram, the end of the file, or a read error (a
    // truncated file among them; see message()).
    Status next(PcapDatagram& out);

    // Whole packets read so far, datagrams given, packets skipped.
    uint64_t packets_read() const { return packets_; }
    uint64_t datagrams_read() const { return datagrams_; }
    uint64_t packets_skipped() const { return skipped_; }
    // Of those skipped: whole IPv4 UDP datagrams to another port (the rest
    // are other protocols, IPv6, fragments or cut short by the capture).
    uint64_t packets_to_other_ports() const { return other_ports_; }
    // Of those: the port that most went to (0 when none did), and how many.
    uint16_t busiest_other_port(uint64_t* count = nullptr) const;
    // Set after Status::Error: what went wrong and after which packet.
    QString message() const { return message_; }
    bool truncated() const { return truncated_; }

    // Parses one captured frame of link type `dlt`; false when it is not an
    // IPv4 UDP datagram carried whole (exposed for tests).
    static bool parse_frame(int dlt, const unsigned char* frame, uint32_t caplen, PcapDatagram& out);

private:
    void* pcap_ = nullptr;  // pcap_t
    const std::atomic<bool>* stop_ = nullptr;
    int dlt_ = 0;
    int port_ = DEFAULT_PORT;
    QString name_;
    QString message_;
    bool truncated_ = false;
    uint64_t packets_ = 0;
    uint64_t datagrams_ = 0;
    uint64_t skipped_ = 0;
    uint64_t other_ports_ = 0;
    std::vector<uint64_t> other_port_counts_;  // by destination port, once one was skipped
};
