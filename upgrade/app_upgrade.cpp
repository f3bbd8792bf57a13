/*
 * Runs a firmware upgrade as a chain of frame, reply and pause. ota_start_upgrade sends the first
 * frame; after that parse_ota_response moves the chain on by arming next_packet_, whose callback
 * sends the packet numbered ota_current_packet_ or, when none is left, the verify request.
 * Refusals come in separately, through the session's request_answered signal. Success, failure,
 * refusal and cancelling all meet in ota_finish, which clears the running flag and stops the
 * timer. What happens is told through signals, and the members behind them are set before
 * state_changed goes out.
 */
#include "upgrade/app_upgrade.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/deadline_timer.h"
#include "core/timings.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/dispatch_codec.h"

#include <QPointer>
#include <algorithm>
#include <stdexcept>

namespace {
const QString RULE(40, QLatin1Char('='));
constexpr Level INFO = Level::Info;
constexpr Level SUCCESS = Level::Success;
constexpr Level ERROR_LEVEL = Level::Error;
constexpr Level WARNING = Level::Warning;

QString hex8(uint32_t v)
{
    // Pads to eight digits: 0x1A2B becomes 00001A2B. Callers put the 0x in front themselves, so
    // toUpper does not touch its x.
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}
}  // namespace

AppUpgrade::AppUpgrade(DeviceSession& session, QObject* parent)
    : QObject(parent),
      session_(session),
      next_packet_(std::make_unique<DeadlineTimer>(this, [this] { ota_send_next_packet(); }))
{
    // The session outlives the tab in some set-ups (tests): a reply that comes
    // after this object is gone is only logged by the session.
    QPointer<AppUpgrade> self(this);
    session_.route_answers(
        {TcpCommand::OTA_START, TcpCommand::OTA_DATA, TcpCommand::OTA_VERIFY, TcpCommand::OTA_STATUS},
        [self](int cmd, const QByteArray& payload) {
            if (self)
                self->parse_ota_response(cmd, payload);
        });
    // Normal replies take the route above; this connection picks out the refusals, which carry a
    // reply code of their own and are told apart by the request they answer. With this object as
    // context, Qt drops the connection when it is destroyed, so no guard is needed here.
    connect(&session_, &DeviceSession::request_answered, this,
            [this](quint64, int request_cmd, int reply_cmd, const QByteArray& payload) {
                if (reply_cmd == TcpCommand::NACK || reply_cmd == TcpCommand::ERROR)
                    on_refusal(request_cmd, payload);
            });
}

void AppUpgrade::on_refusal(int request_cmd, const QByteArray& payload)
{
    // OTA_CANCEL is not in this list either, so a refused cancel leaves the state as
    // ota_cancel_upgrade set it.
    if (request_cmd != TcpCommand::OTA_START && request_cmd != TcpCommand::OTA_DATA &&
        request_cmd != TcpCommand::OTA_VERIFY)
        return;  // a refused status query changes nothing
    const QString nack = nack_line(payload);
    emit log(LogLine{ERROR_LEVEL, QStringLiteral("%1 refused: %2").arg(TcpCommand::get_name(request_cmd), nack)});
    // The same text goes to the log and into failure_, so the status names the device's reason.
    ota_finish(false, nack);
}

AppUpgrade::~AppUpgrade() = default;

void AppUpgrade::schedule_next_packet(int ms)
{
    // The window may have been busy when the reply came (painting, the log):
    // that time is part of the pause, not added to it.
    const int64_t received = session_.frame_received_ns();
    // A reply read at 1000 ms and handled at 1030 ms with a pause of 50 ms sends at 1050 ms, 20 ms
    // from now. The product is taken in 64 bits because 3000 ms is already 3,000,000,000 ns, too
    // much for a 32-bit int.
    next_packet_->start_until((received > 0 ? received : monotonic_ns()) + int64_t(ms) * 1000000);
}

bool AppUpgrade::send(int cmd, const QByteArray& payload)
{
    // Taken before the call, so the time spent sending does not shift the stamp. It is stored only
    // on success: a failed send leaves the previous value. Status and cancel requests go straight
    // to session_.send and do not touch it.
    const int64_t now = monotonic_ns();
    if (!session_.send(cmd, payload))
        return false;
    last_sent_ns_ = now;
    return true;
}

void AppUpgrade::set_firmware(const QByteArray& image)
{
    // Image, CRC and packet count are replaced together because the start frame announces the
    // size, the CRC and the count, which have to describe the same bytes.
    ota_firmware_data_ = image;
    ota_firmware_crc_ = ota_calc_crc32(image);
    ota_total_packets_ = ota_packet_count(image.size());
}

void AppUpgrade::set_state(State state)
{
    // Stored before the signal, so a slot that asks for state() or status_text() gets the new one.
    state_ = state;
    emit state_changed(state);
}

QString AppUpgrade::status_text() const
{
    switch (state_) {
    case State::Idle: break;
    case State::Starting: return QStringLiteral("Starting...");
    case State::Uploading: return QStringLiteral("Uploading...");
    case State::Verifying: return QStringLiteral("Verifying...");
    case State::Succeeded: return QStringLiteral("Complete!");
    case State::Failed: return failure_;
    }
    return QString();
}

QString AppUpgrade::start_refusal() const
{
    // The first reason that applies is the one reported: without a connection the user hears of
    // that, even if no image is loaded either.
    if (!session_.is_connected())
        return QStringLiteral("Not connected to device");
    if (!ota_firmware_data_)
        return QStringLiteral("No firmware file loaded");
    if (is_running())
        return QStringLiteral("OTA already in progress");
    return QString();
}

QString AppUpgrade::confirm_text() const
{
    return QStringLiteral("Start firmware upgrade?\n\nSize: %1 bytes\nCRC: 0x%2\nPackets: %3")
        .arg(ota_firmware_data_ ? ota_firmware_data_->size() : 0)
        .arg(hex8(ota_firmware_crc_))
        .arg(ota_total_packets_);
}

bool AppUpgrade::ota_start_upgrade()
{
    const QString refusal = start_refusal();
    if (!refusal.isEmpty()) {
        emit refused(refusal);
        return false;
    }
    // Reading the optional is valid here because start_refusal has just ruled out an absent image.
    const int size = ota_firmware_data_->size();
    // The flag, the counter and the old failure text are reset before the first signal, so no slot
    // sees leftovers of the previous run.
    ota_in_progress_ = true;
    ota_current_packet_ = 0;
    failure_.clear();
    emit progress_changed(0);
    set_state(State::Starting);

    emit log(LogLine{INFO, RULE});
    emit log(LogLine{INFO, QStringLiteral("Starting OTA upgrade...")});
    emit log(LogLine{INFO, QStringLiteral("Firmware size: %1 bytes").arg(size)});
    emit log(LogLine{INFO, QStringLiteral("CRC32: 0x%1").arg(hex8(ota_firmware_crc_))});
    emit log(LogLine{INFO, QStringLiteral("Total packets: %1").arg(ota_total_packets_)});
    ota_send_start();
    return true;
}

void AppUpgrade::ota_send_start()
{
    // This method is public and can be reached without ota_start_upgrade's checks; an absent image
    // is then announced with size 0.
    const int size = ota_firmware_data_ ? ota_firmware_data_->size() : 0;
    const QByteArray payload = build_ota_start_payload(uint32_t(size), uint16_t(ota_total_packets_), ota_firmware_crc_);
    emit log(LogLine{INFO, QStringLiteral("Sending OTA_START command...")});
    if (send(TcpCommand::OTA_START, payload)) {
        emit log(LogLine{INFO, QStringLiteral("OTA_START sent, waiting for response...")});
    } else {
        emit log(LogLine{ERROR_LEVEL, QStringLiteral("Failed to send OTA_START")});
        // No reply can follow a frame that was not sent, so the upgrade has to end here instead of
        // waiting for one.
        ota_finish(false);
    }
}

void AppUpgrade::ota_send_next_packet()
{
    // parse_ota_response arms the timer for any accepted START or DATA reply, even one to a frame
    // sent by hand. This test keeps such a timer from sending packets when no upgrade runs.
    if (!is_running())
        return;
    // Packets are numbered from 0: with a count of 4, packets 0 to 3 are sent, and the call that
    // finds the counter at 4 sends the verify request.
    if (ota_current_packet_ >= ota_total_packets_) {
        ota_send_verify();
        return;
    }
    // The image may have been replaced or rejected by a load meanwhile: never
    // send a packet of an image that is not there.
    if (!ota_firmware_data_) {
        emit log(
            LogLine{ERROR_LEVEL,
                    QStringLiteral("Firmware image no longer loaded, cannot send packet %1").arg(ota_current_packet_)});
        ota_finish(false, QStringLiteral("No firmware file loaded"));
        return;
    }
    // The counter is not advanced here but when the packet is accepted, so until then it names the
    // packet in flight.
    const QByteArray payload = build_ota_data_payload(*ota_firmware_data_, ota_current_packet_, APP_CHUNK_FILL);
    if (!send(TcpCommand::OTA_DATA, payload)) {
        emit log(LogLine{ERROR_LEVEL, QStringLiteral("Failed to send packet %1").arg(ota_current_packet_)});
        ota_finish(false);
    }
}

void AppUpgrade::ota_send_verify()
{
    emit log(LogLine{INFO, QStringLiteral("All packets sent, verifying...")});
    // Set before sending: if the send fails, ota_finish sets Failed afterwards, and that has to be
    // the state that stays.
    set_state(State::Verifying);
    if (!send(TcpCommand::OTA_VERIFY)) {
        emit log(LogLine{ERROR_LEVEL, QStringLiteral("Failed to send verify command")});
        ota_finish(false);
    }
}

void AppUpgrade::parse_ota_response(int cmd, const QByteArray& data)
{
    const OtaReply r = parse_ota_reply(cmd, data);
    // The line is dereferenced below for an Empty reply and for START and VERIFY, so
    // ota_reply_line has to supply one in those cases. Only STATUS allows for none.
    const std::optional<LogLine> line = ota_reply_line(cmd, r);
    if (r.kind == OtaReply::Kind::Empty) {
        // Ends nothing: a running upgrade keeps waiting, until Cancel.
        emit log(*line);
        return;
    }
    const Timings& t = timings();
    switch (cmd) {
    case TcpCommand::OTA_START:
        if (r.kind == OtaReply::Kind::Accepted) {
            // The pause runs from the reply, not from after the window has
            // shown it: painting overlaps the pause instead of adding to it.
            schedule_next_packet(t.app_ota_after_start_ms);
            emit log(*line);
            set_state(State::Uploading);
        } else {
            // Logged before ota_finish, so the device's answer stands above the closing rule and
            // the summary.
            emit log(*line);
            ota_finish(false, ota_start_error_name(r.error_code));
        }
        break;
    case TcpCommand::OTA_DATA:
        if (r.kind == OtaReply::Kind::Accepted) {
            // From here on the counter is both the number of accepted packets and the index of the
            // next one. The percentage is rounded down: 7 of 300 gives 700 / 300 = 2, and 299 of
            // 300 gives 99, so 100 appears only with the last packet.
            ++ota_current_packet_;
            // Without a packet count (no image was ever loaded: a DATA frame
            // sent by hand) there is no progress to compute.
            if (ota_total_packets_ == 0)
                throw std::domain_error("division by zero: no firmware image gives a packet count");
            schedule_next_packet(t.app_ota_after_data_ms);
            // Replies to frames sent by hand, or a load since the upgrade
            // began, may take the counter past the count: the bar never goes
            // beyond full.
            const int progress = int(std::min<qint64>(qint64(ota_current_packet_) * 100 / ota_total_packets_, 100));
            // The text first: a new value repaints the bar at once, with it.
            emit progress_format_changed(
                QStringLiteral("%1% - %2/%3 packets").arg(progress).arg(ota_current_packet_).arg(ota_total_packets_));
            emit progress_changed(progress);
            // Every tenth packet is logged, and the last: with 25 packets, lines appear at 10, 20
            // and 25.
            if (ota_current_packet_ % 10 == 0 || ota_current_packet_ == ota_total_packets_)
                emit log(LogLine{INFO, QStringLiteral("Progress: %1/%2 (%3%)")
                                           .arg(ota_current_packet_)
                                           .arg(ota_total_packets_)
                                           .arg(progress)});
        } else {
            // The counter has not moved for this reply, so it still names the packet that failed.
            emit log(LogLine{ERROR_LEVEL,
                             QStringLiteral("Packet %1 failed: error %2").arg(ota_current_packet_).arg(r.error_code)});
            ota_finish(false, QStringLiteral("Packet error %1").arg(r.error_code));
        }
        break;
    case TcpCommand::OTA_VERIFY:
        emit log(*line);
        if (r.kind == OtaReply::Kind::Accepted) {
            emit log(LogLine{SUCCESS, QStringLiteral("Device is rebooting with new firmware...")});
            // The accepted verify reply is the end of the upgrade; nothing here waits for the
            // device to come back after its reboot.
            ota_finish(true);
        } else {
            ota_finish(false, QStringLiteral("Verify error %1").arg(r.error_code));
        }
        break;
    // A status reply is only logged. It leaves state, counter and timer alone, so asking during an
    // upgrade does not disturb the chain.
    case TcpCommand::OTA_STATUS:
        if (line)
            emit log(*line);
        break;
    default: break;
    }
}

void AppUpgrade::ota_cancel_upgrade()
{
    if (!is_running())
        return;
    emit log(LogLine{WARNING, QStringLiteral("Cancelling OTA...")});
    // Sent before ota_finish, which then stops the timer, so no waiting packet follows the cancel
    // frame.
    session_.send(TcpCommand::OTA_CANCEL);  // its result does not matter: the upgrade ends here
    ota_finish(false, QStringLiteral("Cancelled by user"));
}

void AppUpgrade::ota_get_status()
{
    if (!session_.is_connected()) {
        emit refused(QStringLiteral("Not connected to device"));
        return;
    }
    if (!session_.send(TcpCommand::OTA_STATUS))
        emit log(LogLine{ERROR_LEVEL, QStringLiteral("Failed to send status request")});
}

void AppUpgrade::ota_finish(bool success, const QString& message)
{
    // Cleared before set_state emits, so slots of state_changed already see is_running() as false.
    ota_in_progress_ = false;
    // A pause may still be running, for instance after a cancel between two packets. Left armed,
    // it would fire into an upgrade started soon after and send a packet out of turn.
    next_packet_->stop();
    if (success) {
        emit progress_changed(100);
        emit log(LogLine{INFO, RULE});
        emit log(LogLine{SUCCESS, QStringLiteral("OTA upgrade completed successfully!")});
        set_state(State::Succeeded);
    } else {
        // Set before set_state because status_text() returns this text for Failed, and slots may
        // read it at once.
        failure_ = message.isEmpty() ? QStringLiteral("Failed") : message;
        set_state(State::Failed);
        emit log(LogLine{INFO, RULE});
        emit log(LogLine{ERROR_LEVEL, QStringLiteral("OTA upgrade failed: %1")
                                          .arg(message.isEmpty() ? QStringLiteral("Unknown error") : message)});
    }
}
