#pragma once
// Runs lidarctl as a program, as a user or a script would, and gives back
// what it printed and its exit code. The event loop keeps running meanwhile,
// so in-process simulated boards go on answering.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest>
#include <csignal>
#include <functional>
#include <sys/types.h>

struct CtlRun {
    int code = -1;
    QString out;
    QString err;

    // stdout's lines parsed as JSON objects (with --json).
    QVector<QJsonObject> json() const
    {
        QVector<QJsonObject> objects;
        for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            objects << QJsonDocument::fromJson(line.toUtf8()).object();
        return objects;
    }
};

// Runs lidarctl in `working_dir` (empty: this one); once `when` holds (checked
// every 10 ms while it runs), sends it `signo` `count` times, 100 ms apart, as
// a user pressing Ctrl-C would.
inline CtlRun run_ctl_with(const QStringList& args, const QString& working_dir, const std::function<bool()>& when,
                           int signo, int count, int timeout_ms)
{
    QProcess p;
    if (!working_dir.isEmpty())
        p.setWorkingDirectory(working_dir);
    p.start(QStringLiteral(LIDARCTL), args);
    CtlRun r;
    if (!p.waitForStarted(5000))
        return r;
    QElapsedTimer t;
    t.start();
    bool signalled = !when;
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeout_ms) {
        QTest::qWait(10);  // keeps this process's simulated boards answering
        if (!signalled && when()) {
            signalled = true;
            for (int i = 0; i < count; ++i) {
                if (i > 0)
                    QTest::qWait(100);
                ::kill(pid_t(p.processId()), signo);
            }
        }
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        r.err = QStringLiteral("<lidarctl did not end within %1 ms>").arg(timeout_ms);
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err += QString::fromUtf8(p.readAllStandardError());
    if (!signalled)
        r.err += QStringLiteral("<the moment to signal never came>");
    return r;
}

inline CtlRun run_ctl(const QStringList& args, int timeout_ms = 30000, const QString& working_dir = QString())
{
    return run_ctl_with(args, working_dir, nullptr, 0, 0, timeout_ms);
}

inline CtlRun run_ctl_signalled(const QStringList& args, const std::function<bool()>& when, int signo = SIGINT,
                                int count = 1, int timeout_ms = 30000)
{
    return run_ctl_with(args, QString(), when, signo, count, timeout_ms);
}
