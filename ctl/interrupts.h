#pragma once
// Ctrl-C, SIGTERM and SIGHUP in lidarctl. The first one is turned into the
// `interrupted` signal, delivered from the event loop, so that each running
// job can undo on its board what it started (a test speed, an open upgrade, a
// scan) before the program ends with exit code 130. A second one ends the
// process at once, and so does the first while no UndoScope stands (a
// subcommand that started nothing on a board has nothing to undo).

#include <QObject>

class QSocketNotifier;

class Interrupts : public QObject {
    Q_OBJECT
public:
    // While one lives, the first signal is delivered as `interrupted` instead
    // of ending the process.
    class UndoScope {
    public:
        UndoScope();
        ~UndoScope();
        UndoScope(const UndoScope&) = delete;
        UndoScope& operator=(const UndoScope&) = delete;
    };

    static Interrupts& instance();
    // Installs the handlers (once; later calls do nothing).
    static void install();
    // A signal came; its name ("SIGINT") once one did, else empty.
    bool requested() const { return signal_ != 0; }
    QString signal_name() const;

signals:
    void interrupted();

private:
    Interrupts() = default;
    void on_pipe();

    QSocketNotifier* notifier_ = nullptr;
    int signal_ = 0;
};
