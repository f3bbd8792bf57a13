#pragma once
// A session with scripted dialogs, optionally linked to a loopback device
// stand-in, for the Network Config and Advanced tab tests.

#include "core/timings.h"
#include "session/device_session.h"
#include "support/log_capture.h"
#include "support/session_rig.h"
#include "support/window_probe.h"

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

struct SessionFixture {
    std::unique_ptr<DeviceSession> session = std::make_unique<DeviceSession>();
    LogCapture log_capture{*session};
    BoxDialogs* dialogs = install_dialogs<BoxDialogs>(*session);
    SessionRig rig{*session};
    std::unique_ptr<LoopbackPeer>& peer = rig.peer;

    // Connects the session to a device stand-in on 127.0.0.1.
    bool link() { return rig.link(); }
    // The next frame the device stand-in received.
    SentFrame next_frame() { return rig.next_frame(); }
    // The device stand-in sends these frames back to back; true once the
    // session has handled all of them.
    bool board_sends(const QList<QByteArray>& frames) { return rig.board_sends(frames); }
    // A reply as the link delivers it.
    void reply(int cmd, const QByteArray& payload) { rig.reply(cmd, payload); }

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
                return QStringLiteral("%1: sent command %2 with %3 payload bytes")
                    .arg(r.button)
                    .arg(s.cmd)
                    .arg(s.payload.size());
            if (log().last() != QString::fromLatin1(r.line))
                return QStringLiteral("%1: logged \"%2\"").arg(r.button, log().last());
        }
        return QString();
    }
};
