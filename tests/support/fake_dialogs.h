#pragma once
// Scripted stand-in for the window's message boxes and file dialogs.

#include "session/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

struct DialogCall {
    QString kind;  // "warning", "question", "warning_question", "information", "open_file", "save_file"
    QString title;
    QString text;
};

class FakeDialogs : public Dialogs {
public:
    QList<DialogCall> calls;
    QList<bool> answers;          // answers for question boxes, in order; No when empty
    QStringList open_file_paths;  // answers for file-open dialogs, in order; cancel when empty
    QStringList save_file_paths;  // answers for file-save dialogs, in order; cancel when empty
    // Runs while a warning box is "open" (a user who has not closed it yet),
    // e.g. an event loop until something has happened.
    std::function<void(const DialogCall&)> while_warning_open;

    void warning(QWidget*, const QString& title, const QString& text, TextFormat) override
    {
        calls.append({QStringLiteral("warning"), title, text});
        if (while_warning_open) {
            const DialogCall call = calls.last();  // a nested box may append meanwhile
            while_warning_open(call);
        }
    }
    bool question(QWidget*, const QString& title, const QString& text, bool, TextFormat) override
    {
        calls.append({QStringLiteral("question"), title, text});
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    bool warning_question(QWidget*, const QString& title, const QString& text, bool, TextFormat) override
    {
        calls.append({QStringLiteral("warning_question"), title, text});
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void information(QWidget*, const QString& title, const QString& text) override
    {
        calls.append({QStringLiteral("information"), title, text});
    }
    QString open_file(QWidget*, const QString& caption, const QString&) override
    {
        calls.append({QStringLiteral("open_file"), caption, QString()});
        return open_file_paths.isEmpty() ? QString() : open_file_paths.takeFirst();
    }
    // The call's text is the path the dialog was to start with.
    QString save_file(QWidget*, const QString& caption, const QString&, const QString& proposed = QString()) override
    {
        calls.append({QStringLiteral("save_file"), caption, proposed});
        return save_file_paths.isEmpty() ? QString() : save_file_paths.takeFirst();
    }
};
