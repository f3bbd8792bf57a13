#pragma once
// Listens for the device's UDP scan and status frames on a worker thread and
// hands the decoded records to the UI thread: everything one wake of the loop
// took travels as one batch (one queued call, however many datagrams), and
// each record is also emitted on its own for listeners that want them singly.

#include "core/factory_defaults.h"
#include "net/socket.h"
#include "scan/scan_codec.h"
#include "scan/scan_records.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <memory>

class PcapRecorder;

// A batch's share of the receiver's backlog (ScanBatch::share), given back
// when the last copy of the batch is gone: once every listener is done with
// it, for a queued listener after the UI thread has handled it.
class ScanBacklogShare {
public:
    ScanBacklogShare(std::shared_ptr<std::atomic<int64_t>> backlog, int64_t bytes)
        : backlog_(std::move(backlog)),
          bytes_(bytes)
    {
    }
    ~ScanBacklogShare() { backlog_->fetch_sub(bytes_, std::memory_order_acq_rel); }
    ScanBacklogShare(const ScanBacklogShare&) = delete;
    ScanBacklogShare& operator=(const ScanBacklogShare&) = delete;

private:
    std::shared_ptr<std::atomic<int64_t>> backlog_;
    int64_t bytes_;
};

// The records of one wake of the receive loop, in the order their datagrams
// arrived. The scans' points travel together in one block (`points`), not in
// the scans themselves: `frames[i].points` is empty, `frame(i)` is the whole
// scan. Copying a batch is cheap (implicitly shared vectors).
struct ScanBatch {
    enum class Kind : uint8_t {
        Scan,
        Status
    };
    struct Entry {
        Kind kind;
        int index;  // into `frames` or `statuses`
    };
    QVector<Entry> order;
    QVector<ScanFrame> frames;  // without their points
    QVector<int> first_point;   // frames[i]'s points begin at points[first_point[i]]
    QVector<ScanPoint> points;  // the points of every scan, in order
    QVector<StatusReport> statuses;
    // Heap held by the statuses' texts.
    int64_t text_bytes = 0;
    // Set by the receiver: what this batch counts towards its backlog.
    std::shared_ptr<const ScanBacklogShare> share;

    bool empty() const { return order.isEmpty(); }
    // About the memory the batch holds on its way to the UI thread: its
    // vectors as allocated, the statuses' texts and the queued call.
    int64_t heap_bytes() const
    {
        return int64_t(sizeof(ScanBatch)) + HANDOVER_BYTES + order.capacity() * int64_t(sizeof(Entry)) +
               frames.capacity() * int64_t(sizeof(ScanFrame)) + first_point.capacity() * int64_t(sizeof(int)) +
               points.capacity() * int64_t(sizeof(ScanPoint)) + statuses.capacity() * int64_t(sizeof(StatusReport)) +
               text_bytes;
    }
    // What adding one record may add to heap_bytes() at most.
    static int64_t scan_bytes(int points)
    {
        return int64_t(sizeof(Entry) + sizeof(ScanFrame) + sizeof(int)) + points * int64_t(sizeof(ScanPoint));
    }
    static int64_t status_bytes(const StatusReport& status)
    {
        return int64_t(sizeof(Entry) + sizeof(StatusReport)) + text_heap(status);
    }
    static int64_t text_heap(const StatusReport& status)
    {
        return status.raw_data.isEmpty() ? 0 : TEXT_HEADER_BYTES + status.raw_data.size() * int64_t(sizeof(QChar));
    }
    static constexpr int64_t HANDOVER_BYTES = 256;    // the queued call and its copy of the batch
    static constexpr int64_t TEXT_HEADER_BYTES = 32;  // a string's allocation header
    int point_count(int i) const
    {
        return (i + 1 < first_point.size() ? first_point[i + 1] : points.size()) - first_point[i];
    }
    QVector<ScanPoint> points_of(int i) const { return points.mid(first_point[i], point_count(i)); }
    // Scan i with its points.
    ScanFrame frame(int i) const
    {
        ScanFrame f = frames[i];
        f.points = points_of(i);
        return f;
    }
    void add(ScanFrame frame)
    {
        const int first = points.size();
        points += frame.points;
        frame.points = QVector<ScanPoint>();
        add_decoded(std::move(frame), first);
    }
    // A scan whose points were decoded straight into `points`, from `first` on.
    void add_decoded(ScanFrame frame, int first)
    {
        order.append({Kind::Scan, frames.size()});
        first_point.append(first);
        frames.append(std::move(frame));
    }
    void add(StatusReport status)
    {
        text_bytes += text_heap(status);
        order.append({Kind::Status, statuses.size()});
        statuses.append(std::move(status));
    }
};
Q_DECLARE_METATYPE(ScanBatch)

class UdpClient : public QThread {
    Q_OBJECT
public:
    explicit UdpClient(QObject* parent = nullptr);
    ~UdpClient() override;

    // Binds a fresh socket on all interfaces at `port` and starts the receive
    // loop; reports "UDP listen failed: ..." and returns false on failure.
    bool start_listening(int port);
    // Ends the receive loop (without a report) and closes the socket.
    void stop_listening();

    static double interpolate_angle(double start_angle, int point_index, int total_points)
    {
        return ::interpolate_angle(start_angle, point_index, total_points);
    }

    // The port the socket is bound to (useful after asking for port 0); 0 when idle.
    int bound_port() const;

    // Every datagram that reaches the port goes to `recorder` as well, as
    // received, with its source, destination and kernel arrival time, while
    // the recorder records (one hand-over per wake). Null stops that. Safe to
    // call while the loop runs; the loop keeps its own reference.
    void set_recorder(std::shared_ptr<PcapRecorder> recorder);

    int port = FACTORY_SCAN_PORT;
    std::atomic<bool> is_running{false};
    // Scans emitted since the last start, over both formats. Reset by the UI
    // thread only while no loop runs; advanced only by the loop.
    std::atomic<uint32_t> frame_count{0};
    // Datagrams the kernel dropped because the socket's receive queue was full
    // (the socket's own count, SO_RXQ_OVFL), since the last start.
    std::atomic<uint64_t> datagrams_dropped{0};
    // Records dropped since the last start because the UI thread had not yet
    // handled enough of those before them: the backlog was at its bound
    // (timings().scan_ui_backlog_bytes). A scan dropped here takes no number.
    std::atomic<uint64_t> records_dropped_busy{0};

    // Bytes held by the batches handed over and not yet handled (their
    // heap_bytes()); kept at or under timings().scan_ui_backlog_bytes while
    // anyone listens for batches.
    int64_t backlog_bytes() const { return backlog_->load(std::memory_order_acquire); }

signals:
    // Every record of one wake, in order. A report (error_occurred) that
    // falls between records ends the batch before it, so batches and reports
    // together keep the order of the datagrams. The records in flight in
    // batches are bounded (see records_dropped_busy).
    void batch_received(const ScanBatch& batch);
    void lidar_data_received(const ScanFrame& frame);
    void status_data_received(const StatusReport& report);
    // One line about a failure. The receive loop's reports that repeat are
    // summed up (ReportLimiter): the first few of an interval as they are,
    // then one line "{text} … and {N} more like it" per interval.
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    // Waits for a loop that is on its way out, then closes its socket. False
    // when the loop did not end in time (its socket then stays open for it).
    bool finish_loop();

    // Asks the kernel for each datagram's arrival time and destination
    // address (only needed while recording).
    void set_arrival_details(bool on);

    net::Socket socket;
    std::shared_ptr<PcapRecorder> recorder_;  // std::atomic_load/store only
    // Shared with the batches in flight, which may outlive the receiver.
    std::shared_ptr<std::atomic<int64_t>> backlog_ = std::make_shared<std::atomic<int64_t>>(0);
};
