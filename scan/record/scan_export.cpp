#include "scan/record/scan_export.h"

#include "core/write_target.h"
#include "scan/record/export_formats.h"
#include "scan/record/export_output_file.h"
#include "scan/scan_codec.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Points are formatted and written in batches of about this many.
constexpr size_t BATCH_POINTS = 16384;
// A batch of datagrams is handed over once it holds this many bytes (about
// 18 000 points of legacy scans).
constexpr size_t BATCH_DATAGRAM_BYTES = 96 * 1024;
// Batches in flight when a second thread writes: the one being filled, one
// being written and two waiting. Memory stays flat whatever the file's size.
constexpr int MAX_BATCHES = 4;

// Datagrams as read, each its size (4 bytes) and its bytes, then once
// formatted the rows of their scans' points.
struct Batch {
    ExportBuffer datagrams;
    ExportBuffer bytes;
    bool formatted = false;
    uint64_t frames = 0;  // scans and points found in it, once formatted
    uint64_t points = 0;
};

// What a thread decodes with: its datagram decoder's state and the points
// of a batch as the row writers take them.
struct Decoder {
    DecodedDatagram out;
    QVector<ScanPoint> scan;
    uint32_t counter = 0;
    std::vector<ExportPoint> points;
    size_t count = 0;

    Decoder() { out.shared_points = &scan; }

    void add(const ScanFrame& f, const ScanPoint* from, int n)
    {
        if (points.size() < count + size_t(n))
            points.resize(std::max(points.size() * 2, std::max(BATCH_POINTS, count + size_t(n))));
        // Field by field: a point built whole and copied in stalls on
        // reading back its parts.
        ExportPoint* to = points.data() + count;
        for (const ScanPoint* p = from; p != from + n; ++p, ++to) {
            to->angle = p->angle;
            to->frame_timestamp = f.frame_timestamp;
            to->distance = p->distance;
            to->sequence = f.sequence;
            to->intensity = p->intensity;
        }
        count += size_t(n);
    }
};

// Formats points and writes them, in one of two ways. add() takes the
// points of decoded scans and formats and writes them in batches on the
// caller's thread. add_datagram() takes datagrams as read from a capture and
// hands them over in batches to a second thread that decodes, formats and
// writes them in order, while the caller reads on; a batch the writer is
// behind on is decoded and formatted by the caller before it is handed over,
// so that work is shared between both as the load falls. The bytes are the
// same either way.
class PointWriter {
public:
    PointWriter(const QString& path, ExportFormat format, bool binary)
        : file_(path),
          spec_(export_format_spec(format)),
          rows_(binary && spec_.binary_rows ? spec_.binary_rows : spec_.text_rows),
          binary_(binary && spec_.binary_rows)
    {
    }
    ~PointWriter() { stop(); }

    // Writes the header naming `points`. A point-cloud header that must name
    // the count before it is known (`points` null) is written by finish():
    // the rows start where a header naming `estimate` would end, and are
    // moved when the count turns out to have another number of digits.
    bool open(const uint64_t* points, uint64_t estimate, QString* error)
    {
        // A rename would replace a link, a device node or a FIFO by a file
        // of its own.
        if (!check_write_target(file_.path(), error) || !file_.open(error))
            return false;
        std::string h;
        if (points || !spec_.header_counts) {
            spec_.header(h, std::to_string(points ? *points : 0), binary_);
            write(h.data(), h.size());
        } else {
            spec_.header(h, std::string(std::to_string(estimate).size(), '0'), binary_);
            header_later_ = true;
            body_at_ = h.size();
            if (::lseek(file_.fd(), off_t(body_at_), SEEK_SET) < 0) {
                *error = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
        }
        body_bytes_ = 0;
        return true;
    }

    // The points of one scan.
    void add(const ScanFrame& f, const ScanPoint* points, int n)
    {
        direct_.add(f, points, n);
        if (direct_.count >= BATCH_POINTS)
            flush_direct();
    }

    // One datagram read from a capture, decoded later.
    void add_datagram(const char* data, int size)
    {
        if (!filling_) {
            filling_ = std::make_unique<Batch>();
            ++batches_;
            worker_ = std::thread([this] { write_batches(); });
        }
        ExportBuffer& to = filling_->datagrams;
        const uint32_t n = uint32_t(size);
        char* at = to.reserve(sizeof n + n);
        std::memcpy(at, &n, sizeof n);
        std::memcpy(at + sizeof n, data, n);
        to.advance(at + sizeof n + n);
        if (to.size() >= BATCH_DATAGRAM_BYTES)
            hand_over();
    }
    // Every datagram handed over written: then frames() and points() are
    // what they held.
    void drain()
    {
        if (filling_ && filling_->datagrams.size() > 0)
            hand_over();
        stop();
    }
    uint64_t frames() const { return frames_; }
    uint64_t points() const { return points_; }

    // `points`: the number written, for a header written last.
    bool finish(uint64_t points, QString* error)
    {
        flush_direct();
        drain();
        if (header_later_ && !failed_)
            write_header_first(points);
        if (failed_) {
            *error = write_error_;
            return false;  // the file is dropped with this writer
        }
        return file_.commit(error);
    }

private:
    void flush_direct()
    {
        if (direct_.count == 0)
            return;
        direct_bytes_.clear();
        rows_(direct_.points.data(), direct_.count, direct_bytes_);
        direct_.count = 0;
        write(direct_bytes_.data(), direct_bytes_.size());
    }

    // Decodes the batch's datagrams and formats their scans' points.
    void format(Batch& b, Decoder& d)
    {
        d.count = 0;
        const char* p = b.datagrams.data();
        const char* const end = p + b.datagrams.size();
        while (p < end) {
            uint32_t n;
            std::memcpy(&n, p, sizeof n);
            p += sizeof n;
            d.scan.resize(0);
            if (decode_datagram(p, int(n), d.counter, d.out) == DatagramKind::Scan) {
                d.add(d.out.frame, d.scan.constData(), d.scan.size());
                ++b.frames;
            }
            p += n;
        }
        b.points = d.count;
        rows_(d.points.data(), d.count, b.bytes);
        b.formatted = true;
    }

    void hand_over()
    {
        bool behind;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            behind = !queue_.empty();
        }
        if (behind)
            format(*filling_, caller_);
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(filling_));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !free_.empty() || batches_ < MAX_BATCHES; });
        if (free_.empty()) {
            filling_ = std::make_unique<Batch>();
            ++batches_;
        } else {
            filling_ = std::move(free_.back());
            free_.pop_back();
        }
    }

    // The writing thread: batches in the order they were handed over.
    void write_batches()
    {
        for (;;) {
            std::unique_ptr<Batch> b;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
                if (queue_.empty())
                    return;
                b = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!b->formatted)
                format(*b, writer_);
            write(b->bytes.data(), b->bytes.size());
            frames_ += b->frames;
            points_ += b->points;
            b->datagrams.clear();
            b->bytes.clear();
            b->formatted = false;
            b->frames = b->points = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(b));
            changed_.notify_all();
        }
    }

    // Ends the writing thread once it has written every batch handed over.
    void stop()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        worker_.join();
    }

    void write(const char* data, size_t n)
    {
        if (failed_)
            return;
        // Written straight from the batch: a failed write reports the
        // system's own reason ("No space left on device").
        if (pwrite_all(file_.fd(), data, n, -1))
            body_bytes_ += n;
    }

    void fail_with_errno()
    {
        failed_ = true;
        write_error_ = QString::fromLocal8Bit(std::strerror(errno ? errno : EIO));
    }
    bool pread_all(int fd, char* to, size_t n, off_t at)
    {
        while (n > 0) {
            const ssize_t got = ::pread(fd, to, n, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got == 0)
                    errno = EIO;
                fail_with_errno();
                return false;
            }
            to += got, at += got, n -= size_t(got);
        }
        return true;
    }
    // At `at`, or where the file stands when it is -1.
    bool pwrite_all(int fd, const char* from, size_t n, off_t at)
    {
        while (n > 0) {
            const ssize_t put = at < 0 ? ::write(fd, from, n) : ::pwrite(fd, from, n, at);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                fail_with_errno();
                return false;
            }
            from += put, n -= size_t(put);
            if (at >= 0)
                at += put;
        }
        return true;
    }

    // The header naming `points` before the rows, which move to where it
    // ends when its length is not the one reserved.
    void write_header_first(uint64_t points)
    {
        std::string h;
        spec_.header(h, std::to_string(points), binary_);
        const int fd = file_.fd();
        const size_t to = h.size();
        if (to != body_at_) {
            constexpr size_t BLOCK = 1 << 20;
            std::unique_ptr<char[]> block(new char[BLOCK]);
            // Block by block from the end that does not overwrite what is
            // still to be moved.
            const bool forward = to < body_at_;
            for (size_t done = 0; done < body_bytes_;) {
                const size_t n = std::min(BLOCK, body_bytes_ - done);
                const size_t at = forward ? done : body_bytes_ - done - n;
                if (!pread_all(fd, block.get(), n, off_t(body_at_ + at)) ||
                    !pwrite_all(fd, block.get(), n, off_t(to + at)))
                    return;
                done += n;
            }
            if (forward && ::ftruncate(fd, off_t(to + body_bytes_)) != 0) {
                fail_with_errno();
                return;
            }
        }
        pwrite_all(fd, h.data(), h.size(), 0);
    }

    ExportOutputFile file_;
    const ExportFormatSpec& spec_;
    void (*rows_)(const ExportPoint*, size_t, ExportBuffer&);
    bool binary_;
    // Written by the writing thread while there is one, read after stop().
    bool failed_ = false;
    QString write_error_;
    size_t body_bytes_ = 0;  // written since the rows started
    uint64_t frames_ = 0;
    uint64_t points_ = 0;
    bool header_later_ = false;
    size_t body_at_ = 0;  // where the rows start
    // add()
    Decoder direct_;
    ExportBuffer direct_bytes_;
    // add_datagram()
    Decoder caller_;
    Decoder writer_;
    std::unique_ptr<Batch> filling_;  // the caller's
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> queue_;  // handed over, in order
    std::vector<std::unique_ptr<Batch>> free_;  // written, for reuse
    int batches_ = 0;
    bool closing_ = false;
};

ExportResult fail(const QString& path, const QString& why)
{
    ExportResult r;
    r.error = QStringLiteral("Export to %1 failed: %2").arg(path, why);
    return r;
}

bool pick_format(const QString& path, ExportFormat* format, ExportResult* r)
{
    if (export_format_for(path, format))
        return true;
    *r = fail(path, QStringLiteral("unknown file type (use %1)").arg(export_extensions_text()));
    return false;
}

// A source with nothing usable in it leaves no empty file that looks like a
// result: true, with `r` saying why, when `no_scans` finds it so.
bool nothing_usable(ExportResult& r, const std::function<QString()>& no_scans)
{
    if (r.frames > 0 || !no_scans)
        return false;
    const QString why = no_scans();
    if (why.isEmpty())
        return false;
    r.no_scans = true;
    r.error = why;
    return true;
}

// `pass(take, &why)` calls take(frame, points, count) for every scan to
// write, in order, and returns false with `why` set when its source fails
// part-way (then no file is left). The point-cloud headers name the count
// before the points: for them the source is gone through twice.
template <typename Pass>
ExportResult write_scans(const QString& path, bool binary, Pass&& pass)
{
    ExportResult r;
    ExportFormat format;
    if (!pick_format(path, &format, &r))
        return r;
    uint64_t counted = 0;
    const bool counts = export_format_spec(format).header_counts;
    if (counts) {
        const bool read = pass([&](const ScanFrame&, const ScanPoint*, int n) { counted += uint64_t(n); }, &r.error);
        if (!read)
            return r;
    }
    PointWriter w(path, format, binary);
    QString error;
    if (!w.open(&counted, 0, &error))
        return fail(path, error);
    const bool read = pass(
        [&](const ScanFrame& f, const ScanPoint* points, int n) {
            w.add(f, points, n);
            r.points += uint64_t(n);
            ++r.frames;
        },
        &r.error);
    if (!read)
        return r;
    // A header that names another count than follows would make a broken file.
    if (counts && r.points != counted)
        return fail(path, QStringLiteral("the recording changed while it was read"));
    if (!w.finish(r.points, &error))
        return fail(path, error);
    r.ok = true;
    return r;
}

// The same from datagrams: `pass(take, &why)` calls take(data, size) for
// every datagram in the range, read once while a second thread decodes and
// writes; a point-cloud header is written last (`estimate`: the likely
// number of points).
template <typename Pass>
ExportResult write_datagrams(const QString& path, bool binary, uint64_t estimate, Pass&& pass,
                             const std::function<QString()>& no_scans)
{
    ExportResult r;
    ExportFormat format;
    if (!pick_format(path, &format, &r))
        return r;
    PointWriter w(path, format, binary);
    QString error;
    if (!w.open(nullptr, estimate, &error))
        return fail(path, error);
    const bool read = pass([&](const char* data, int size) { w.add_datagram(data, size); }, &r.error);
    w.drain();
    if (!read)
        return r;
    r.frames = w.frames();
    r.points = w.points();
    if (nothing_usable(r, no_scans))
        return r;
    if (!w.finish(r.points, &error))
        return fail(path, error);
    r.ok = true;
    return r;
}

ExportResult empty_range(const QString& path, double from_s, double to_s)
{
    return fail(path, QStringLiteral("the time range %1 s to %2 s is empty").arg(from_s).arg(to_s));
}

}  // namespace

ExportResult export_frames(const QString& path, const QVector<ScanFrame>& frames, bool binary)
{
    return write_scans(path, binary, [&](auto&& take, QString*) {
        for (const ScanFrame& f : frames)
            take(f, f.points.constData(), f.points.size());
        return true;
    });
}

ExportResult export_recording(const QString& path, const ScanRecording& recording, double from_s, double to_s,
                              bool binary)
{
    if (!(to_s >= from_s))
        return empty_range(path, from_s, to_s);
    const int first = recording.index_at(from_s);
    const int n = recording.size();
    return write_scans(path, binary, [&](auto&& take, QString*) {
        DecodedDatagram out;
        QVector<ScanPoint> points;  // the scans' points, decoded once per pass
        out.shared_points = &points;
        uint32_t counter = 0;
        for (int i = first; i < n && recording.offset_s(i) <= to_s; ++i) {
            points.resize(0);
            if (decode_datagram(recording.data(i), recording.size_of(i), counter, out) == DatagramKind::Scan)
                take(out.frame, points.constData(), points.size());
        }
        return true;
    });
}

ExportResult export_capture(const QString& path, const QString& recording_path, int port, double from_s, double to_s,
                            bool binary)
{
    if (!(to_s >= from_s))
        return empty_range(path, from_s, to_s);
    // The recording is opened first: a missing or unreadable one is its
    // fault, whatever becomes of the output.
    auto reader = std::make_unique<PcapReader>();
    reader->set_port(port);
    ExportResult opened;
    if (!reader->open(recording_path, &opened.error))
        return opened;
    uint64_t datagrams = 0;
    uint64_t packets = 0;
    uint64_t skipped = 0;
    uint64_t other_ports = 0;
    uint64_t busiest_count = 0;
    uint16_t busiest = 0;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    QString cut;
    // Captures of the scan stream hold about 10 bytes a point (a legacy scan
    // of 12 points in 118, a unified one of 24 in 226).
    const uint64_t estimate = uint64_t(std::max<qint64>(QFileInfo(recording_path).size(), 0) / 10);
    ExportResult r = write_datagrams(
        path, binary, estimate,
        [&](auto&& take, QString* why) {
            // The times as a loaded recording keeps them (see ScanRecording):
            // never stepping back, counted from the first datagram.
            PcapDatagram d;
            first_ns = last_ns = 0;
            int64_t from_ns = 0;
            bool started = false;
            bool ended = false;
            datagrams = 0;
            for (;;) {
                const PcapReader::Status s = reader->next(d);
                if (s == PcapReader::Status::End)
                    break;
                if (s == PcapReader::Status::Error) {
                    // A file cut off in a packet is exported up to its last whole
                    // packet, as the window plays it, and says where it was cut;
                    // any other read error refuses it.
                    if (reader->truncated()) {
                        cut = reader->message();
                        break;
                    }
                    *why = reader->message();
                    return false;
                }
                const int64_t t = datagrams == 0 ? d.time_ns : std::max(d.time_ns, last_ns);
                if (datagrams++ == 0) {
                    first_ns = t;
                    from_ns = from_s > 0 ? t + int64_t(std::llround(from_s * 1e9)) : t;
                }
                last_ns = t;
                // Past the range the file is still read to its end, so a cut or
                // damaged file is refused and the datagrams are counted.
                if (ended || (!started && t < from_ns))
                    continue;
                started = true;
                if (double(t - first_ns) / 1e9 > to_s) {
                    ended = true;
                    continue;
                }
                take(d.data, d.size);
            }
            packets = reader->packets_read();
            skipped = reader->packets_skipped();
            other_ports = reader->packets_to_other_ports();
            busiest = reader->busiest_other_port(&busiest_count);
            reader.reset();
            return true;
        },
        [&] {
            // An empty time range of a good recording is no fault of the file.
            if (datagrams > 0)
                return QString();
            QString why =
                QStringLiteral("%1 holds no UDP datagrams to %2 (%3 packets read")
                    .arg(recording_path, port == 0 ? QStringLiteral("any port") : QStringLiteral("port %1").arg(port))
                    .arg(packets);
            if (skipped > 0)
                why += QStringLiteral("; skipped: %1 to other ports, %2 not whole IPv4 UDP datagrams "
                                      "(IPv6, fragments, other protocols, cut by the capture)")
                           .arg(other_ports)
                           .arg(skipped - other_ports);
            why += QLatin1Char(')');
            if (busiest_count > 0)
                why += QStringLiteral("; it has %1 to port %2 (--port %2)").arg(busiest_count).arg(busiest);
            if (!cut.isEmpty())
                why += QStringLiteral("; ") + cut;
            return why;
        });
    r.datagrams = datagrams;
    r.span_s = double(last_ns - first_ns) / 1e9;
    r.packets_skipped = skipped;
    r.notice = cut;
    return r;
}
