#pragma once
// The window's widget named `name`; a benchmark cannot run without it, so a
// missing one ends the process with a message.

#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>

template <typename T>
T* child(QObject* root, const char* name)
{
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    if (!w) {
        std::fprintf(stderr, "no widget named %s\n", name);
        std::exit(1);
    }
    return w;
}
