#pragma once
// The communication log: one time-stamped, coloured line per message, in a
// read-only pane that the window places below the tabs.

#include "link/command_frame.h"

#include <QPointer>
#include <QString>
#include <QTextEdit>

class QTextEdit;

class CommunicationLog {
public:
    CommunicationLog();
    ~CommunicationLog();
    CommunicationLog(const CommunicationLog&) = delete;
    CommunicationLog& operator=(const CommunicationLog&) = delete;

    QTextEdit* pane() const { return pane_; }

    void info(const QString& message);
    void error(const QString& message);
    // The line of a received packet: "← {cmd_name} (seq=…, len=…)".
    void packet(const QString& cmd_name, const PacketInfo& info);
    // Empties the pane and says so.
    void clear();

private:
    void append_line(const QString& color, const QString& text);

    // The window takes the pane into its layout; whoever goes first deletes it.
    QPointer<QTextEdit> pane_;
};
