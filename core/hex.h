#pragma once
// Bytes as hex text for logs and panes, and the strict reader of hex typed by hand.

#include <QByteArray>
#include <QString>

// "01 ff" style: two digits per byte, joined by `sep` (may be empty).
QString hex_lower(const QByteArray& data, const QString& sep = QStringLiteral(" "));
QString hex_upper(const QByteArray& data, const QString& sep = QStringLiteral(" "));

// Hexadecimal digit pairs, either case. Blanks are removed before pairing;
// other white space may stand only between two pairs. Empty or all-blank text
// gives no bytes. Throws DecodeError ("invalid data: ...") for an odd number of
// digits, white space inside a pair or any other character. Stricter than
// QByteArray::fromHex, which skips whatever is not a digit.
QByteArray parse_hex_pairs(const QString& text);

// 0-9, a-f, A-F.
bool is_hex_digit(QChar c);
// The value of a digit that is_hex_digit accepts.
int hex_value(QChar c);
