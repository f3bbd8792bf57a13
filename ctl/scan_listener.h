#pragma once
// One receiver for the scan stream on one local port, shared by every job
// that watches a board streaming to that port. Boards are told apart by the
// source address of their datagrams (ScanFrame::source_ip), so several
// StreamJobs (the station's boards in parallel) listen on the same port.

#include "scan/udp_client.h"

#include <QObject>
#include <QString>
#include <memory>

class PcapRecorder;

class ScanListener : public QObject {
    Q_OBJECT
public:
    explicit ScanListener(QObject* parent = nullptr);
    ~ScanListener() override;

    // Binds `port` (0: any free one) on all interfaces and starts receiving.
    // False with *error set ("UDP listen failed: ...") when it cannot.
    bool listen(int port, QString* error = nullptr);
    void stop();
    bool is_listening() const;
    // The bound port; 0 when not listening.
    int port() const;

    // Every datagram reaching the port also goes to `recorder` (null: none).
    void set_recorder(std::shared_ptr<PcapRecorder> recorder);

    // Datagrams the kernel dropped since listening began (the socket's count).
    uint64_t datagrams_dropped() const;
    // Records the receiver dropped because they were not taken in time.
    uint64_t records_dropped() const;

signals:
    // Every record of one receive, in order; each scan carries its source.
    void batch_received(const ScanBatch& batch);
    // A failure of the receiver (one line).
    void error_occurred(const QString& message);

private:
    UdpClient* client_;
};
