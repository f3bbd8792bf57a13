#pragma once
// Tests reach widgets the way a screen reader or a test robot does: by their
// objectName below a root widget.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTest>

// The one child of `root` of type T named `name`; fails the test (and returns
// nullptr) when there is none or more than one.
template <typename T>
T* find_widget(const QObject* root, const QString& name)
{
    const QList<T*> all = root->findChildren<T*>(name);
    if (all.size() != 1) {
        const QByteArray msg = QStringLiteral("expected one %1 named \"%2\", found %3")
                                   .arg(QString::fromLatin1(T::staticMetaObject.className()), name)
                                   .arg(all.size())
                                   .toUtf8();
        QTest::qFail(msg.constData(), __FILE__, __LINE__);
        return nullptr;
    }
    return all.first();
}
