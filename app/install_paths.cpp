/*
 * Looks for the window icon at places relative to the program's own directory, so the result
 * depends on neither the current working directory nor a compiled-in prefix.
 */
#include "app/install_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString logo_path_for(const QString& program_dir)
{
    const QDir dir(program_dir);
    const QString candidates[] = {
        dir.filePath(QStringLiteral("assets/logo.png")),
        dir.filePath(QStringLiteral("../share/lidar-test-tool/assets/logo.png")),
    };
    for (const QString& path : candidates) {
        if (QFileInfo(path).isFile())
            return QDir::cleanPath(path);
    }
    return {};
}

QString logo_path()
{
    return logo_path_for(QCoreApplication::applicationDirPath());
}
