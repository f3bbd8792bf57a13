#pragma once
// Every message box and file dialog goes through this interface: the window
// shows real ones, tests script the answers, a program without a window has
// none. A null parent means the main window.

#include <QString>

class QWidget;

class Dialogs {
public:
    enum class TextFormat {
        Plain,
        Rich
    };

    virtual ~Dialogs() = default;
    virtual void warning(QWidget* parent, const QString& title, const QString& text,
                         TextFormat format = TextFormat::Plain) = 0;
    // Yes/No question; true only for Yes. `default_no` makes No the default button.
    virtual bool question(QWidget* parent, const QString& title, const QString& text, bool default_no = true,
                          TextFormat format = TextFormat::Plain) = 0;
    // Yes/No warning box (the reboot confirmation); true only for Yes.
    virtual bool warning_question(QWidget* parent, const QString& title, const QString& text, bool default_no = true,
                                  TextFormat format = TextFormat::Plain) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    // Path chosen, or empty when the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& caption, const QString& filter) = 0;
    // Path to write to, or empty when the user cancelled. A name typed without
    // a suffix gets the filter's first one; an existing file is overwritten
    // only after the user agreed. `proposed`, when given, is the path the
    // dialog starts with (its folder open, its name filled in).
    virtual QString save_file(QWidget* parent, const QString& caption, const QString& filter,
                              const QString& proposed = QString()) = 0;
};
