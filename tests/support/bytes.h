#pragma once
// Bytes written as hex in test tables.

#include <QByteArray>

// Pairs of hex digits; spaces between them are allowed and skipped.
inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
