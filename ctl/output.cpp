#include "ctl/output.h"

#include <QJsonDocument>
#include <cstdio>
#include <unistd.h>

Output::Output(bool json) : json_(json), terminal_(isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {}

void Output::clear_progress()
{
    if (!progress_shown_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
}

void Output::result(const QJsonObject& object, const QString& text)
{
    // A failure with nothing to show prints no empty line.
    if (!json_ && text.isEmpty())
        return;
    clear_progress();
    const QByteArray line = json_ ? QJsonDocument(object).toJson(QJsonDocument::Compact) : text.toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    if (!line.endsWith('\n'))
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Output::error(const QString& board, const QString& message)
{
    clear_progress();
    const QString text = board.isEmpty() ? QStringLiteral("lidarctl: %1\n").arg(message)
                                         : QStringLiteral("lidarctl: %1: %2\n").arg(board, message);
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

void Output::progress(const QString& text)
{
    if (!terminal_)
        return;
    if (text.isEmpty()) {
        clear_progress();
        return;
    }
    std::fputs(("\r\033[K" + text).toUtf8().constData(), stderr);
    std::fflush(stderr);
    progress_shown_ = true;
}
