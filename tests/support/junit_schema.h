#pragma once
// A JUnit report checked as a strict CI server checks it: xmllint against the
// project's schema (tests/station/junit.xsd, written from the published
// JUnit format). Needs LIDAR_SOURCE_DIR defined by the test's build.

#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Empty when `path` is valid; else what xmllint said (or why it could not run).
inline QString junit_schema_errors(const QString& path)
{
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty())
        return QStringLiteral("xmllint is not installed (Debian package libxml2-utils)");
    QProcess p;
    p.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("--schema"),
                      QStringLiteral(LIDAR_SOURCE_DIR "/tests/station/junit.xsd"), path});
    if (!p.waitForFinished(30000))
        return QStringLiteral("xmllint did not finish");
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? QString()
                                                                       : QString::fromUtf8(p.readAllStandardError());
}
