#pragma once
// How a board's command link held up: received frames whose CRC-16 did not
// match, and the times the receiver had to skip bytes that were no frame to
// find the next one. The window takes such frames (and warns); the station
// and lidarctl judge the board, and a board that sends them is faulty.

#include "station/run_result.h"

#include <QObject>

class DeviceSession;

class LinkIntegrity : public QObject {
    Q_OBJECT
public:
    // Counts what `session` receives from now on, over all its connections.
    explicit LinkIntegrity(DeviceSession& session, QObject* parent = nullptr);

    int crc_mismatches() const { return crc_mismatches_; }
    int resyncs() const { return resyncs_; }
    qint64 skipped_bytes() const { return skipped_bytes_; }
    bool clean() const { return crc_mismatches_ == 0 && resyncs_ == 0; }

    // "3 frames failed their CRC-16, 2 resyncs (41 bytes skipped)"
    QString text() const;
    // The "link" step: fail when either count is over its allowance, else
    // pass; the counts are its figures.
    StepResult step(int max_crc_mismatches, int max_resyncs) const;

private:
    int crc_mismatches_ = 0;
    int resyncs_ = 0;
    qint64 skipped_bytes_ = 0;
};
