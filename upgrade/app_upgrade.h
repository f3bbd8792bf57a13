#pragma once
// The packet-by-packet upgrade through the running application, over the
// command link: OTA_START, one OTA_DATA per 256-byte packet, OTA_VERIFY.
//
// Stop-and-wait and driven by the replies: the session routes every reply to
// OTA_START, OTA_DATA, OTA_VERIFY and OTA_STATUS here (parse_ota_response),
// and each accepted one schedules the next frame after its pause. A pause
// counts from the moment the link read the reply off the socket, not from
// when the window got round to it, and ends on a deadline of the steady
// clock, never earlier. No reply has a time limit; the user ends a stalled
// upgrade with Cancel.
//
// A reply is acted on when it answers an OTA frame the tool sent and that has
// had no answer yet: a frame of the upgrade, a status query, or one sent by
// hand (the Advanced tab's custom command) -- also after Cancel, and whether
// or not an upgrade runs. Any other one (repeated, unasked) only adds a line
// saying so to the communication log, and changes nothing. A NACK or ERROR
// that answers a START, DATA or VERIFY ends the upgrade as refused.
//
// It also holds the image loaded for this path (the tab loads it). No
// widgets and no boxes: the tab shows what the state and the signals say,
// and asks the user before it calls ota_start_upgrade.

#include "core/deadline_timer.h"
#include "core/log_line.h"
#include "upgrade/firmware_codec.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class DeviceSession;

class AppUpgrade : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,
        Starting,
        Uploading,
        Verifying,
        Succeeded,
        Failed
    };
    Q_ENUM(State)

    explicit AppUpgrade(DeviceSession& session, QObject* parent = nullptr);
    ~AppUpgrade() override;
    State state() const { return state_; }
    // An upgrade of this tool's runs. Not the same as the state: a START the
    // board accepted that was sent by hand shows "Uploading..." while nothing
    // is uploaded. Changes only together with the state.
    bool is_running() const { return ota_in_progress_; }
    // What the status shows for the state: its own text, or the failure's
    // reason; empty before the first upgrade.
    QString status_text() const;

    // ---- the loaded image ----
    // A successful load: the image, its CRC-32 and its packet count.
    void set_firmware(const QByteArray& image);
    // A rejected load: the image becomes absent; CRC and packet count stay.
    void clear_firmware() { ota_firmware_data_.reset(); }
    const std::optional<QByteArray>& ota_firmware_data() const { return ota_firmware_data_; }
    uint32_t ota_firmware_crc() const { return ota_firmware_crc_; }
    int ota_total_packets() const { return ota_total_packets_; }
    bool ota_in_progress() const { return is_running(); }
    int ota_current_packet() const { return ota_current_packet_; }

    // ---- the upgrade ----
    // Why an upgrade cannot start now ("Not connected to device", "No
    // firmware file loaded", "OTA already in progress"), or empty.
    QString start_refusal() const;
    // The question to confirm a start with: size, CRC and packet count.
    QString confirm_text() const;
    // Starts at once (the caller has asked the user); false and `refused`
    // when start_refusal() says why not.
    bool ota_start_upgrade();
    void ota_send_start();
    void ota_send_next_packet();
    void ota_send_verify();
    void ota_cancel_upgrade();
    void ota_get_status();
    // Interprets a reply that answers a request; see above for the others.
    // Throws (the dispatcher reports it) when an accepted DATA reply comes
    // while no image has ever given a packet count.
    void parse_ota_response(int cmd, const QByteArray& data);
    // An empty message on failure gives "Failed" as the status and logs
    // "Unknown error".
    void ota_finish(bool success, const QString& message = QString());
    // The reason of the last failure as the status shows it ("Failed" when
    // none was given).
    QString failure() const { return failure_; }
    // When this flow last handed a frame (START, DATA or VERIFY) to the link
    // to write, on the steady clock (core/clock.h, nanoseconds); 0 before the
    // first.
    int64_t last_sent_ns() const { return last_sent_ns_; }

signals:
    // One line for the upgrade log, with its level.
    void log(const LogLine& line);
    // Each change of state; `status_text()` follows it, and so does
    // `is_running()` when it changes.
    void state_changed(AppUpgrade::State state);
    // A request that could not be carried out: the text says why.
    void refused(const QString& text);
    void progress_changed(int value);
    // The progress bar's text (a fixed text per accepted packet).
    void progress_format_changed(const QString& format);

private:
    void set_state(State state);
    // A NACK or ERROR answered an OTA frame the tool sent.
    void on_refusal(int request_cmd, const QByteArray& payload);
    // ota_send_next_packet `ms` after the reply being handled arrived (or
    // after now, for a reply not read by the link), unless the upgrade ends
    // first.
    void schedule_next_packet(int ms);
    // session_.send, noting when the frame went out.
    bool send(int cmd, const QByteArray& payload = QByteArray());

    DeviceSession& session_;
    State state_ = State::Idle;
    QString failure_;
    std::optional<QByteArray> ota_firmware_data_;
    uint32_t ota_firmware_crc_ = 0;
    int ota_total_packets_ = 0;
    bool ota_in_progress_ = false;
    int ota_current_packet_ = 0;
    int64_t last_sent_ns_ = 0;
    // Sends the next packet; stopped when the upgrade ends, so a step left
    // over from an upgrade that ended never drives a new one.
    std::unique_ptr<DeadlineTimer> next_packet_;
};
