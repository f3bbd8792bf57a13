#pragma once
// Records the UDP scan stream as it arrives into a classic pcap file
// (Ethernet link type), so Wireshark and `tshark -r` open it as it is.
//
// Each datagram becomes one packet with synthesised Ethernet, IPv4 and UDP
// headers that carry the datagram's real source and destination addresses and
// ports, stamped with its arrival time (microseconds).
//
// Writing runs on a thread of its own. The caller hands datagrams over in
// batches (`add_batch`, one short lock per batch, never a wait on the disk);
// they queue up to a bound, and whatever does not fit is dropped and counted
// (`packets_dropped`, signal `datagrams_dropped`). Every batch written is
// flushed, so the file on disk always ends on a whole packet. A failed write
// (disk full, I/O error) ends the recording: the file is cut back to its last
// whole packet and `error_occurred` tells why.

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class PcapRecorder : public QObject {
    Q_OBJECT
public:
    // One received datagram as the receive loop has it: its bytes stay the
    // caller's, they are copied inside add_batch().
    struct Datagram {
        const char* data = nullptr;
        int size = 0;
        uint32_t src_ip = 0;  // IPv4 address, host byte order (127.0.0.1 is 0x7F000001)
        uint16_t src_port = 0;
        uint32_t dst_ip = 0;
        uint16_t dst_port = 0;
        int64_t arrival_ns = 0;  // since the epoch
    };

    // Queued bytes (payloads and their headers) beyond which datagrams are dropped.
    static constexpr int64_t DEFAULT_QUEUE_BYTES = 32 * 1024 * 1024;
    // Largest UDP payload an IPv4 packet can carry.
    static constexpr int MAX_PAYLOAD = 65507;
    // Ethernet (14) + IPv4 (20) + UDP (8).
    static constexpr int HEADERS_SIZE = 42;

    explicit PcapRecorder(QObject* parent = nullptr);
    ~PcapRecorder() override;

    // Creates (or replaces) `path`, writes the file header and starts the
    // writer. False with *error set when the file cannot be made.
    bool start(const QString& path, QString* error = nullptr);
    // Writes what is queued, closes the file and ends the writer; returns
    // when the file is complete (bounded by the queue's size).
    void stop();
    bool is_recording() const { return recording_.load(std::memory_order_acquire); }

    // Hands over the datagrams of one receive. Never blocks on the disk;
    // returns how many were queued (the rest were dropped and counted).
    // While not recording it takes nothing and counts nothing.
    int add_batch(const Datagram* datagrams, int count);
    int add(const Datagram& datagram) { return add_batch(&datagram, 1); }

    void set_queue_limit(int64_t bytes) { queue_limit_ = bytes; }

    // Counters of the current (or last) recording.
    uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }
    uint64_t packets_written() const { return packets_written_.load(std::memory_order_relaxed); }
    uint64_t packets_dropped() const { return packets_dropped_.load(std::memory_order_relaxed); }
    QString path() const { return path_; }
    // The text of the error that ended the last recording; empty if none did.
    QString error_text() const;

    // The 42 header bytes in front of a payload of `size` bytes (exposed for tests).
    static void build_headers(char* out, const Datagram& d, uint16_t ip_id);

signals:
    // The recording ended on a write error; the file holds every whole packet
    // written before it.
    void error_occurred(const QString& message);
    // More datagrams were dropped since the last report (`total` since start).
    // Sent from the writer at most once per batch written.
    void datagrams_dropped(quint64 total);

private:
    struct Batch {
        std::vector<char> bytes;  // payloads back to back
        struct Item {
            int64_t arrival_ns;
            uint32_t src_ip, dst_ip;
            uint16_t src_port, dst_port;
            int offset, size;
        };
        std::vector<Item> items;
    };
    void run();
    bool write_batch(const Batch& b);
    void fail(int err, const Batch& failed);

    QString path_;
    void* dumper_ = nullptr;  // pcap_dumper_t
    void* dead_ = nullptr;    // pcap_t
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Batch> queue_;
    int64_t queued_bytes_ = 0;
    bool stop_asked_ = false;
    std::atomic<bool> recording_{false};
    std::atomic<int64_t> queue_limit_{DEFAULT_QUEUE_BYTES};
    std::atomic<uint64_t> bytes_written_{0};
    std::atomic<uint64_t> packets_written_{0};
    std::atomic<uint64_t> packets_dropped_{0};
    uint64_t drops_reported_ = 0;
    // File offset just past the last packet known to be on disk whole.
    int64_t good_end_ = 0;
    uint16_t ip_id_ = 0;
    std::vector<int64_t> batch_ends_;
    std::vector<char> packet_;
    mutable std::mutex error_m_;
    QString error_;
};
