#include "session/device_session.h"

#include "link/tcp_client.h"
#include "link/tcp_command.h"
#include "session/dispatch_codec.h"

#include <QMetaType>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {
// Without a window nobody can answer a box: every question is declined and
// every file dialog cancelled.
class NoDialogs : public Dialogs {
public:
    void warning(QWidget*, const QString&, const QString&, TextFormat) override {}
    bool question(QWidget*, const QString&, const QString&, bool, TextFormat) override { return false; }
    bool warning_question(QWidget*, const QString&, const QString&, bool, TextFormat) override { return false; }
    void information(QWidget*, const QString&, const QString&) override {}
    QString open_file(QWidget*, const QString&, const QString&) override { return QString(); }
    QString save_file(QWidget*, const QString&, const QString&, const QString&) override { return QString(); }
};
}  // namespace

DeviceSession::DeviceSession(QObject* parent)
    : QObject(parent),
      log_(new CommunicationLog(this)),
      dialogs_(std::make_unique<NoDialogs>())
{
    qRegisterMetaType<PacketInfo>("PacketInfo");
    qRegisterMetaType<DeviceTarget>("DeviceTarget");
    qRegisterMetaType<LinkState>("LinkState");
    link_ = new TcpClient(this);
    connect(link_, &TcpClient::connected, this, &DeviceSession::on_link_connected);
    connect(link_, &TcpClient::disconnected, this, &DeviceSession::on_link_disconnected);
    connect(link_, &TcpClient::data_received, this, &DeviceSession::on_data_received);
    connect(link_, &TcpClient::error_occurred, this, &DeviceSession::on_link_error);
    connect(link_, &TcpClient::attempt_finished, this, [this] {
        if (state_ == LinkState::Connecting)
            set_state(link_->is_connected() ? LinkState::Connected : LinkState::Lost);
    });
    link_->set_ui_busy([this] { return log_->view_behind(); });
}

DeviceSession::~DeviceSession()
{
    // The process normally ends without tearing the session down; when it is
    // destroyed (tests), the receive loop ends before the client goes.
    link_->blockSignals(true);
    link_->disconnect_from_device();
    link_->wait();
}

// --- command link ---

bool DeviceSession::send(int cmd, const QByteArray& payload, uint64_t* request)
{
    if (!link_->send_command(cmd, payload))
        return false;
    // Replies are handled on this thread: none can come before this returns.
    const uint64_t id = pending_.add(cmd);
    if (request)
        *request = id;
    return true;
}

void DeviceSession::set_state(LinkState state)
{
    if (state == state_)
        return;
    state_ = state;
    emit link_state_changed(state_);
}

void DeviceSession::connect_to(const QString& host, int port)
{
    if (!target_.same_endpoint(host, port)) {
        // Another device: what was known of the old one no longer holds,
        // unless the device told its MAC over a link to this very address.
        DeviceTarget t = target_;
        t.host = host;
        t.command_port = port;
        if (!mac_learned_at(host, port))
            t.mac.clear();
        mac_link_host_.clear();
        update_target(t);
    }
    pending_.clear();
    if (link_->connect_to_device(host, port))
        set_state(LinkState::Connecting);
    else if (!link_->is_connected())
        set_state(LinkState::Lost);
}

void DeviceSession::disconnect_from_device()
{
    pending_.clear();
    set_state(LinkState::Closed);
    link_->disconnect_from_device();
}

QString DeviceSession::link_host() const
{
    return link_->host;
}

int DeviceSession::link_port() const
{
    return link_->port;
}

void DeviceSession::set_entered_endpoint(const QString& host, int port)
{
    entered_host_ = host;
    entered_port_ = port;
}

void DeviceSession::on_link_connected()
{
    set_state(LinkState::Connected);
}

void DeviceSession::on_link_disconnected()
{
    // Nothing sent over a link that has closed can be answered any more.
    pending_.clear();
    // The link reports its end once more when its receive loop is done; the
    // state changed already then.
    if (state_ != LinkState::Closed)
        set_state(LinkState::Lost);
}

void DeviceSession::on_link_error(const QString& message)
{
    // A failed attempt has ended before its error box shows.
    if (state_ == LinkState::Connecting && !link_->is_connecting)
        set_state(LinkState::Lost);
    report_error(message);
}

// --- communication log and dialogs ---

void DeviceSession::log_info(const QString& message)
{
    log_->info(message);
}

void DeviceSession::log_error(const QString& message)
{
    log_->error(message);
}

void DeviceSession::report_error(const QString& message)
{
    // Every failure keeps its own line. The box runs an event loop of its
    // own: what comes meanwhile is handled inside it, and may fail the same
    // way again; that opens no second box on top of the first (a device that
    // keeps failing would otherwise stack up a box per failure).
    log_->error(message);
    if (!open_error_boxes_.insert(message).second)
        return;
    dialogs_->warning(nullptr, QStringLiteral("Error"), message);
    open_error_boxes_.erase(message);
}

void DeviceSession::clear_log()
{
    log_->clear();
}

void DeviceSession::set_dialogs(std::unique_ptr<Dialogs> dialogs)
{
    dialogs_ = dialogs ? std::move(dialogs) : std::make_unique<NoDialogs>();
}

// --- replies ---

void DeviceSession::add_route(std::initializer_list<int> codes, ReplyHandler handler, bool answers_only)
{
    for (int code : codes) {
        if (code == TcpCommand::NACK || code == TcpCommand::ERROR || routes_.count(code))
            throw std::logic_error("reply code " + std::to_string(code) + " already has an interpreter");
    }
    for (int code : codes)
        routes_[code] = Route{handler, answers_only};
}

void DeviceSession::route(std::initializer_list<int> codes, ReplyHandler handler)
{
    add_route(codes, std::move(handler), false);
}

void DeviceSession::route_answers(std::initializer_list<int> codes, ReplyHandler handler)
{
    add_route(codes, std::move(handler), true);
}

void DeviceSession::on_data_received(const QByteArray& payload, const PacketInfo& info)
{
    log_->packet(TcpCommand::get_name(info.cmd), info);
    log_->info(rx_dump_line(payload));
    // Handled all the same, but the engineer is to see that it came damaged.
    if (!info.crc_ok)
        log_->warning(crc_mismatch_line(TcpCommand::get_name(info.cmd), payload, info));
    const std::optional<PendingRequest> answered = pending_.answer(info.cmd);
    // A handler's own event loop (a box) may take the next frame meanwhile.
    const int64_t outer = frame_received_ns_;
    frame_received_ns_ = info.received_ns;
    dispatch(info.cmd, payload, answered.has_value());
    if (answered)
        emit request_answered(answered->id, answered->cmd, info.cmd, payload);
    emit frame_received(payload, info);
    frame_received_ns_ = outer;
}

void DeviceSession::parse_response(int cmd, const QByteArray& payload)
{
    dispatch(cmd, payload, true);
}

void DeviceSession::dispatch(int cmd, const QByteArray& payload, bool answers_request)
{
    const QString unexpected = QStringLiteral("[!] Unexpected %1 reply ignored").arg(TcpCommand::get_name(cmd));
    try {
        if (cmd == TcpCommand::NACK || cmd == TcpCommand::ERROR) {
            log_->error(nack_line(payload));
            if (!answers_request)
                log_->info(unexpected);
            return;
        }
        const auto it = routes_.find(cmd);
        if (it == routes_.end())
            return;  // no owner: the packet line and the dump already said everything
        if (it->second.answers_only && !answers_request) {
            log_->info(unexpected);
            return;
        }
        it->second.handler(cmd, payload);
    } catch (const std::exception& e) {
        log_->error(QStringLiteral("Failed to parse response: ") + QString::fromUtf8(e.what()));
    }
}

// --- the device's identity ---

void DeviceSession::update_target(const DeviceTarget& target)
{
    if (target == target_)
        return;
    target_ = target;
    emit target_changed(target_);
}

void DeviceSession::set_target(const DeviceTarget& target)
{
    mac_link_host_.clear();
    update_target(target);
    emit target_reported(target_, false);
}

void DeviceSession::set_target_from_link(const DeviceTarget& target)
{
    mac_link_host_ = is_connected() ? link_->host : QString();
    mac_link_port_ = link_->port;
    update_target(target);
    emit target_reported(target_, true);
}

QString DeviceSession::connected_device_mac() const
{
    if (target_.same_endpoint(link_->host, link_->port) || mac_learned_at(link_->host, link_->port))
        return target_.mac;
    return QString();
}
