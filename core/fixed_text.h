#pragma once
// The fixed-width text fields of the device's replies (versions, product data,
// discovery answers).

#include <QByteArray>
#include <QString>

// UTF-8 with every invalid sequence dropped: the longest valid-looking prefix
// of a broken sequence goes, and decoding resumes at the byte that broke it.
// (QString::fromUtf8 puts U+FFFD in its place instead.)
QString utf8_drop_invalid(const QByteArray& in);

// A fixed-width text field: UTF-8 with invalid sequences dropped, then NUL
// characters stripped from both ends.
QString decode_fixed_text(const QByteArray& field);
