#pragma once
// The one TCP connection of the command link: connect, frame and send
// commands, and a receive loop on the client's own thread.

#include "link/command_frame.h"
#include "net/socket.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class TcpClient : public QThread {
    Q_OBJECT
public:
    explicit TcpClient(QObject* parent = nullptr);
    ~TcpClient() override;

    bool connect_to_device(const QString& host, int port);
    void disconnect_from_device();
    bool send_command(int cmd, const QByteArray& data = QByteArray());

    static uint16_t calculate_crc16(const QByteArray& data) { return crc16_modbus(data); }

    QString host = QStringLiteral("10.10.10.100");
    int port = 6000;
    std::atomic<bool> is_running{false};
    uint16_t sequence = 0;

signals:
    void connected();
    void disconnected();
    void data_received(const QByteArray& payload, const PacketInfo& info);
    void error_occurred(const QString& message);

protected:
    void run() override;
};
