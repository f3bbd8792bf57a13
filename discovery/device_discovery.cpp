/*
 * Runs one UDP scan on its own thread: set up a broadcast socket, send up to three requests, then
 * collect answers until time runs out, reporting a MAC once. A non-empty `error` in run is what
 * marks the scan as failed. The final state is set first, then error_occurred on failure, and
 * scan_complete comes last. Only the state is atomic; the settings and trace_sink are read without
 * a lock, so set them before start().
 */
#include "discovery/device_discovery.h"

#include "core/timings.h"
#include "discovery/discovery_codec.h"
#include "net/socket.h"

#include <QElapsedTimer>
#include <QSet>
#include <cstdio>

static void trace_to_stdout(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

DeviceDiscovery::DeviceDiscovery(QObject* parent)
    : QThread(parent),
      timeout(timings().discovery_timeout_s),
      trace_sink(trace_to_stdout)
{
    // Queued delivery to another thread copies signal arguments through the meta-type system,
    // which needs these types registered by name.
    qRegisterMetaType<DeviceInfo>("DeviceInfo");
    qRegisterMetaType<DeviceDiscovery::State>("DeviceDiscovery::State");
}

DeviceDiscovery::~DeviceDiscovery()
{
    // run uses members of this class, so they must outlive it. The scan is not told to stop, so
    // destruction can block for the rest of it; with no scan running, wait returns at once.
    wait();
}

void DeviceDiscovery::trace(const QString& line) const
{
    // An empty sink turns tracing off; calling an empty std::function would throw.
    if (trace_sink)
        trace_sink(line);
}

void DeviceDiscovery::set_state(State state)
{
    // Stored before the signal, so a directly connected receiver that calls state() sees the new
    // value.
    state_.store(state);
    emit state_changed(state);
}

void DeviceDiscovery::run()
{
    set_state(State::Scanning);
    const QString port_text = QString::number(discovery_port);
    trace(QStringLiteral("[DEBUG] Starting device scan..."));
    trace(QStringLiteral("[DEBUG] Discovery port: ") + port_text);

    std::string error;
    net::Socket sock = net::Socket::udp(&error);
    // The chain stops at the first failing step, leaving that step's message in `error`. Address
    // reuse has to be set before bind to have an effect on it.
    const bool ready = sock.valid() && sock.set_broadcast(&error) && sock.set_reuse_addr(&error) &&
                       sock.set_recv_timeout(timeout, &error) &&
                       sock.bind(bind_address, uint16_t(discovery_port), &error);
    // Without a text here, a failed setup would pass the final check on `error` as a finished
    // scan.
    if (!ready && error.empty())
        error = "socket setup failed";
    int devices_found = 0;
    if (ready) {
        trace(QStringLiteral("[DEBUG] Bound to port ") + port_text + QStringLiteral(" (send and receive)"));

        const QByteArray request = build_discovery_request();
        trace(QStringLiteral("[DEBUG] Request packet (") + QString::number(request.size()) +
              QStringLiteral(" bytes): ") + discovery_hex(request));
        trace(QStringLiteral("[DEBUG] Sending discovery broadcast..."));
        const net::Endpoint target{target_address, uint16_t(target_port)};
        const QString target_text =
            QString::fromStdString(target_address) + QLatin1Char(':') + QString::number(target_port);
        int requests_sent = 0;
        // UDP does not guarantee delivery, so the request is repeated; known_macs filters out
        // devices that answer more than once.
        for (int n = 1; n <= 3; ++n) {
            const net::IoResult sent = sock.send_to(request.constData(), size_t(request.size()), target);
            if (!sent.ok()) {
                trace(QStringLiteral("[DEBUG]   [X] Broadcast failed: ") + QString::fromStdString(sent.error));
                // Not a single request went out: no device can answer, and
                // "no devices found" would blame the device for the network.
                if (requests_sent == 0)
                    error = sent.error.empty() ? std::string("send failed") : sent.error;
                // Ends the sending, not necessarily the scan: if #1 went out and #2 fails, `error`
                // stays empty and answers to #1 are still collected.
                break;
            }
            ++requests_sent;
            trace(QStringLiteral("[DEBUG]   [OK] Sent #") + QString::number(n) + QStringLiteral(" to ") + target_text +
                  QStringLiteral(" (will reply to ") + port_text + QLatin1Char(')'));
            QThread::msleep(unsigned(timings().discovery_send_pause_ms));
        }

        QSet<QString> known_macs;
        bool limit_reported = false;
        QElapsedTimer waited;
        // The clock starts after the sends and their pauses, so these do not use up the waiting
        // time.
        waited.start();
        if (requests_sent > 0)
            trace(QStringLiteral("[DEBUG] Waiting for responses (timeout: ") + format_seconds(timeout) +
                  QStringLiteral("s)..."));
        QByteArray buf(DISCOVERY_RECV_BUFFER_SIZE, Qt::Uninitialized);
        // The overall limit is tested before each receive only: a receive that
        // starts just inside it may still wait its full time.
        while (requests_sent > 0 && double(waited.nsecsElapsed()) / 1e9 < timeout) {
            net::Endpoint from;
            const net::IoResult got = sock.recv_from(buf.data(), size_t(buf.size()), &from);
            // Silence is the normal end of a scan, so `error` stays empty, even with no device
            // found.
            if (got.status == net::IoStatus::Timeout) {
                trace(QStringLiteral("[DEBUG] Socket timeout"));
                break;
            }
            // Any other receive failure fails the whole scan, although devices already emitted
            // stay reported.
            if (!got.ok()) {
                error = got.error;
                break;
            }
            const QByteArray data = buf.left(int(got.bytes));
            const QString sender_ip = QString::fromStdString(from.ip);
            trace(QStringLiteral("[DEBUG] [OK] Received ") + QString::number(data.size()) +
                  QStringLiteral(" bytes from ") + format_sender(sender_ip, from.port));
            trace(QStringLiteral("[DEBUG] Data (first 32 bytes): ") +
                  discovery_hex(data.left(DISCOVERY_TRACE_DATA_BYTES)));
            // Only a note in the trace; parse_discovery_response decides whether the packet is
            // usable.
            if (data.size() < DISCOVERY_SHORT_PACKET_SIZE)
                trace(QStringLiteral("[DEBUG] [!] Packet short (") + QString::number(data.size()) +
                      QStringLiteral(" bytes), but trying to parse..."));

            const std::optional<DeviceInfo> device = parse_discovery_response(data, sender_ip);
            if (!device) {
                trace(QStringLiteral("[DEBUG] Failed to parse device response"));
            } else if (known_macs.contains(device->mac)) {
                trace(QStringLiteral("[DEBUG] Duplicate device (MAC: ") + device->mac + QStringLiteral("), skipping"));
            } else if (devices_found >= max_devices) {
                // A flood of answers (or a hostile host inventing MACs) must
                // not grow the list, the log and the memory without end.
                if (!limit_reported) {
                    limit_reported = true;
                    emit device_limit_reached(max_devices);
                }
            } else {
                trace(QStringLiteral("[DEBUG] New device found: ") + device->ip);
                known_macs.insert(device->mac);
                emit device_found(*device);
                ++devices_found;
            }
        }
        if (error.empty())
            trace(QStringLiteral("[DEBUG] Scan complete: ") + QString::number(devices_found) +
                  QStringLiteral(" devices found"));
    }
    // Closed before the final signals, so the scan no longer holds its socket when receivers react
    // to them.
    sock.close();
    if (!error.empty()) {
        set_state(State::Failed);
        emit error_occurred(QStringLiteral("Scan error: ") + QString::fromStdString(error));
        // -1 tells a failed scan from one that found nothing, which reports 0.
        emit scan_complete(-1);
        return;
    }
    set_state(State::Finished);
    emit scan_complete(devices_found);
}
