#pragma once
// The network configuration's one flow: reading the block, writing it,
// reading it back, the flash operations and the reboot, with the log lines
// of each. The Network Config tab and lidarctl drive the same object.
//
// Single steps (the tab's buttons) send one command with its lines and wait
// for nothing: the reply comes when it comes, and whatever answers a request
// of these codes is interpreted (take_replies). A successful write, save,
// reload or factory reset is followed by a new read; a clear is not.
//
// Checked jobs (lidarctl, the station, the library) run the same steps with a
// reply time limit and follow their own requests only: `read` reads the
// block; `change` reads it, types the given fields over it, writes it, reads
// it back and checks the board holds what was written, then, when asked,
// saves it to flash (and checks the read that follows) and reboots the board.
// No dialogs here: the caller brings the user's answers.

#include "device/network_config_change.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

class DeviceSession;
enum class LinkState;
class QTimer;

class NetworkConfigFlow : public QObject {
    Q_OBJECT
public:
    // Idle until a checked job starts; a job ends in Succeeded or Failed.
    enum class State {
        Idle,
        Reading,
        Writing,
        ReadingBack,
        Saving,
        Succeeded,
        Failed
    };
    Q_ENUM(State)
    // Why a checked job failed.
    enum class Failure {
        None,
        NoReply,
        Refused,
        BadReply,
        BuildFailed,
        Implausible,
        Mismatch
    };

    explicit NetworkConfigFlow(DeviceSession& session, QObject* parent = nullptr);

    // Makes this flow the session's interpreter of every reply with a
    // network-configuration code that answers a request (the window's).
    // Without it the flow interprets the answers to its own requests only.
    void take_replies();

    // ---- single steps: true when the command went out ----
    bool request_config();
    // Logs the write's lines and sends the block; a block that cannot be
    // built logs why (build_error()) and sends nothing.
    bool write_config(const NetworkConfigForm& form);
    // NET_CONFIG_SAVE_FLASH, _RELOAD_FLASH, _CLEAR_FLASH or _FACTORY_RESET.
    bool flash_operation(int cmd);
    // A reply with one of the six codes. A read cut short inside the block
    // throws DecodeError, which the dispatcher reports.
    void interpret(int cmd, const QByteArray& data);
    QString build_error() const { return build_error_; }

    // ---- checked jobs ----
    // 0 waits for ever.
    void set_reply_timeout(double seconds) { reply_timeout_s_ = seconds; }
    void read();
    void change(const NetworkConfigChange& change);
    State state() const { return state_; }
    bool is_running() const { return state_ != State::Idle && state_ != State::Succeeded && state_ != State::Failed; }
    Failure failure() const { return failure_; }
    QString error() const { return error_; }
    // The block read first; the block written; the last block read after it.
    const std::optional<NetworkConfig>& before() const { return before_; }
    const std::optional<NetworkConfig>& written() const { return written_; }
    const std::optional<NetworkConfig>& read_back() const { return read_back_; }
    bool saved() const { return saved_; }
    bool rebooted() const { return rebooted_; }

signals:
    void state_changed(NetworkConfigFlow::State state);
    // A complete, successful read.
    void config_read(const NetworkConfig& config);
    // Text to add below the configuration pane (a failure or a status).
    void pane_appended(const QString& text);
    // A short text for a live progress line.
    void progress(const QString& text);

private:
    // What the last reply said.
    struct Reading {
        bool ok = false;
        std::optional<NetworkConfig> config;
        QString error;
        uint64_t read_again = 0;  // the read it sent, 0 when none went out
    };
    std::string take(int cmd, const QByteArray& data);
    // write_config; with `judged_against`, a block implausible_network_change
    // refuses is not sent (veto_ says why).
    bool write_block(const NetworkConfigForm& form, const NetworkConfig* judged_against);
    bool send(int cmd, const QByteArray& payload = QByteArray());
    void start_job(bool change);
    void await(int cmd, State state);
    void on_answered(quint64 request, int reply_cmd, const QByteArray& payload);
    void on_link_state_changed(LinkState state);
    void advance();
    void write();
    void after_check();
    void finish(Failure failure, const QString& error);
    void set_state(State state);

    DeviceSession& session_;
    bool routed_ = false;
    QString build_error_;
    QString veto_;
    uint64_t last_request_ = 0;
    Reading last_;

    double reply_timeout_s_ = 0.0;
    QTimer* timeout_;
    State state_ = State::Idle;
    bool changing_ = false;
    NetworkConfigChange change_;
    uint64_t awaited_ = 0;
    int awaited_cmd_ = 0;
    Failure failure_ = Failure::None;
    QString error_;
    std::optional<NetworkConfig> before_;
    std::optional<NetworkConfig> written_;
    std::optional<NetworkConfig> read_back_;
    bool save_pending_ = false;
    bool saved_ = false;
    bool rebooted_ = false;
};
