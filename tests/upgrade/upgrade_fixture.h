#pragma once
// An OTA Upgrade tab on a fresh session with scripted dialogs, image files in
// a temporary folder, and readers for the tab's widgets and logs.

#include "app/connection_panel.h"
#include "app/log_pane.h"
#include "session/device_session.h"
#include "support/bytes.h"
#include "support/firmware_image.h"
#include "support/log_capture.h"
#include "support/session_rig.h"
#include "support/widgets.h"
#include "support/window_probe.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/firmware_tab.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <memory>
#include <sys/stat.h>

inline QByteArray from_hex(const char* text)
{
    return hex(text);
}

struct UpgradeFixture {
    DeviceSession session;
    LogCapture log_capture{session};
    FakeDialogs* dialogs = install_dialogs(session);
    SessionRig rig{session};
    std::unique_ptr<LoopbackPeer>& peer = rig.peer;
    // The connection fields, which name where the bootloader upgrade goes.
    LogPane log_pane{session.log()};
    std::unique_ptr<ConnectionPanel> panel;
    std::unique_ptr<FirmwareTab> tab;
    QTemporaryDir dir;

    UpgradeFixture()
    {
        panel = std::make_unique<ConnectionPanel>(session, log_pane);
        tab = std::make_unique<FirmwareTab>(session);
    }

    // Types an address into the connection fields, connecting nowhere.
    void set_fields(const QString& host, int port)
    {
        find_widget<QLineEdit>(panel.get(), QStringLiteral("host_input"))->setText(host);
        find_widget<QSpinBox>(panel.get(), QStringLiteral("port_input"))->setValue(port);
    }

    // Connects the session to a device stand-in on 127.0.0.1.
    bool link() { return rig.link(); }
    // The next frame the stand-in received (cmd -1 when none came in time).
    SentFrame next_frame() { return rig.next_frame(); }
    // True when nothing more arrives within `ms` (events run meanwhile).
    bool nothing_sent(int ms = test_time::QUIET_MS) { return rig.nothing_sent(ms); }
    // A reply as the link delivers it.
    void reply(int cmd, const QByteArray& payload) { rig.reply(cmd, payload); }

    QString write_file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return path;
    }

    // A FIFO that no one writes to.
    QString make_fifo(const QString& name)
    {
        const QString path = dir.filePath(name);
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
    }

    AppUpgrade& app() { return tab->app_upgrade(); }
    QVector<PaneLine> ota_lines() const { return log_lines(widget<QTextEdit>("ota_log_display")); }
    QStringList ota_log() const { return log_texts(widget<QTextEdit>("ota_log_display")); }
    QStringList comm_log() const { return log_capture.texts(); }
    // The last n lines of the upgrade log.
    QStringList ota_tail(int n) const
    {
        const QStringList all = ota_log();
        return all.mid(std::max(0, int(all.size()) - n));
    }

    template <typename T>
    T* widget(const char* name) const
    {
        return find_widget<T>(tab.get(), QString::fromLatin1(name));
    }
    QLabel* label(const char* name) const { return widget<QLabel>(name); }
    QProgressBar* bar() const { return widget<QProgressBar>("ota_progress_bar"); }
    QLabel* status() const { return label("ota_status_label"); }
    QLineEdit* path() const { return widget<QLineEdit>("ota_file_path"); }
    QPushButton* start_btn() const { return widget<QPushButton>("ota_start_btn"); }
    QPushButton* cancel_btn() const { return widget<QPushButton>("ota_cancel_btn"); }
};
