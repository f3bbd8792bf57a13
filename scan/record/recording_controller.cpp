/*
 * Ties the datagram receiver to one recorder per recording and turns that recorder's counters into
 * display text. A start builds a fresh recorder, opens its file and only then hands it to the
 * receiver; a stop detaches it first and then drains it. The stopped recorder is kept, so its
 * figures stay readable until the next successful start replaces it.
 */
#include "scan/record/recording_controller.h"

#include "scan/record/pcap_recorder.h"
#include "scan/udp_client.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

RecordingController::RecordingController(UdpClient& receiver, QObject* parent) : QObject(parent), receiver_(receiver)
{
}

RecordingController::~RecordingController()
{
    // Detaching comes first so the receiver offers nothing more, and disconnecting keeps a drop
    // report sent from within stop() from reaching a half-destroyed controller.
    receiver_.set_recorder(nullptr);
    if (recorder_) {
        recorder_->disconnect(this);
        recorder_->stop();
    }
}

QString RecordingController::proposed_name(const QDateTime& at)
{
    return QStringLiteral("scan-%1.pcap").arg(at.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QString RecordingController::proposed_path(const QDateTime& at) const
{
    // Kept in memory only: the tool keeps no settings between runs.
    const QString folder = folder_.isEmpty() ? QDir::homePath() : folder_;
    return QDir(folder).filePath(proposed_name(at));
}

bool RecordingController::start(const QString& path, QString* error)
{
    folder_ = QFileInfo(path).absolutePath();
    auto recorder = std::make_shared<PcapRecorder>();
    // Both come from the writer's thread: queued to this one. An earlier
    // recording's are no longer this one's.
    PcapRecorder* r = recorder.get();
    connect(r, &PcapRecorder::error_occurred, this, [this, r](const QString& message) {
        if (recorder_.get() == r)
            emit failed(message);
    });
    connect(r, &PcapRecorder::datagrams_dropped, this, [this, r](quint64) {
        // The pointer is only compared, not dereferenced, so a call still queued from a replaced
        // recorder is ignored.
        if (recorder_.get() == r)
            emit drops_changed();
    });
    // Until this succeeds recorder_ is untouched, which is why a failed start leaves the running
    // recording alone.
    if (!recorder->start(path, error))
        return false;
    if (recorder_)
        recorder_->disconnect(this);
    recorder_ = std::move(recorder);
    drop_reported_ = false;
    receiver_.set_recorder(recorder_);
    return true;
}

void RecordingController::stop()
{
    if (!recorder_)
        return;
    receiver_.set_recorder(nullptr);
    recorder_->stop();
}

bool RecordingController::is_recording() const
{
    // Turns false on a write error too, before stop() has joined the writer.
    return recorder_ && recorder_->is_recording();
}

QString RecordingController::size_text(uint64_t bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    // 1536 bytes give "1.5 KB"; 1048576 is the first count shown in MB, as "1.0 MB".
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QString RecordingController::figures_text() const
{
    if (!recorder_)
        return QString();
    return QStringLiteral("%1 %2: %3, %4 packets, %5 dropped")
        .arg(recorder_->is_recording() ? QStringLiteral("Recording") : QStringLiteral("Recorded"))
        .arg(QFileInfo(recorder_->path()).fileName())
        .arg(size_text(recorder_->bytes_written()))
        .arg(recorder_->packets_written())
        .arg(recorder_->packets_dropped());
}

QString RecordingController::totals_text() const
{
    if (!recorder_)
        return QString();
    return QStringLiteral("%1 packets, %2, %3 dropped")
        .arg(recorder_->packets_written())
        .arg(size_text(recorder_->bytes_written()))
        .arg(recorder_->packets_dropped());
}

uint64_t RecordingController::dropped() const
{
    return recorder_ ? recorder_->packets_dropped() : 0;
}

bool RecordingController::take_first_drop()
{
    // A call that finds no drops leaves the flag clear, so a later one can still return true.
    if (drop_reported_ || dropped() == 0)
        return false;
    drop_reported_ = true;
    return true;
}
