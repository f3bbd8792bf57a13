#pragma once
// Runs lidarctl as a program, as a user or a script would, and gives back
// what it printed and its exit code. The event loop keeps running meanwhile,
// so in-process simulated boards go on answering.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest>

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

inline CtlRun run_ctl(const QStringList& args, int timeout_ms = 30000, const QString& working_dir = QString())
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
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeout_ms)
        QTest::qWait(10);  // keeps this process's simulated boards answering
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        r.err = QStringLiteral("<lidarctl did not end within %1 ms>").arg(timeout_ms);
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err += QString::fromUtf8(p.readAllStandardError());
    return r;
}
