#pragma once
// What the benchmarks read about their own process and the machine, and the
// percentile they report.

#include <QByteArray>
#include <QFile>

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
