#pragma once
// Listens for the device's UDP scan and status frames on a worker thread and
// hands the decoded records to the UI thread: everything one wake of the loop
// took travels as one batch (one queued call, however many datagrams), and
// each record is also emitted on its own for listeners that want them singly.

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

// The records of one wake of the receive loop, in the order their datagrams
// arrived. The scans' points travel together in one block (`points`), not in
// the scans themselves: `frames[i].points` is empty, `frame(i)` is the whole
// scan. Copying a batch is cheap (implicitly shared vectors).
struct ScanBatch {
    enum class Kind : uint8_t { Scan, Status };
    struct Entry {
        Kind kind;
        int index;  // into `frames` or `statuses`
    };
    QVector<Entry> order;
    QVector<ScanFrame> frames;     // without their points
    QVector<int> first_point;      // frames[i]'s points begin at points[first_point[i]]
    QVector<ScanPoint> points;     // the points of every scan, in order
    QVector<StatusReport> statuses;

    bool empty() const { return order.isEmpty(); }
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

    int port = 7000;
    std::atomic<bool> is_running{false};
    // Scans emitted since the last start, over both formats. Reset by the UI
    // thread only while no loop runs; advanced only by the loop.
    std::atomic<uint32_t> frame_count{0};
    // Datagrams the kernel dropped because the socket's receive queue was full
    // (the socket's own count, SO_RXQ_OVFL), since the last start.
    std::atomic<uint64_t> datagrams_dropped{0};

signals:
    // Every record of one wake, in order. A report (error_occurred) that
    // falls between records ends the batch before it, so batches and reports
    // together keep the order of the datagrams.
    void batch_received(const ScanBatch& batch);
    void lidar_data_received(const ScanFrame& frame);
    void status_data_received(const StatusReport& report);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    // Waits for a loop that is on its way out, then closes its socket. False
    // when the loop did not end in time (its socket then stays open for it).
    bool finish_loop();

    net::Socket socket;
};
