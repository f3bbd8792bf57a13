#include "scan/record/scan_recording.h"

#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cmath>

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
