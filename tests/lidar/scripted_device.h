#pragma once
// A device on loopback that answers the motor commands from a script: each
// status query and each speed command takes the next answer of its list (a
// list of frames sent in order, possibly none); when a list runs out the
// device answers as a healthy motor would.

#include "link/tcp_command.h"
#include "support/loopback_peer.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <atomic>
#include <mutex>
#include <thread>

using Answer = QList<QByteArray>;  // reply frames, sent back to back

struct DeviceScript {
    QList<Answer> status;  // answers to LIDAR_GET_MOTOR_STATUS, in order
    QList<Answer> speed;   // answers to LIDAR_SET_MOTOR_PWM, in order
};
Q_DECLARE_METATYPE(DeviceScript)

// A motor status payload: result 0, duty 45.52 %, target 8.0 Hz.
inline QByteArray motor_status_payload(int state, int actual)
{
    QByteArray p = QByteArray::fromHex("0000C8115000");
    p[1] = char(state);
    p.append(char(actual & 0xFF)).append(char(actual >> 8));
    return p;
}
inline Answer status_answer(int state, int actual)
{
    return {device_frame(TcpCommand::LIDAR_GET_MOTOR_STATUS, motor_status_payload(state, actual))};
}
inline Answer speed_answer(const QByteArray& payload = QByteArray(1, '\0'))
{
    return {device_frame(TcpCommand::LIDAR_SET_MOTOR_PWM, payload)};
}

struct ReceivedCommand {
    int cmd = 0;
    QByteArray payload;
};

class ScriptedDevice {
public:
    explicit ScriptedDevice(DeviceScript script) : script_(std::move(script)) {}
    ~ScriptedDevice() { stop(); }

    uint16_t port() const { return peer_.port(); }

    // Serves the one connection in a thread of its own.
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    QList<ReceivedCommand> received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve()
    {
        serve_connection();
        peer_.conn.close();  // the client sees the device go away
    }
    void serve_connection()
    {
        while (!stopping_ && !peer_.accept(0.1)) {
        }
        if (stopping_)
            return;
        peer_.conn.set_recv_timeout(1.0);
        while (!stopping_) {
            if (!peer_.conn.wait_readable(0.05))
                continue;
            const QByteArray head = peer_.read(COMMAND_HEADER_SIZE);
            if (head.size() < COMMAND_HEADER_SIZE)
                return;  // the client has gone
            const PacketInfo h = parse_command_header(head.constData());
            const QByteArray rest = peer_.read(int(h.length) + COMMAND_CRC_SIZE);
            const QByteArray payload = rest.left(h.length);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append({int(h.cmd), payload});
            }
            for (const QByteArray& frame : answer(h.cmd, payload))
                peer_.send(frame);
        }
    }

    Answer answer(int cmd, const QByteArray& payload)
    {
        if (cmd == TcpCommand::LIDAR_GET_MOTOR_STATUS)
            return script_.status.isEmpty() ? status_answer(1, 78) : script_.status.takeFirst();
        if (cmd == TcpCommand::LIDAR_SET_MOTOR_PWM)
            return script_.speed.isEmpty() ? speed_answer() : script_.speed.takeFirst();
        return {device_frame(cmd, payload.isEmpty() ? QByteArray(1, '\0') : payload)};
    }

    LoopbackPeer peer_;
    DeviceScript script_;  // used by the device thread only
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    QList<ReceivedCommand> received_;
};
