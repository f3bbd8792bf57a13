/*
 * Runs the device's network configuration exchange over the session, either as single commands or
 * as a checked job that reads, writes, reads back, saves and reboots. A job is a state machine: a
 * step sends its command, await() stores the request's id, and on_answered() lets only the reply
 * with that id reach advance(), which picks the next step. take() turns a reply into log lines,
 * signals and `last_`, the one place advance() looks for the outcome. Sending reports through
 * `last_request_`, where 0 means nothing went out. A job ends in finish(), and its result fields
 * stay readable until the next job starts.
 */
#include "device/network_config_flow.h"

#include "core/bytes.h"
#include "device/device_reset.h"
#include "device/network_config_texts.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "session/dispatch_codec.h"

#include <QTimer>
#include <cmath>

namespace {
// The last error line of a decoder, without its marker, as the reason of a failure.
QString last_error(const QVector<LogLine>& log, const QString& fallback)
{
    // Scans backwards so that the latest error wins. "[X] Response too short: 2 bytes" comes back
    // as "Response too short: 2 bytes", while a text without the marker is returned whole.
    for (int i = log.size() - 1; i >= 0; --i) {
        if (log[i].level == Level::Error) {
            QString t = log[i].text;
            if (t.startsWith(QLatin1String("[X] ")))
                t = t.mid(4);
            return t;
        }
    }
    return fallback;
}

// Doubles as the list of codes flash_operation() accepts: for another code the null result stops
// it before anything is sent.
const char* flash_sent_line(int cmd)
{
    switch (cmd) {
    case TcpCommand::NET_CONFIG_SAVE_FLASH: return "Saving configuration to Flash...";
    case TcpCommand::NET_CONFIG_RELOAD_FLASH: return "Reloading configuration from Flash...";
    case TcpCommand::NET_CONFIG_CLEAR_FLASH: return "Clearing Flash configuration...";
    case TcpCommand::NET_CONFIG_FACTORY_RESET: return "Factory reset requested...";
    default: return nullptr;
    }
}
}  // namespace

NetworkConfigFlow::NetworkConfigFlow(DeviceSession& session, QObject* parent)
    : QObject(parent),
      session_(session),
      timeout_(new QTimer(this))
{
    // Qt needs the enum registered to carry it through queued connections of state_changed.
    qRegisterMetaType<NetworkConfigFlow::State>();
    timeout_->setSingleShot(true);
    timeout_->setTimerType(Qt::PreciseTimer);
    // `awaited_` is the guard here: 0 means the job waits for nothing, so a late timeout must not
    // fail it. The request is withdrawn while its id is still known, then the id is cleared.
    connect(timeout_, &QTimer::timeout, this, [this] {
        if (awaited_ == 0)
            return;
        // A reply that comes after all answers nothing of this job's.
        session_.withdraw_request(awaited_);
        awaited_ = 0;
        finish(Failure::NoReply, QStringLiteral("no reply within %1 s").arg(reply_timeout_s_, 0, 'f', 1));
    });
    // The session announces answers to requests of other senders too; on_answered() drops those
    // whose id is not the awaited one.
    connect(&session_, &DeviceSession::request_answered, this,
            [this](quint64 request, int, int reply_cmd, const QByteArray& payload) {
                on_answered(request, reply_cmd, payload);
            });
    connect(&session_, &DeviceSession::link_state_changed, this, &NetworkConfigFlow::on_link_state_changed);
}

void NetworkConfigFlow::take_replies()
{
    // Tells on_answered() that interpret() already fills `last_`. Without the flag a job's reply
    // would be taken twice, doubling its log lines and sending a second follow-up read.
    routed_ = true;
    session_.route_answers({TcpCommand::NET_CONFIG_GET, TcpCommand::NET_CONFIG_SET, TcpCommand::NET_CONFIG_SAVE_FLASH,
                            TcpCommand::NET_CONFIG_RELOAD_FLASH, TcpCommand::NET_CONFIG_CLEAR_FLASH,
                            TcpCommand::NET_CONFIG_FACTORY_RESET},
                           [this](int cmd, const QByteArray& d) { interpret(cmd, d); });
}

bool NetworkConfigFlow::send(int cmd, const QByteArray& payload)
{
    // Cleared first so that a failed send cannot leave the id of an earlier request behind, which
    // await() would then wait for.
    last_request_ = 0;
    return session_.send(cmd, payload, &last_request_);
}

// ---- single steps ----------------------------------------------------------------

bool NetworkConfigFlow::request_config()
{
    session_.log_info(QStringLiteral("Requesting network configuration..."));
    if (!send(TcpCommand::NET_CONFIG_GET)) {
        session_.log_error(QStringLiteral("[X] Failed to send request"));
        return false;
    }
    session_.log_info(QStringLiteral("[OK] Request sent successfully"));
    return true;
}

bool NetworkConfigFlow::write_config(const NetworkConfigForm& form)
{
    return write_block(form, nullptr);
}

// Leaves its outcome in members as well as in the return value: `build_error_` for a block that
// could not be built, `veto_` for one judged implausible, `last_request_` for the send. write()
// reads those members, so they are reset or overwritten before the first early return.
bool NetworkConfigFlow::write_block(const NetworkConfigForm& form, const NetworkConfig* judged_against)
{
    last_request_ = 0;
    veto_.clear();
    const NetworkConfigWrite w = plan_network_config_write(form);
    build_error_ = w.error;
    // The lines are logged before the error is looked at, because a plan can fail after its lines
    // were made.
    for (const QString& line : w.log_lines)
        session_.log_info(line);
    if (!w.ok()) {
        session_.log_error(QStringLiteral("[X] Failed to build config: ") + w.error);
        return false;
    }
    // Decoding the encoded block gives the values as the 40 bytes hold them, so after_check()
    // compares two decoded blocks. This happens before the plausibility check, which needs the
    // decoded form.
    written_ = decode_network_config_block(w.block, 0);
    if (judged_against) {
        veto_ = implausible_network_change(*judged_against, *written_);
        if (!veto_.isEmpty())
            return false;
    }
    if (!send(TcpCommand::NET_CONFIG_SET, w.block)) {
        session_.log_error(QStringLiteral("[X] Failed to send configuration"));
        return false;
    }
    session_.log_info(QStringLiteral("[OK] Configuration command sent"));
    return true;
}

bool NetworkConfigFlow::flash_operation(int cmd)
{
    const char* line = flash_sent_line(cmd);
    if (!line || !send(cmd))
        return false;
    session_.log_info(QString::fromLatin1(line));
    return true;
}

// Only a block that fails to decode throws. A short reply or a reported failure ends as an error
// in `last_` and in the log, and returns normally.
void NetworkConfigFlow::interpret(int cmd, const QByteArray& data)
{
    const std::string decode_error = take(cmd, data);
    if (!decode_error.empty())
        throw DecodeError(decode_error);
}

// Interprets one reply, replacing `last_` completely so that no config or error of an earlier
// reply survives. The returned text is non-empty only for a decode error; interpret() turns it
// into an exception and on_answered() into a log line.
std::string NetworkConfigFlow::take(int cmd, const QByteArray& data)
{
    last_ = Reading();
    if (cmd == TcpCommand::NET_CONFIG_GET) {
        const NetworkConfigRead r = network_config_read(data);
        session_.log().append(r.log);
        if (!r.append_text.isEmpty())
            emit pane_appended(r.append_text);
        if (!r.config) {
            // A decode error is not among the reader's log lines, so it is used directly; for the
            // other failures the reason is the reader's last error line.
            last_.error = !r.decode_error.empty()
                              ? QStringLiteral("Failed to parse response: ") + QString::fromStdString(r.decode_error)
                              : last_error(r.log, QStringLiteral("network configuration unreadable"));
            return r.decode_error;
        }
        last_.ok = true;
        last_.config = r.config;
        emit config_read(*r.config);
        return std::string();
    }
    const NetworkConfigStatus s =
        cmd == TcpCommand::NET_CONFIG_SET ? network_config_set_status(data) : network_config_flash_status(cmd, data);
    session_.log().append(s.log);
    // A status reply counts as successful exactly when its log has no error line, hence the empty
    // fallback.
    last_.error = last_error(s.log, QString());
    last_.ok = last_.error.isEmpty();
    if (!s.append_text.isEmpty())
        emit pane_appended(s.append_text);
    // The follow-up read is sent from here, for single steps and jobs alike. Its id is kept so
    // that a job can wait for this read instead of sending another; it stays 0 if the send fails.
    if (s.read_again && request_config())
        last_.read_again = last_request_;
    return std::string();
}

// ---- checked jobs ----------------------------------------------------------------

void NetworkConfigFlow::read()
{
    start_job(false);
}

void NetworkConfigFlow::change(const NetworkConfigChange& change)
{
    change_ = change;
    start_job(true);
}

// Clears the results of the previous job before the first request. A plain read leaves `change_`
// as it was, which does no harm since `changing_` and `save_pending_` are then false.
void NetworkConfigFlow::start_job(bool change)
{
    changing_ = change;
    failure_ = Failure::None;
    error_.clear();
    before_.reset();
    written_.reset();
    read_back_.reset();
    save_pending_ = change && change_.save;
    saved_ = false;
    rebooted_ = false;
    emit progress(QStringLiteral("reading the network configuration…"));
    // The return value is not needed: a failed send leaves `last_request_` at 0, and await() turns
    // that into a failure.
    request_config();
    await(TcpCommand::NET_CONFIG_GET, State::Reading);
}

// Waits for the answer to the request just sent.
void NetworkConfigFlow::await(int cmd, State state)
{
    awaited_ = last_request_;
    awaited_cmd_ = cmd;
    // The state is set before the failure branch because finish() ignores calls while no job is
    // running.
    set_state(state);
    if (awaited_ == 0) {
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, this,
                           [this] { finish(Failure::NoReply, QStringLiteral("the command could not be sent")); });
        return;
    }
    // Seconds become rounded milliseconds, so 2.5 starts a 2500 ms timer; with 0 no timer runs.
    // Each awaited reply gets the full limit anew.
    if (reply_timeout_s_ > 0)
        timeout_->start(int(std::lround(reply_timeout_s_ * 1000.0)));
}

void NetworkConfigFlow::on_answered(quint64 request, int reply_cmd, const QByteArray& payload)
{
    if (awaited_ == 0 || request != awaited_)
        return;
    // Cleared before advance(), which may already set the id of the next request.
    awaited_ = 0;
    timeout_->stop();
    // Refusals are handled before take(), whose parsers expect the layout of a regular reply.
    if (reply_cmd == TcpCommand::NACK || reply_cmd == TcpCommand::ERROR) {
        finish(Failure::Refused,
               QStringLiteral("the board refused %1: %2").arg(TcpCommand::get_name(awaited_cmd_), nack_line(payload)));
        return;
    }
    // The session's interpreter has taken it already when it is this flow.
    if (!routed_) {
        const std::string decode_error = take(reply_cmd, payload);
        if (!decode_error.empty())
            session_.log_error(last_.error);
    }
    advance();
}

void NetworkConfigFlow::on_link_state_changed(LinkState state)
{
    if (awaited_ != 0 && link_down(state)) {
        awaited_ = 0;
        timeout_->stop();
        finish(Failure::NoReply, QStringLiteral("the connection was closed"));
    }
}

// The awaited reply is in `last_`.
void NetworkConfigFlow::advance()
{
    switch (state_) {
    case State::Reading:
        if (!last_.config)
            return finish(Failure::BadReply, last_.error);
        before_ = last_.config;
        if (!changing_)
            return finish(Failure::None, QString());
        return write();
    case State::Writing:
    case State::Saving:
        if (!last_.ok)
            return finish(Failure::BadReply, !last_.error.isEmpty()     ? last_.error
                                             : state_ == State::Writing ? QStringLiteral("the write failed")
                                                                        : QStringLiteral("Save to Flash failed"));
        if (state_ == State::Saving)
            saved_ = true;
        // A successful change is followed by a read: that read is the check.
        emit progress(QStringLiteral("reading the configuration back…"));
        // take() has already sent this read, so only its id is handed to await(). If that send
        // failed the id is 0 and the job ends in NoReply.
        last_request_ = last_.read_again;
        return await(TcpCommand::NET_CONFIG_GET, State::ReadingBack);
    case State::ReadingBack:
        if (!last_.config)
            return finish(Failure::BadReply, last_.error);
        read_back_ = last_.config;
        return after_check();
    default: return;
    }
}

// Types the change over the block just read, so fields it does not name keep the board's values.
// With `force` no block is passed to judge against, which skips the plausibility check.
void NetworkConfigFlow::write()
{
    emit progress(QStringLiteral("writing the network configuration…"));
    write_block(network_config_form(*before_, change_), change_.force ? nullptr : &*before_);
    if (!build_error_.isEmpty())
        return finish(Failure::BuildFailed, QStringLiteral("Failed to build config: ") + build_error_);
    if (!veto_.isEmpty())
        return finish(Failure::Implausible, veto_ + QStringLiteral(" (nothing written; --force writes it)"));
    await(TcpCommand::NET_CONFIG_SET, State::Writing);
}

// Reached after each read-back: once after the write and, if saving was asked for, once more after
// the save. The comparison runs both times, so the reboot is only sent when the latest read
// matched.
void NetworkConfigFlow::after_check()
{
    const QStringList mismatch = differing_network_fields(*written_, *read_back_);
    if (!mismatch.isEmpty())
        return finish(Failure::Mismatch, mismatch.join(QLatin1Char(',')));
    if (save_pending_) {
        // Cleared before the save so that the second pass goes on to the reboot instead of saving
        // again.
        save_pending_ = false;
        emit progress(QStringLiteral("saving to flash…"));
        flash_operation(TcpCommand::NET_CONFIG_SAVE_FLASH);
        return await(TcpCommand::NET_CONFIG_SAVE_FLASH, State::Saving);
    }
    if (change_.reboot) {
        // The job's own flag is the answer the tab asks the user for.
        if (!reset_device(session_, true))
            return finish(Failure::NoReply, QStringLiteral("the reboot command could not be sent"));
        // Means that the command went out; the job does not wait for the board to come back.
        rebooted_ = true;
    }
    finish(Failure::None, QString());
}

void NetworkConfigFlow::finish(Failure failure, const QString& error)
{
    // The first outcome stands: a call that arrives after the job has ended changes nothing.
    if (!is_running())
        return;
    awaited_ = 0;
    timeout_->stop();
    failure_ = failure;
    error_ = error;
    // Comes last because state_changed is emitted inside it, and its receivers read failure() and
    // error().
    set_state(failure == Failure::None ? State::Succeeded : State::Failed);
}

void NetworkConfigFlow::set_state(State state)
{
    if (state == state_)
        return;
    state_ = state;
    emit state_changed(state);
}
