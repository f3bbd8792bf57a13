#pragma once
// A recording of the scan stream in memory: the datagrams a capture file
// holds to one port, read by PcapReader.

#include "core/append_block.h"
#include "scan/record/pcap_reader.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

// A recording's datagrams in memory, shared by the player, its batches and
// the exporter. What it holds never changes or moves once it is there; a
// recording opened with open() goes on filling on a thread of its own while
// it is played, and size() grows as it does.
class ScanRecording {
public:
    // Most payload bytes one recording keeps in memory.
    static constexpr int64_t DEFAULT_MAX_BYTES = int64_t(1) << 30;

    // Loads every matching datagram before it returns. Returns null with
    // *error set when the file cannot be opened. A read that stops early
    // (truncated file, read error, size limit) still returns what came before
    // it, and says why in message().
    static std::shared_ptr<const ScanRecording> load(const QString& path, int port = PcapReader::DEFAULT_PORT,
                                                     QString* error = nullptr, int64_t max_bytes = DEFAULT_MAX_BYTES);
    // Opens the file (reading its header only) and reads every packet on a
    // thread of its own: loading() until it is done, and empty() until the
    // first matching datagram is read. Null with *error set when the file
    // cannot be opened or is not a regular file.
    static std::shared_ptr<const ScanRecording> open(const QString& path, int port = PcapReader::DEFAULT_PORT,
                                                     QString* error = nullptr, int64_t max_bytes = DEFAULT_MAX_BYTES);
    ScanRecording() = default;
    ~ScanRecording();
    ScanRecording(const ScanRecording&) = delete;
    ScanRecording& operator=(const ScanRecording&) = delete;

    // Datagrams held so far.
    int size() const { return count_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    const char* data(int i) const { return bytes_at_ + entries_at_[i].offset; }
    int size_of(int i) const { return entries_at_[i].size; }
    int64_t time_ns(int i) const { return entries_at_[i].time_ns; }
    // Seconds from the first datagram to datagram i.
    double offset_s(int i) const;
    // Of what is held so far.
    double duration_s() const;
    // The first datagram at or after `seconds` from the first one (size() if none).
    int index_at(double seconds) const;

    // True while the rest of the file is still being read.
    bool loading() const { return !done_.load(std::memory_order_acquire); }
    // Waits until the whole file is read.
    void wait() const;
    // Empty when the whole file was read (or while it still is); else why
    // the read stopped early.
    QString message() const { return loading() ? QString() : message_; }
    bool complete() const { return !loading() && message_.isEmpty(); }
    uint64_t packets_skipped() const { return loading() ? 0 : skipped_; }

private:
    struct Entry {
        int64_t time_ns;
        int64_t offset;
        int size;
    };
    void prepare(const QString& path, int64_t max_bytes);
    // Reads on from where `reader` stands to the end, or to what stops it.
    void read(PcapReader& reader);
    void finish(const PcapReader& reader);

    // Where the blocks start, for the readers: set before the loading thread
    // starts and never changed, and kept off the cache lines that thread
    // writes for every datagram (the blocks' fill levels, the count), which
    // would otherwise bounce between the two cores at each access.
    const char* bytes_at_ = nullptr;
    const Entry* entries_at_ = nullptr;
    alignas(64) AppendBlock<char> bytes_;
    AppendBlock<Entry> entries_;
    alignas(64) std::atomic<int> count_{0};
    std::atomic<bool> done_{true};
    std::atomic<bool> cancel_{false};
    QString name_;
    int64_t max_bytes_ = DEFAULT_MAX_BYTES;
    QString message_;
    uint64_t skipped_ = 0;
    std::thread loader_;
};
