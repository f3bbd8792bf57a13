#pragma once
// The window benchmarks' --bridge mode: the real window with Qt's AT-SPI
// bridge on a real accessibility bus, loaded as a screen reader loads it.
//
// Run the benchmark under scripts/bench-a11y, which starts Xvfb, a session
// bus and the accessibility bus and sets QT_QPA_PLATFORM=xcb and
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1. Then `A11yBridge::start()` waits for
// the bridge to come up and starts bench_a11y_client beside the window: it
// registers for a screen reader's events (so the bridge sends them) and
// makes one round trip into the window's tree every 100 ms, each served by
// the window's UI thread. `samples()` gives those round trips, on the
// monotonic clock, for the benchmark to split into its phases.

#include "bench/support/process_stats.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#ifndef BENCH_A11Y_CLIENT
#error "BENCH_A11Y_CLIENT names the client program"
#endif

class A11yBridge {
public:
    struct Sample {
        int64_t at_ns;    // when the round trip started (CLOCK_MONOTONIC)
        double ms;        // how long it took
        uint64_t events;  // events the client had taken by then
    };

    ~A11yBridge() { stop(); }

    // Waits for the bridge, then starts the client on `button` (a push button
    // of the shown window) and waits, serving its questions, until it has
    // found it. False, with a message on stderr, when any of it fails.
    bool start(QApplication& app, QWidget* button, int interval_ms = 100)
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qgetenv("QT_QPA_PLATFORM") != "xcb") {
            std::fprintf(stderr, "--bridge runs under scripts/bench-a11y (Xvfb, the accessibility bus)\n");
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (!QAccessible::isActive() && waited.elapsed() < 10000)
            app.processEvents(QEventLoop::AllEvents, 50);
        if (!QAccessible::isActive()) {
            std::fprintf(stderr, "the accessibility bridge did not come up\n");
            return false;
        }
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
        const QString name = iface ? iface->text(QAccessible::Name) : QString();
        if (name.isEmpty()) {
            std::fprintf(stderr, "the button has no accessible name\n");
            return false;
        }
        if (!dir_.isValid())
            return false;
        out_ = dir_.filePath(QStringLiteral("round_trips"));
        client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client_.start(QStringLiteral(BENCH_A11Y_CLIENT),
                      {QStringLiteral("--pid"), QString::number(QCoreApplication::applicationPid()),
                       QStringLiteral("--button"), name, QStringLiteral("--out"), out_, QStringLiteral("--interval-ms"),
                       QString::number(interval_ms)});
        waited.restart();
        // The client walks the window's tree: its questions are answered here.
        while (waited.elapsed() < 60000 && client_.state() != QProcess::NotRunning &&
               !client_.readAllStandardOutput().contains("ready"))
            app.processEvents(QEventLoop::AllEvents, 20);
        if (client_.state() == QProcess::NotRunning || waited.elapsed() >= 60000) {
            std::fprintf(stderr, "the accessibility client did not find \"%s\"\n", qPrintable(name));
            return false;
        }
        button_name_ = name;
        return true;
    }

    const QString& button_name() const { return button_name_; }

    // The events the client took, by kind ("count Member:detail" lines).
    QByteArray event_kinds() const
    {
        QFile f(out_ + QStringLiteral(".events"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // CPU seconds the client has used so far.
    double client_cpu_s() const
    {
        return client_.state() == QProcess::NotRunning
                   ? -1
                   : stat_cpu_s(QStringLiteral("/proc/%1/stat").arg(client_.processId()));
    }

    // Ends the client; the round trips it made.
    std::vector<Sample> stop()
    {
        if (client_.state() != QProcess::NotRunning) {
            client_.terminate();
            client_.waitForFinished(5000);
        }
        std::vector<Sample> samples;
        QFile f(out_);
        if (out_.isEmpty() || !f.open(QIODevice::ReadOnly))
            return samples;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> v = line.split(' ');
            if (v.size() == 3)
                samples.push_back({v[0].toLongLong(), v[1].toLongLong() / 1e6, v[2].toULongLong()});
        }
        return samples;
    }

    // Round trips that started within [from_ns, to_ns): their times in ms,
    // and the events the client took per second over that span.
    static std::vector<double> between(const std::vector<Sample>& s, int64_t from_ns, int64_t to_ns,
                                       double* events_per_s = nullptr)
    {
        std::vector<double> ms;
        uint64_t first = 0, last = 0;
        for (const Sample& x : s) {
            if (x.at_ns < from_ns || x.at_ns >= to_ns)
                continue;
            if (ms.empty())
                first = x.events;
            last = x.events;
            ms.push_back(x.ms);
        }
        if (events_per_s)
            *events_per_s = to_ns > from_ns ? double(last - first) / (double(to_ns - from_ns) / 1e9) : 0;
        return ms;
    }

    // Ends the client and prints its round trips over the idle window (from
    // the first one to `from_ns`) and over [from_ns, to_ns) — the stream or
    // the flood, named by `during` — with the events it took, by kind.
    void print_round_trips(int64_t from_ns, int64_t to_ns, const char* during)
    {
        const std::vector<Sample> samples = stop();
        const int64_t first = samples.empty() ? 0 : samples.front().at_ns;
        double idle_events = 0, during_events = 0;
        const auto idle_ms = between(samples, first, from_ns, &idle_events);
        const auto during_ms = between(samples, from_ns, to_ns, &during_events);
        std::printf("  screen reader's round trip, idle: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu; %.0f events/s)\n",
                    percentile(idle_ms, 0.5), percentile(idle_ms, 0.99), percentile(idle_ms, 1.0), idle_ms.size(),
                    idle_events);
        std::printf("  screen reader's round trip, %s: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu; %.0f events/s); "
                    "p99 over idle %+.1f ms\n",
                    during, percentile(during_ms, 0.5), percentile(during_ms, 0.99), percentile(during_ms, 1.0),
                    during_ms.size(), during_events, percentile(during_ms, 0.99) - percentile(idle_ms, 0.99));
        std::printf("  events the screen reader took, by kind:");
        for (const QByteArray& line : event_kinds().split('\n'))
            if (!line.isEmpty())
                std::printf(" %s;", line.constData());
        std::printf("\n");
    }

private:
    QTemporaryDir dir_;
    QString out_, button_name_;
    QProcess client_;
};
