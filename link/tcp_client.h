#pragma once
// The one TCP connection of the command link: connect, frame and send
// commands, and a receive loop on the client's own thread.
//
// The connect itself also runs on that thread (it can take the whole connect
// time limit plus a name lookup), so the UI thread never waits on the network.
// Everything the thread reports -- `connected`, errors, frames, `disconnected`
// -- is delivered on the client's own thread and carries the number of the
// connection it belongs to: what an older connection still had in flight is
// dropped.

#include "core/ui_work_queue.h"
#include "link/command_frame.h"
#include "net/socket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;
class QTimer;

class TcpClient : public QThread {
    Q_OBJECT
public:
    explicit TcpClient(QObject* parent = nullptr);
    ~TcpClient() override;

    // Starts a connect attempt (within timings().link_connect_timeout_s) on the
    // client's thread; its outcome comes as `connected` or `error_occurred`,
    // then `attempt_finished`. False when the attempt could not even start
    // (already reported).
    bool connect_to_device(const QString& host, int port);
    // Ends the connection; always emits `disconnected`.
    void disconnect_from_device();
    // Frames and writes one command without ever waiting for the socket;
    // false after reporting why, and only for a frame that was not written.
    // A socket that cannot take the frame at once (the device stopped
    // reading) fails the send at once. A frame the socket took only in part
    // is finished as the socket drains; if it makes no progress within the
    // write time limit the connection ends, since the device would misread
    // every later command.
    bool send_command(int cmd, const QByteArray& data = QByteArray());

    // The link is up as far as the UI thread knows: `connected` was delivered
    // and the connection has not ended. UI thread only.
    bool is_connected() const { return is_running && socket_; }

    // UI thread: received frames wait while `busy` says the UI has not yet
    // caught up with what earlier frames gave it to do (the log pane). The
    // waiting frames then fill the backlog, the reader stops, and TCP flow
    // control slows the device down to the pace the window keeps.
    void set_ui_busy(std::function<bool()> busy) { ui_busy_ = std::move(busy); }

    static uint16_t calculate_crc16(const QByteArray& data) { return crc16_modbus(data); }

    QString host = QStringLiteral("10.10.10.100");
    int port = 6000;
    std::atomic<bool> is_running{false};
    bool is_connecting = false;  // UI thread only
    uint16_t sequence = 0;       // number of the last frame sent
    QByteArray last_frame;       // the last frame built for sending, as it goes on the wire (UI thread)

signals:
    void connected();
    void disconnected();
    void data_received(const QByteArray& payload, const PacketInfo& info);
    void error_occurred(const QString& message);
    // A connect attempt ended, after its `connected` or its error.
    void attempt_finished();

protected:
    void run() override;

private:
    // Queues `emit_fn` to run on the client's own (UI) thread, unless a newer
    // connect has begun by then: an ending loop never speaks for the next
    // connection. Everything a connection reports goes through this one queue,
    // in order; `bytes` counts towards the backlog that pauses the reader.
    void post_for_connection(uint64_t connection, std::function<void()> emit_fn, int bytes = 0, bool closing = false);
    // UI thread: one item of the queue, if it still speaks for the link.
    struct Pending;
    void deliver(Pending& item);
    // Receive loop: waits while the UI thread has too much to work through;
    // true when it waited.
    bool wait_for_backlog(const std::function<bool()>& serving);
    // The connect step of run(); the connected socket, or null after the
    // failure was posted.
    std::shared_ptr<net::Socket> open_connection(uint64_t mine);
    // Ends the previous connection's loop and releases its socket.
    void retire_connection();
    // UI thread: writes what is left of a frame the socket took in part, as
    // far as the socket takes it now; true once nothing is left.
    bool write_unsent();
    // The socket can take more: goes on with the rest of a frame.
    void on_writable();
    void drop_unsent();

    // Shared with the receive loop, which keeps its own reference so the fd is
    // closed only after the loop has let go of it.
    std::shared_ptr<net::Socket> socket_;
    // Counts connect attempts; the loop serves the attempt it was started for.
    std::atomic<uint64_t> connection_{0};
    // The connection last ended on the UI side (the user's disconnect, a
    // frame that could not be finished): of what it read, only its closing
    // `disconnected` is still delivered. UI thread only.
    uint64_t ended_connection_ = 0;
    // Rest of a frame the socket took only in part, with what watches for the
    // socket to take more and how long it has made no progress. UI thread only.
    QByteArray unsent_;
    QSocketNotifier* writable_ = nullptr;
    QTimer* unsent_stall_ = nullptr;
    // Handed to run() by connect_to_device before start(); written only while
    // no thread runs.
    QString loop_host_;
    int loop_port_ = 0;
    uint64_t loop_connection_ = 0;

    struct Pending {
        uint64_t connection = 0;
        std::function<void()> emit_fn;
        int bytes = 0;
        bool closing = false;  // the loop's last `disconnected`
    };
    // What the receive loop reports, done on the UI thread in time slices,
    // held back while ui_busy_ says so.
    UiWorkQueue<Pending> incoming_;
    std::function<bool()> ui_busy_;  // UI thread only
    QElapsedTimer held_;             // since frames began to wait for ui_busy_; UI thread only
    std::atomic<int64_t> queued_bytes_{0};

public:
    // What a received frame costs in the backlog besides its bytes: the
    // handling and the log lines it brings on the UI thread. Small frames thus
    // fill the backlog at a few thousand, so what is waiting when a flood
    // stops is handled within a fraction of a second.
    static constexpr int FRAME_COST = 512;
    // The socket's receive buffer (the kernel doubles it for its bookkeeping).
    static constexpr int LINK_RECV_BUFFER = 256 * 1024;
    // Bytes received and not yet handed to the UI thread's handlers, each
    // frame counted with FRAME_COST.
    int64_t queued_bytes() const { return queued_bytes_; }
};
