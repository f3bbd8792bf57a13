#pragma once
// Every message box and file dialog of the window goes through this interface,
// so tests can script the answers.

#include <QString>

class QWidget;

class Dialogs {
public:
    enum class TextFormat { Plain, Rich };

    virtual ~Dialogs() = default;
    virtual void warning(QWidget* parent, const QString& title, const QString& text,
                         TextFormat format = TextFormat::Plain) = 0;
    // Yes/No question; true only for Yes. `default_no` makes No the default button.
    virtual bool question(QWidget* parent, const QString& title, const QString& text, bool default_no = true,
                          TextFormat format = TextFormat::Plain) = 0;
    // Yes/No warning box (the reboot confirmation); true only for Yes.
    virtual bool warning_question(QWidget* parent, const QString& title, const QString& text,
                                  bool default_no = true, TextFormat format = TextFormat::Plain) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    // Path chosen, or empty when the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& caption, const QString& filter) = 0;
    // Path to write to, or empty when the user cancelled. The dialog asks
    // before an existing file is replaced.
    virtual QString save_file(const QString& title, const QString& filter) = 0;
};

// The real boxes (QMessageBox, QFileDialog).
class QtDialogs : public Dialogs {
public:
    void warning(QWidget* parent, const QString& title, const QString& text, TextFormat format) override;
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_no,
                  TextFormat format) override;
    bool warning_question(QWidget* parent, const QString& title, const QString& text, bool default_no,
                          TextFormat format) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& caption, const QString& filter) override;
    QString save_file(const QString& title, const QString& filter) override;
};

// The tool keeps no settings, yet Qt's file dialog remembers its last folder
// in the user's QtProject.conf. Points Qt's settings at a place that can be
// neither read nor created, so every start is the same. Call before the
// first dialog.
void keep_no_settings();
