/*
 * Shows each box modally and hands back just the answer: a bool that is true for Yes, or the
 * chosen path, empty when the user cancels. Parents go through parent_or_window(), so a null one
 * becomes the window, or no parent at all once that window is gone and the QPointer reads null.
 * The two question methods differ only in their icon and share ask().
 */
#include "app/qt_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>

// Escape or closing the box counts as No, because Qt takes the No button as the way out of a
// Yes/No box.
static bool ask(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text, bool default_no,
                Dialogs::TextFormat format)
{
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    // Set explicitly because Qt's default guesses, and would render plain text that looks like
    // HTML as markup.
    box.setTextFormat(format == Dialogs::TextFormat::Rich ? Qt::RichText : Qt::PlainText);
    if (default_no)
        box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text, TextFormat format)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent_or_window(parent));
    box.setTextFormat(format == TextFormat::Rich ? Qt::RichText : Qt::PlainText);
    box.exec();
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text, bool default_no, TextFormat format)
{
    return ask(QMessageBox::Question, parent_or_window(parent), title, text, default_no, format);
}

bool QtDialogs::warning_question(QWidget* parent, const QString& title, const QString& text, bool default_no,
                                 TextFormat format)
{
    return ask(QMessageBox::Warning, parent_or_window(parent), title, text, default_no, format);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent_or_window(parent));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString QtDialogs::open_file(QWidget* parent, const QString& caption, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent_or_window(parent), caption, QString(), filter);
}

QString QtDialogs::save_file(QWidget* parent, const QString& caption, const QString& filter, const QString& proposed)
{
    // Built by hand since the static getSaveFileName() has no way to set a default suffix.
    QFileDialog dialog(parent_or_window(parent), caption, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (!proposed.isEmpty()) {
        // A proposal of "/tmp/a/log.txt" opens "/tmp/a" with "log.txt" filled in; a bare name
        // resolves against the current directory.
        const QFileInfo info(proposed);
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    }
    // "PNG image (*.png)" -> "png"
    const QRegularExpression first_suffix(QStringLiteral("\\*\\.(\\w+)"));
    // Only the first pattern counts: "(*.png *.jpg)" adds "png" to a name typed without a suffix,
    // while "(*)" matches nothing and adds none.
    const QRegularExpressionMatch m = first_suffix.match(filter);
    if (m.hasMatch())
        dialog.setDefaultSuffix(m.captured(1));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

void keep_no_settings()
{
    // /dev/null is no directory, so nothing can be created below it. Qt keeps the path per format,
    // hence both.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null/lidar-test-tool"));
}
