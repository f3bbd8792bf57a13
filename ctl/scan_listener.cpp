/*
 * Passes one UdpClient's batch and error signals on to whoever is connected here, and hands the
 * calls for stopping, recording and counters straight to it. Starting needs more, because the
 * client tells the reason of a failed start through its error signal while the caller expects a
 * text.
 */
#include "ctl/scan_listener.h"

#include "scan/record/pcap_recorder.h"

ScanListener::ScanListener(QObject* parent) : QObject(parent), client_(new UdpClient(this))
{
    connect(client_, &UdpClient::batch_received, this, &ScanListener::batch_received);
    connect(client_, &UdpClient::error_occurred, this, &ScanListener::error_occurred);
}

ScanListener::~ScanListener()
{
    client_->stop_listening();
}

bool ScanListener::listen(int port, QString* error)
{
    // A failure to start is reported on this thread, inside the call.
    QString reason;
    const QMetaObject::Connection c = connect(
        client_, &UdpClient::error_occurred, this, [&reason](const QString& m) { reason = m; }, Qt::DirectConnection);
    const bool ok = client_->start_listening(port);
    // The lambda writes to a local string, so it must be disconnected before this function
    // returns; a later error would write to a dead variable.
    disconnect(c);
    if (!ok && error)
        *error = reason.isEmpty() ? QStringLiteral("UDP listen failed") : reason;
    return ok;
}

void ScanListener::stop()
{
    client_->stop_listening();
}

bool ScanListener::is_listening() const
{
    return client_->is_running.load();
}

int ScanListener::port() const
{
    return client_->bound_port();
}

void ScanListener::set_recorder(std::shared_ptr<PcapRecorder> recorder)
{
    client_->set_recorder(std::move(recorder));
}

uint64_t ScanListener::datagrams_dropped() const
{
    return client_->datagrams_dropped.load();
}

uint64_t ScanListener::records_dropped() const
{
    return client_->records_dropped_busy.load();
}
