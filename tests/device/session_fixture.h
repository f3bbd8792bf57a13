#pragma once
// A session with scripted dialogs, optionally linked to a loopback device
// stand-in, for the Network Config and Advanced tab tests.

#include "session/device_session.h"
#include "app/window_probe.h"
#include "support/log_capture.h"
#include "core/timings.h"
#include "link/command_frame.h"
#include "link/loopback_peer.h"
#include "support/fake_dialogs.h"

#include <QTest>
#include <initializer_list>
#include <memory>

// Also records how each Yes/No box was asked.
class BoxDialogs : public FakeDialogs {
public:
    QList<bool> default_no;
    QList<TextFormat> formats;

    bool question(QWidget* p, const QString& title, const QString& text, bool dn, TextFormat f) override
    {
        default_no << dn;
        formats << f;
        return FakeDialogs::question(p, title, text, dn, f);
    }
    bool warning_question(QWidget* p, const QString& title, const QString& text, bool dn, TextFormat f) override
    {
        default_no << dn;
        formats << f;
        return FakeDialogs::warning_question(p, title, text, dn, f);
    }
};

struct SentFrame {
    int cmd = -1;
    QByteArray payload;
};

struct SessionFixture {
    std::unique_ptr<DeviceSession> session = std::make_unique<DeviceSession>();
    LogCapture log_capture{*session};
    BoxDialogs* dialogs = nullptr;
    std::unique_ptr<LoopbackPeer> peer;

    // Frames the session has taken from the link (logged and dispatched).
    int frames_handled = 0;

    SessionFixture()
    {
        auto d = std::make_unique<BoxDialogs>();
        dialogs = d.get();
        session->set_dialogs(std::move(d));
        QObject::connect(session.get(), &DeviceSession::frame_received, [this] { ++frames_handled; });
    }

    // Connects the session to a device stand-in on 127.0.0.1.
    bool link()
    {
        peer = std::make_unique<LoopbackPeer>();
        session->connect_to(QStringLiteral("127.0.0.1"), peer->port());
        if (!peer->accept())
            return false;
        return QTest::qWaitFor([this] { return session->is_connected(); }, 3000);
    }

    // The next frame the device stand-in received.
    SentFrame next_frame()
    {
        const QByteArray f = peer->read_frame();
        SentFrame s;
        if (f.size() < COMMAND_HEADER_SIZE + COMMAND_CRC_SIZE)
            return s;
        const PacketInfo h = parse_command_header(f.constData());
        s.cmd = h.cmd;
        s.payload = f.mid(COMMAND_HEADER_SIZE, h.length);
        return s;
    }

    // The device stand-in sends these frames back to back; true once the
    // session has handled all of them.
    bool board_sends(const QList<QByteArray>& frames)
    {
        const int until = frames_handled + frames.size();
        QByteArray bytes;
        for (const QByteArray& f : frames)
            bytes += f;
        peer->send(bytes);
        return QTest::qWaitFor([&] { return frames_handled >= until; }, 3000);
    }

    // A reply as the link delivers it.
    void reply(int cmd, const QByteArray& payload)
    {
        PacketInfo info;
        info.header = TCP_PROTOCOL_HEADER;
        info.version = TCP_PROTOCOL_VERSION;
        info.cmd = uint8_t(cmd);
        info.length = uint16_t(payload.size());
        info.sequence = 1;
        session->on_data_received(payload, info);
    }

    QStringList log() const { return log_capture.texts(); }

    // A button that sends one command without payload and logs one line.
    struct ButtonCommand {
        const char* button;
        int cmd;
        const char* line;
    };
    // Clicks each of `rows` on `tab` in turn; empty when each sent its command
    // and logged its line, else what went wrong first.
    QString check_buttons(QWidget* tab, std::initializer_list<ButtonCommand> rows)
    {
        for (const ButtonCommand& r : rows) {
            QTest::mouseClick(button(tab, QString::fromLatin1(r.button)), Qt::LeftButton);
            const SentFrame s = next_frame();
            if (s.cmd != r.cmd || !s.payload.isEmpty())
                return QStringLiteral("%1: sent command %2 with %3 payload bytes").arg(r.button).arg(s.cmd).arg(s.payload.size());
            if (log().last() != QString::fromLatin1(r.line))
                return QStringLiteral("%1: logged \"%2\"").arg(r.button, log().last());
        }
        return QString();
    }
};
