#pragma once
// "Record…" on the Data Stream tab, without its widgets: the recorder the
// receiver hands its datagrams to, the name proposed for the next file, the
// figures the tab shows and logs, and the first drop of each recording.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class PcapRecorder;
class QDateTime;
class UdpClient;

class RecordingController : public QObject {
    Q_OBJECT
public:
    explicit RecordingController(UdpClient& receiver, QObject* parent = nullptr);
    // The file is complete before the controller goes.
    ~RecordingController() override;

    // The file name proposed for a recording started at `at`.
    static QString proposed_name(const QDateTime& at);
    // Where a recording started at `at` goes unless the user says otherwise:
    // a new name in the folder the last one went to (the home folder at first).
    QString proposed_path(const QDateTime& at) const;

    // Records the receiver's datagrams to `path`. False with `error` set when
    // the file cannot be written; a recording already running goes on then.
    bool start(const QString& path, QString* error);
    // Writes what is queued and closes the file.
    void stop();
    bool is_recording() const;
    // The recording of the last start (null before the first).
    const PcapRecorder* recorder() const { return recorder_.get(); }

    // "Recording scan-….pcap: 1.5 KB, 12 packets, 0 dropped" ("Recorded …"
    // once stopped); empty before the first recording.
    QString figures_text() const;
    // "12 packets, 1.5 KB, 0 dropped", as a stop is logged.
    QString totals_text() const;
    // True the first time this recording is seen to have dropped datagrams.
    bool take_first_drop();
    uint64_t dropped() const;

    // A byte count as the figures show it.
    static QString size_text(uint64_t bytes);

signals:
    // The running recording ended on a write error (the file keeps every
    // whole packet); a stop is still to be done.
    void failed(const QString& message);
    // The running recording dropped datagrams.
    void drops_changed();

private:
    UdpClient& receiver_;
    std::shared_ptr<PcapRecorder> recorder_;
    bool drop_reported_ = false;
    QString folder_;  // where the last recording of this run went
};
