#pragma once
// What the benchmarks read about their own process and the machine, and the
// percentile they report.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// A "kB" field of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when unreadable.
inline long status_kb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Load average of the machine over the last minute (other builds share it).
inline double load_1min()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// CPU seconds (user + system) a process or thread has used so far, from its
// /proc stat file; -1 when unreadable.
inline double stat_cpu_s(const QString& stat_path)
{
    QFile f(stat_path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // The name in parentheses may hold spaces; the fields after it do not.
    const QList<QByteArray> v = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (v.size() < 13)
        return -1;
    return double(v[11].toLongLong() + v[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of this process's threads, summed by thread name.
inline QMap<QString, double> thread_cpu_by_name()
{
    QMap<QString, double> out;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        const QString name =
            comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QStringLiteral("?");
        const double s = stat_cpu_s(tasks.filePath(tid + QStringLiteral("/stat")));
        if (s >= 0)
            out[tid == QString::number(getpid()) ? QStringLiteral("(UI thread)") : name] += s;
    }
    return out;
}
