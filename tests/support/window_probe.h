#pragma once
// Reads the window back in tests: log lines with their colours, buttons by text.

#include <QColor>
#include <QPushButton>
#include <QRegularExpression>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QVector>

struct PaneLine {
    QString text;   // without the time stamp
    QString color;  // "#cc0000"
    bool stamped = false;
};

inline QVector<PaneLine> log_lines(const QTextEdit* pane)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] "));
    QVector<PaneLine> out;
    if (pane->document()->isEmpty())
        return out;
    for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next()) {
        PaneLine l;
        l.text = b.text();
        const QRegularExpressionMatch m = stamp.match(l.text);
        l.stamped = m.hasMatch();
        if (l.stamped)
            l.text = l.text.mid(m.capturedLength());
        if (b.begin() != b.end())
            l.color = b.begin().fragment().charFormat().foreground().color().name();
        out << l;
    }
    return out;
}

inline QStringList log_texts(const QTextEdit* pane)
{
    QStringList out;
    for (const PaneLine& l : log_lines(pane))
        out << l.text;
    return out;
}

// The first push button below `root` that shows `text`.
inline QPushButton* button(QWidget* root, const QString& text)
{
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}
