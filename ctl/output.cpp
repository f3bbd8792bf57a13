/*
 * Writes results to stdout, and errors, log lines and the progress line to stderr. Both streams
 * may show on one terminal, so result(), error() and log_line() erase the progress line before
 * they print. log_line() then draws it again from the kept text, while after a result or an error
 * it stays away until the next progress() call. Each stream is tested for a terminal by itself, so
 * piping one leaves the other as it was.
 */
#include "ctl/output.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <cstdio>
#include <unistd.h>

Output::Output(bool json)
    : json_(json),
      terminal_(isatty(STDERR_FILENO)),
      colour_(isatty(STDOUT_FILENO) && qEnvironmentVariableIsEmpty("NO_COLOR") &&
              qEnvironmentVariable("TERM") != QLatin1String("dumb"))
{
}

QString Output::paint(const QString& text) const
{
    if (!colour_)
        return text;
    // The word boundaries leave PASS inside BYPASS plain, and make PASSED match whole although
    // PASS stands first in the list.
    static const QRegularExpression verdict(QStringLiteral("\\b(PASS|PASSED|FAIL|FAILED|WARN|WARNING)\\b"));
    QString out;
    int at = 0;
    for (QRegularExpressionMatchIterator it = verdict.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString word = m.captured(1);
        const char* colour = word.startsWith(QLatin1String("PASS"))   ? "32"
                             : word.startsWith(QLatin1String("WARN")) ? "33"
                                                                      : "31";
        out += text.mid(at, m.capturedStart() - at) + QStringLiteral("\033[%1m").arg(QLatin1String(colour)) + word +
               QStringLiteral("\033[0m");
        at = m.capturedEnd();
    }
    return out + text.mid(at);
}

void Output::log_line(const QString& text)
{
    // Read before clear_progress(), which resets the flag but keeps progress_text_.
    const bool redraw = progress_shown_;
    clear_progress();
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (redraw)
        progress(progress_text_);
    else
        std::fflush(stderr);
}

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
    const QByteArray line = json_ ? QJsonDocument(object).toJson(QJsonDocument::Compact) : paint(text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Compact JSON has no line end of its own, while a text may bring one.
    if (!line.endsWith('\n'))
        std::fputc('\n', stdout);
    // A piped stdout is buffered in blocks; without the flush a reader would get the results late.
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
    progress_text_ = text;
    if (text.isEmpty()) {
        clear_progress();
        return;
    }
    std::fputs(("\r\033[K" + text).toUtf8().constData(), stderr);
    std::fflush(stderr);
    progress_shown_ = true;
}
