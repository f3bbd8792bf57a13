#pragma once
// Watches one board's scan stream for a while and gives its figures. Data:
// `frames`, `frames_per_s`, `points_per_s`, `lost` (gaps in the sequence
// numbers, counted as the Data Stream tab counts them), `dropped` (datagrams
// the socket dropped while watching), `points_per_rev` (points in the last
// whole revolution seen; 0 when none was), `reply_ms` (the start command's
// reply time, once it answered).
//
// Given a session, the job starts the board's scan first (LIDAR_SCAN, as the LiDAR Control tab does)
// and stops it (LIDAR_STOP) at the end. A stream that brings no scan at all within
// the time is Unreachable: nothing was seen to measure.

#include "ctl/job.h"

#include "scan/revolution_buffer.h"
#include "scan/scan_codec.h"
#include "scan/udp_client.h"
#include <QJsonArray>

#include <QElapsedTimer>
#include <cstdint>

class DeviceSession;
class QTimer;
class ScanListener;

class StreamJob : public BoardJob {
    Q_OBJECT
public:
    // `source_host` empty: scans from any source count.
    StreamJob(ScanListener& listener, QString source_host, double seconds, QObject* parent = nullptr,
              DeviceSession* session = nullptr, double reply_timeout_s = 2.0);
    void start() override;
    // Stops the scan this job started (LIDAR_STOP, its reply awaited).
    void interrupt() override;

private:
    void begin_watching();
    void on_batch(const ScanBatch& batch);
    void on_tick();
    void end();
    void finish(const JobOutcome& outcome);
    QJsonObject figures() const;

    ScanListener& listener_;
    QString source_host_;
    uint32_t source_ip_ = 0;  // host byte order; 0 matches any
    double seconds_;
    DeviceSession* session_;
    double reply_timeout_s_;
    QTimer* timer_;
    QTimer* tick_;
    QElapsedTimer clock_;
    bool watching_ = false;
    bool done_ = false;
    QJsonArray reply_ms_;  // the command replies' times, milliseconds
    uint64_t dropped_at_start_ = 0;
    uint64_t frames_ = 0;
    uint64_t points_ = 0;
    SequenceTracker sequence_;
    // The revolution being built up; its size when the scans have swept the
    // full circle is the last whole revolution's point count.
    RevolutionBuffer revolution_;
    int points_per_rev_ = 0;
};
