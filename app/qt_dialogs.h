#pragma once
// The real boxes of the window.

#include "session/dialogs.h"

#include <QPointer>
#include <QWidget>

// The real boxes (QMessageBox, QFileDialog).
class QtDialogs : public Dialogs {
public:
    // Boxes asked for without a parent belong to `window`.
    explicit QtDialogs(QWidget* window) : window_(window) {}

    void warning(QWidget* parent, const QString& title, const QString& text, TextFormat format) override;
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_no,
                  TextFormat format) override;
    bool warning_question(QWidget* parent, const QString& title, const QString& text, bool default_no,
                          TextFormat format) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& caption, const QString& filter) override;
    QString save_file(QWidget* parent, const QString& caption, const QString& filter,
                      const QString& proposed = QString()) override;

private:
    QWidget* parent_or_window(QWidget* parent) const { return parent ? parent : window_.data(); }
    QPointer<QWidget> window_;
};

// The tool keeps no settings, yet Qt's file dialog remembers its last folder
// in the user's QtProject.conf. Points Qt's settings at a place that can be
// neither read nor created, so every start is the same. Call before the
// first dialog.
void keep_no_settings();
