#pragma once
// One session test rig: a DeviceSession with scripted dialogs, a device
// stand-in on 127.0.0.1 it links to, the frames the stand-in receives, replies
// as the link delivers them, and the time limits the rig waits with, by name.
// Fixtures of the tab tests build on it instead of each making their own.

#include "link/command_frame.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/loopback_peer.h"

#include <QList>
#include <QTest>
#include <memory>

// How long the rig waits for what must happen, and how long it watches for
// what must not.
namespace test_time {
constexpr int LINK_UP_MS = 3000;  // a connect to the stand-in
constexpr int FRAME_MS = 3000;    // a frame the stand-in should receive
constexpr int HANDLED_MS = 3000;  // frames the session should have taken
constexpr int QUIET_MS = 100;     // nothing more is sent
}  // namespace test_time

struct SentFrame {
    int cmd = -1;  // -1: nothing (whole) came
    QByteArray payload;
};

// The header the link reports with a reply of `length` payload bytes.
inline PacketInfo reply_info(int cmd, int length, int sequence = 1)
{
    PacketInfo info;
    info.header = TCP_PROTOCOL_HEADER;
    info.version = TCP_PROTOCOL_VERSION;
    info.cmd = uint8_t(cmd);
    info.length = uint16_t(length);
    info.sequence = uint16_t(sequence);
    return info;
}

// Gives `session` dialogs of type D and returns them.
template <typename D = FakeDialogs>
D* install_dialogs(DeviceSession& session)
{
    auto d = std::make_unique<D>();
    D* raw = d.get();
    session.set_dialogs(std::move(d));
    return raw;
}

class SessionRig {
public:
    explicit SessionRig(DeviceSession& session) : session_(session)
    {
        QObject::connect(&session_, &DeviceSession::frame_received, &context_, [this] { ++frames_handled; });
    }

    // Frames the session has taken from the link (logged and dispatched).
    int frames_handled = 0;
    std::unique_ptr<LoopbackPeer> peer;

    // Connects the session to a new device stand-in on 127.0.0.1.
    bool link()
    {
        peer = std::make_unique<LoopbackPeer>();
        session_.connect_to(QStringLiteral("127.0.0.1"), peer->port());
        if (!peer->accept())
            return false;
        return QTest::qWaitFor([this] { return session_.is_connected(); }, test_time::LINK_UP_MS);
    }

    // The next frame the stand-in received; cmd -1 when none came in time.
    // Events run while it waits (frames sent from timers go out only then).
    SentFrame next_frame()
    {
        const bool arrived = QTest::qWaitFor([this] { return peer->conn.wait_readable(0); }, test_time::FRAME_MS);
        Q_UNUSED(arrived)  // a frame that never came reads back as cmd -1
        const QByteArray f = peer->read_frame();
        SentFrame s;
        if (f.size() < COMMAND_HEADER_SIZE + COMMAND_CRC_SIZE)
            return s;
        const PacketInfo h = parse_command_header(f.constData());
        s.cmd = h.cmd;
        s.payload = f.mid(COMMAND_HEADER_SIZE, h.length);
        return s;
    }

    // True when nothing more arrives within `ms` (events run meanwhile).
    bool nothing_sent(int ms = test_time::QUIET_MS)
    {
        QTest::qWait(ms);
        return !peer->conn.wait_readable(0);
    }

    // The stand-in sends these frames back to back; true once the session
    // has taken all of them.
    bool board_sends(const QList<QByteArray>& frames)
    {
        const int until = frames_handled + frames.size();
        QByteArray bytes;
        for (const QByteArray& f : frames)
            bytes += f;
        peer->send(bytes);
        return QTest::qWaitFor([&] { return frames_handled >= until; }, test_time::HANDLED_MS);
    }

    // A reply as the link delivers it, without a link.
    void reply(int cmd, const QByteArray& payload)
    {
        session_.on_data_received(payload, reply_info(cmd, payload.size()));
    }

private:
    DeviceSession& session_;
    QObject context_;
};
