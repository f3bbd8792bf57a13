#pragma once
// The one way a tab reaches the device. The window creates one session and
// hands it to every tab; tabs never include each other or the window.
//
// It owns the command link, the reply router, the communication log and the
// dialog seam, and it holds the device's identity (`target`), through which
// tabs affect each other: the device picker and a network-configuration read
// set it, the connection panel, the Data Stream port and the product view's
// serial number follow it.

#include "core/factory_defaults.h"
#include "link/command_frame.h"
#include "session/communication_log.h"
#include "session/dialogs.h"
#include "session/pending_requests.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

class TcpClient;

// Who the tool talks to: where the command link connects, which local port the
// scan stream is expected on, and the device's MAC when one is known.
struct DeviceTarget {
    QString host = QString::fromLatin1(FACTORY_DEVICE_IP);
    int command_port = FACTORY_COMMAND_PORT;
    int scan_port = FACTORY_SCAN_PORT;
    QString mac;  // empty until the picker or a configuration read names it

    bool same_endpoint(const QString& h, int p) const { return host == h && command_port == p; }
    bool operator==(const DeviceTarget& o) const
    {
        return host == o.host && command_port == o.command_port && scan_port == o.scan_port && mac == o.mac;
    }
    bool operator!=(const DeviceTarget& o) const { return !(*this == o); }
};

// Where the command link stands. `Lost`: a connect was attempted and the user
// has not disconnected since, but the link is down (the attempt failed or the
// device ended it); sends are still tried and refused with the not-connected
// error.
enum class LinkState {
    Closed,
    Connecting,
    Connected,
    Lost
};

// The link is down: the user closed it, or it was lost (an attempt failed or
// the device ended it). What waits for a reply over it waits in vain.
inline bool link_down(LinkState state)
{
    return state == LinkState::Closed || state == LinkState::Lost;
}

class DeviceSession : public QObject {
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(int cmd, const QByteArray& payload)>;

    explicit DeviceSession(QObject* parent = nullptr);
    ~DeviceSession() override;

    // --- command link ---
    // Frames and writes one command; false after the failure was reported
    // (log line and "Error" box). Callers log their own line only on true.
    // A command that went out waits for its answer among the pending
    // requests; `request`, when given, receives its id.
    bool send(int cmd, const QByteArray& payload = QByteArray(), uint64_t* request = nullptr);
    // The sender gives up on a request (its own time limit ran out): a reply
    // that comes later answers nothing.
    void withdraw_request(uint64_t id) { pending_.withdraw(id); }
    const PendingRequests& pending_requests() const { return pending_; }
    LinkState link_state() const { return state_; }
    bool is_connected() const { return state_ == LinkState::Connected; }
    bool is_connecting() const { return state_ == LinkState::Connecting; }
    // A connect was attempted and the user has not disconnected since.
    bool link_open() const { return state_ != LinkState::Closed; }
    // Starts a connect attempt; the outcome comes as `link_state_changed` or
    // as an error. Connecting to another host or port than the target's (or
    // than the one the device told its MAC over) forgets the target's MAC: it
    // belonged to the device named before. The same address keeps it.
    void connect_to(const QString& host, int port);
    void disconnect_from_device();
    // Host and port of the last connect attempt.
    QString link_host() const;
    int link_port() const;
    // Host and port as entered in the connection fields right now, whether or
    // not a connect was attempted with them (the bootloader upgrade goes
    // there). The connection panel publishes them; the fields' factory
    // defaults until it does.
    QString entered_host() const { return entered_host_; }
    int entered_port() const { return entered_port_; }
    void set_entered_endpoint(const QString& host, int port);
    TcpClient& link() { return *link_; }

    // --- communication log ---
    CommunicationLog& log() { return *log_; }
    void log_info(const QString& message);
    void log_error(const QString& message);
    // Logs the text and shows it in the warning box titled "Error". While
    // that box is open the same text again gets its log line but no second
    // box.
    void report_error(const QString& message);
    void clear_log();

    // --- dialogs ---
    Dialogs& dialogs() { return *dialogs_; }
    // The real boxes come from the window; until then (and in a program
    // without one) every box is answered as if cancelled.
    void set_dialogs(std::unique_ptr<Dialogs> dialogs);

    // --- replies ---
    // Registers the interpreter of these reply codes, called for every frame
    // with one of them. A code has one owner: a second registration is a
    // programming error and throws std::logic_error.
    void route(std::initializer_list<int> codes, ReplyHandler handler);
    // The same for replies that change state or report a result: the handler
    // is called only for a frame that answers a request of its code still
    // pending (sent by a flow, a button or by hand). Any other frame with one
    // of these codes gets one log line saying it was not expected, and
    // changes nothing.
    void route_answers(std::initializer_list<int> codes, ReplyHandler handler);
    // What a received frame goes through: the packet line, the dump, the
    // request it answers, then the NACK/ERROR line or the owner of its code.
    // Public for tests.
    void on_data_received(const QByteArray& payload, const PacketInfo& info);
    // Interprets a frame as an answer (the packet line and dump are written
    // by on_data_received). Public for tests.
    void parse_response(int cmd, const QByteArray& payload);
    // While the handlers of a received frame run: when the link read it off
    // the socket (steady clock, core/clock.h, nanoseconds). 0 outside them,
    // or for a frame that came without one. Pauses that count from a reply's
    // arrival start there, not when the window got round to the frame.
    int64_t frame_received_ns() const { return frame_received_ns_; }

    // --- the device's identity ---
    const DeviceTarget& target() const { return target_; }
    void set_target(const DeviceTarget& target);
    // The MAC of the device the link is connected to, when it is known: the
    // target's MAC while the link serves the target's host and port, or the
    // address a configuration read learned it over (`set_target_from_link`).
    QString connected_device_mac() const;
    // A target read from the connected device itself (its network
    // configuration): its MAC belongs to this connection whatever address the
    // device reports.
    void set_target_from_link(const DeviceTarget& target);

signals:
    // The one account of the link's state: emitted once per change (a user
    // disconnect is one change to Closed, a link the device ended one change
    // to Lost), never for a state that holds already.
    void link_state_changed(LinkState state);
    // Every received frame, after it was logged and dispatched. Flows that wait
    // for a reply take it from here; they never read the socket themselves.
    void frame_received(const QByteArray& payload, const PacketInfo& info);
    // A received frame answered the pending request `request` (code
    // `request_cmd`); `reply_cmd` is the frame's code: the request's own, or
    // NACK/ERROR. Emitted after the frame was logged and interpreted, before
    // frame_received.
    void request_answered(quint64 request, int request_cmd, int reply_cmd, const QByteArray& payload);
    void target_changed(const DeviceTarget& target);
    // A pick or a configuration read (`read_from_device`) named the device,
    // also when nothing in the target changed: the connection fields take its
    // host and port over, after a read the Data Stream port its scan port too,
    // replacing whatever was typed there since.
    void target_reported(const DeviceTarget& target, bool read_from_device);

private:
    void on_link_connected();
    void on_link_disconnected();
    void on_link_error(const QString& message);
    void update_target(const DeviceTarget& target);
    void set_state(LinkState state);
    void dispatch(int cmd, const QByteArray& payload, bool answers_request);
    void add_route(std::initializer_list<int> codes, ReplyHandler handler, bool answers_only);

    struct Route {
        ReplyHandler handler;
        bool answers_only = false;
    };

    TcpClient* link_ = nullptr;
    CommunicationLog* log_ = nullptr;
    std::unique_ptr<Dialogs> dialogs_;
    std::map<int, Route> routes_;
    PendingRequests pending_;
    // Texts whose "Error" box is open.
    std::set<QString> open_error_boxes_;
    DeviceTarget target_;
    QString entered_host_ = QString::fromLatin1(FACTORY_DEVICE_IP);
    int entered_port_ = FACTORY_COMMAND_PORT;
    // Where the link was connected when the device itself told its MAC (a
    // configuration read); empty when the MAC belongs to the target's
    // endpoint instead (a pick). The device may report another address than
    // the one the link reaches it at.
    QString mac_link_host_;
    int mac_link_port_ = 0;
    bool mac_learned_at(const QString& host, int port) const
    {
        return !mac_link_host_.isEmpty() && mac_link_host_ == host && mac_link_port_ == port;
    }
    LinkState state_ = LinkState::Closed;
    int64_t frame_received_ns_ = 0;  // of the frame being handled
};
Q_DECLARE_METATYPE(LinkState)
