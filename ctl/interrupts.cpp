/*
 * Carries a Unix signal out of the handler and into Qt's event loop through a pipe. on_signal
 * writes the signal's number as one byte, the socket notifier wakes the loop, and on_pipe reads
 * the byte and emits interrupted. g_scopes counts the living UndoScopes, which may nest; at zero
 * the handler ends the process instead.
 */
#include "ctl/interrupts.h"

#include "ctl/exit_codes.h"

#include <QSocketNotifier>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_count = 0;
volatile sig_atomic_t g_scopes = 0;

// Only async-signal-safe calls here: a byte into the pipe, or _exit.
void on_signal(int signo)
{
    if (g_scopes == 0)
        ::_exit(int(ExitCode::Interrupted));
    // The first signal finds 0 here and goes on to the pipe; the next finds 1 and exits.
    if (g_count++ > 0) {
        static const char msg[] = "\nlidarctl: second signal: stopping at once, nothing more is undone\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(int(ExitCode::Interrupted));
    }
    const char c = char(signo);
    (void)!::write(g_pipe[1], &c, 1);
}

}  // namespace

Interrupts::UndoScope::UndoScope()
{
    g_scopes = g_scopes + 1;
}

Interrupts::UndoScope::~UndoScope()
{
    g_scopes = g_scopes - 1;
}

Interrupts& Interrupts::instance()
{
    static Interrupts* one = new Interrupts;  // lives as long as the process
    return *one;
}

void Interrupts::install()
{
    Interrupts& self = instance();
    // The notifier doubles as the "already installed" mark. The pipe must exist before the
    // handlers that write to it, and being non-blocking it lets on_pipe's read loop end once it is
    // empty.
    if (self.notifier_ || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    self.notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &self);
    QObject::connect(self.notifier_, &QSocketNotifier::activated, &self, [&self] { self.on_pipe(); });
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
}

void Interrupts::on_pipe()
{
    char c = 0;
    while (::read(g_pipe[0], &c, 1) == 1) {
        // Later bytes are drained but dropped, so signal_ keeps the first signal and interrupted
        // is emitted once.
        if (signal_ != 0)
            continue;
        signal_ = int(uint8_t(c));
        emit interrupted();
    }
}

QString Interrupts::signal_name() const
{
    switch (signal_) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return signal_ ? QStringLiteral("signal %1").arg(signal_) : QString();
    }
}
