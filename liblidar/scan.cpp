// lidar::ScanStream and lidar::Recording: the Data Stream tab's receiver and
// decoder, and lidarctl's revolution and loss counting, feeding one queue of
// plain records the caller takes from.

#include "lidar/scan.h"

#include "ctl/scan_listener.h"
#include "liblidar/job_runner.h"
#include "liblidar/runtime.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/scan_recording.h"
#include "scan/revolution_buffer.h"
#include "scan/scan_codec.h"
#include "scan/sequence.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace lidar {

using detail::call;
using detail::text;

namespace {

// The three arrays run in parallel: index i is the same point in angles, distances and
// intensities. The points come in apart from the frame because a whole revolution joins points of
// several frames under the header of one. A count of 0 gives empty arrays; a negative one would
// become a huge size, so callers pass a container's size.
Scan make_scan(const ScanFrame& f, const ScanPoint* points, int count)
{
    Scan s;
    s.sequence = f.sequence;
    s.timestamp = f.timestamp;
    s.speed_dps = f.speed;
    s.start_angle = f.start_angle;
    s.end_angle = f.end_angle;
    s.source_ip = f.source_ip;
    const std::size_t n = std::size_t(count);
    s.angles.resize(n);
    s.distances.resize(n);
    s.intensities.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.angles[i] = points[i].angle;
        s.distances[i] = points[i].distance;
        s.intensities[i] = points[i].intensity;
    }
    return s;
}

// Decoded records in, frames or revolutions out; counts as lidarctl's stream
// job counts (one sequence for scans and status frames, a revolution once the
// scans have swept the full circle).
class Assembler {
public:
    explicit Assembler(ScanMode mode) : mode_(mode) {}

    // The counters move for each decoded frame, whether or not a Scan comes out, so in revolution
    // mode counters.frames runs ahead of the Scans handed out. One call appends at most one Scan.
    void scan(const ScanFrame& f, const ScanPoint* points, int count, std::deque<Scan>& out)
    {
        counters.frames += 1;
        counters.points += uint64_t(count);
        sequence_.add(f.sequence);
        // Copied, not added: the tracker keeps the running total itself.
        counters.lost = sequence_.lost;
        if (mode_ == ScanMode::frames) {
            out.push_back(make_scan(f, points, count));
            return;
        }
        revolution_.add(f, points, count);
        if (!revolution_.complete())
            return;
        const QVector<ScanPoint> turn = revolution_.points();
        // Sequence, timestamp, speed and source address are those of the frame that closed the
        // circle. Its two angles cover only that frame, so they are replaced below by those of the
        // turn's first and last points.
        Scan s = make_scan(f, turn.constData(), turn.size());
        // first() and last() need a non-empty vector, hence the 0.0 for a turn without points.
        s.start_angle = turn.isEmpty() ? 0.0 : turn.first().angle;
        s.end_angle = turn.isEmpty() ? 0.0 : turn.last().angle;
        out.push_back(std::move(s));
        // Without this the next frame would be added to a turn already handed out.
        revolution_.clear();
    }

    // A status frame yields no Scan. With scans numbered 5 and 7 and a status numbered 6, leaving
    // the status out would put a hole in the series the tracker is given.
    void status(const StatusReport& s)
    {
        sequence_.add(s.sequence);  // the board numbers its status frames with its scans
        counters.lost = sequence_.lost;
    }

    ScanCounters counters;

private:
    ScanMode mode_;
    SequenceTracker sequence_;
    RevolutionBuffer revolution_;
};

}  // namespace

// --- ScanStream --------------------------------------------------------------

namespace {

// What the receiver (on the library's thread) and the taker share.
struct StreamQueue {
    explicit StreamQueue(ScanMode mode) : assembler(mode) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Scan> scans;
    Assembler assembler;
    uint64_t overflow = 0;
    std::size_t max_queued = 0;
    // Goes from false to true once, under the mutex; from then on the receiver discards its
    // batches and next() returns nothing.
    bool closed = false;
};

}  // namespace

class ScanStream::Impl {
public:
    // Shared with the receiver's handler, which holds its own reference, so the queue lives as
    // long as either side needs it.
    std::shared_ptr<StreamQueue> queue;
    ScanListener* listener = nullptr;  // lives on the library's thread
    int port = 0;

    ~Impl() { close(); }

    // Can be repeated: the second call finds no listener. The mutex is released before call(),
    // because the receiver takes the same mutex on the library's thread; holding it while waiting
    // for that thread could block both for good.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->closed = true;
            queue->scans.clear();
        }
        queue->changed.notify_all();
        ScanListener* l = listener;
        listener = nullptr;
        if (l) {
            try {
                // A QObject is to be deleted on the thread it lives on. call() waits, so the
                // listener is gone when close() returns.
                call([l] { delete l; });
            } catch (const Error&) {
                // The program is ending and the library's thread is gone.
            }
        }
    }
};

ScanStream::ScanStream(int port, ScanMode mode, std::size_t max_queued) : impl_(std::make_unique<Impl>())
{
    if (port < 0 || port > 65535)
        throw Error(ErrorCode::invalid_argument, "port " + std::to_string(port) + " is not 0-65535");
    impl_->queue = std::make_shared<StreamQueue>(mode);
    // At least 1: with 0 the trimming loop below would drop every Scan just added.
    impl_->queue->max_queued = max_queued > 0 ? max_queued : 1;
    // The handler captures the queue and not the ScanStream, which may be moved while the listener
    // runs.
    std::shared_ptr<StreamQueue> q = impl_->queue;
    QString error;
    // Capturing error by reference holds because call() returns only after the lambda has run.
    impl_->listener = call([q, port, &error]() -> ScanListener* {
        auto* l = new ScanListener(detail::context());
        QObject::connect(l, &ScanListener::batch_received, l, [q](const ScanBatch& batch) {
            std::lock_guard<std::mutex> lock(q->mutex);
            if (q->closed)
                return;
            // Walking batch.order keeps scans and statuses in their common order for the one
            // sequence tracker. An index counts within its own kind, and the points of all frames
            // lie in one array, each frame starting at its first_point.
            for (const ScanBatch::Entry& e : batch.order) {
                if (e.kind == ScanBatch::Kind::Scan)
                    q->assembler.scan(batch.frames[e.index], batch.points.constData() + batch.first_point[e.index],
                                      batch.point_count(e.index), q->scans);
                else
                    q->assembler.status(batch.statuses[e.index]);
            }
            // The oldest Scans go first. With a limit of 4, 3 queued and 3 added, the queue
            // reaches 6, two are dropped and overflow grows by 2. The lock is held throughout, so
            // a taker never sees the excess.
            while (q->scans.size() > q->max_queued) {
                q->scans.pop_front();
                q->overflow += 1;
            }
            q->changed.notify_all();
        });
        if (!l->listen(port, &error)) {
            delete l;
            return nullptr;
        }
        return l;
    });
    if (!impl_->listener)
        throw Error(ErrorCode::unreachable, text(error));
    impl_->port = call([l = impl_->listener] { return l->port(); });
}

ScanStream::~ScanStream() = default;
// Only the Impl pointer moves, so queue and listener keep their addresses and receiving goes on.
// The moved-from object has no Impl, and its methods must not be called.
ScanStream::ScanStream(ScanStream&&) noexcept = default;
ScanStream& ScanStream::operator=(ScanStream&&) noexcept = default;

int ScanStream::port() const
{
    return impl_->port;
}

// Returns nothing both on a timeout and once closed; is_open() tells the two apart.
std::optional<Scan> ScanStream::next(double timeout_s)
{
    StreamQueue& q = *impl_->queue;
    std::unique_lock<std::mutex> lock(q.mutex);
    // A zero, negative or NaN timeout becomes 0: the queue is looked at once, without waiting.
    const auto limit = std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0);
    if (!q.changed.wait_for(lock, limit, [&q] { return !q.scans.empty() || q.closed; }) || q.closed)
        return std::nullopt;
    Scan s = std::move(q.scans.front());
    q.scans.pop_front();
    return s;
}

ScanCounters ScanStream::counters() const
{
    ScanCounters c;
    uint64_t overflow = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->queue->mutex);
        c = impl_->queue->assembler.counters;
        overflow = impl_->queue->overflow;
    }
    // The assembler does not fill dropped. It is the queue's overflow plus, while there is a
    // listener, what that listener dropped itself.
    c.dropped = overflow;
    if (ScanListener* l = impl_->listener)
        c.dropped += l->datagrams_dropped() + l->records_dropped();  // atomics: safe from any thread
    return c;
}

void ScanStream::close()
{
    impl_->close();
}

bool ScanStream::is_open() const
{
    std::lock_guard<std::mutex> lock(impl_->queue->mutex);
    return !impl_->queue->closed;
}

// --- Recording ---------------------------------------------------------------

class Recording::Impl {
public:
    explicit Impl(ScanMode mode) : assembler(mode) {}
    std::shared_ptr<const ScanRecording> recording;
    Assembler assembler;
    std::deque<Scan> scans;
    int next = 0;
    // Handed to the decoder with each datagram, so it has to live as long as the recording is
    // read.
    uint32_t frame_count = 0;
    DecodedDatagram decoded;
};

Recording::Recording(const std::string& path, ScanMode mode, int port) : impl_(std::make_unique<Impl>(mode))
{
    if (port < 0 || port > 65535)
        throw Error(ErrorCode::invalid_argument, "port " + std::to_string(port) + " is not 0-65535");
    QString error;
    impl_->recording = ScanRecording::load(detail::qtext(path), port, &error);
    if (!impl_->recording)
        throw Error(ErrorCode::file_error, text(error));
}

Recording::~Recording() = default;
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;

std::optional<Scan> Recording::next()
{
    Impl& r = *impl_;
    // Reads only as far as the next Scan; a revolution takes several datagrams. counters()
    // therefore covers what has been read so far, and a turn left incomplete at the end is not
    // handed out.
    while (r.scans.empty() && r.next < r.recording->size()) {
        // Advanced before decoding, so a datagram that fails is counted once and passed over.
        const int i = r.next++;
        // decoded is reused, so the points of the datagram before are cleared out first.
        r.decoded.frame.points.clear();
        switch (decode_datagram(r.recording->data(i), r.recording->size_of(i), r.frame_count, r.decoded)) {
        case DatagramKind::Scan:
            r.assembler.scan(r.decoded.frame, r.decoded.frame.points.constData(), r.decoded.frame.points.size(),
                             r.scans);
            break;
        case DatagramKind::Status: r.assembler.status(r.decoded.status); break;
        case DatagramKind::Error: r.assembler.counters.decode_errors += 1; break;
        case DatagramKind::Ignored: break;
        }
    }
    if (r.scans.empty())
        return std::nullopt;
    Scan s = std::move(r.scans.front());
    r.scans.pop_front();
    return s;
}

ScanCounters Recording::counters() const
{
    return impl_->assembler.counters;
}

std::string Recording::message() const
{
    return text(impl_->recording->message());
}

}  // namespace lidar
