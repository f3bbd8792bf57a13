/*
 * Converts bytes to hex text and back. Output goes through one joining helper, while parsing walks
 * the text pair by pair and throws DecodeError at the first character that does not fit.
 */
#include "core/hex.h"

#include "core/byte_reader.h"

static QString hex_joined(const QByteArray& data, const QString& sep)
{
    if (sep.isEmpty())
        return QString::fromLatin1(data.toHex());
    // toHex() takes a single char as separator, so only one ASCII character can use this path;
    // longer or non-ASCII separators are joined by hand below.
    if (sep.size() == 1 && sep[0].unicode() < 0x80)
        return QString::fromLatin1(data.toHex(char(sep[0].unicode())));
    const QString digits = QString::fromLatin1(data.toHex());
    QString out;
    out.reserve(data.size() * (2 + sep.size()));
    for (int i = 0; i < digits.size(); i += 2) {
        if (i)
            out += sep;
        out += digits.midRef(i, 2);
    }
    return out;
}

QString hex_lower(const QByteArray& data, const QString& sep)
{
    return hex_joined(data, sep);
}

QString hex_upper(const QByteArray& data, const QString& sep)
{
    // The separator is upper-cased too, which leaves ':' or a space as it is.
    return hex_joined(data, sep).toUpper();
}

bool is_hex_digit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

int hex_value(QChar c)
{
    const ushort u = c.unicode();
    if (u <= '9')
        return u - '0';
    // Setting bit 0x20 folds upper case onto lower: 'C' becomes 'c' and gives 12. Holds only for
    // characters that is_hex_digit() accepts.
    return (u | 0x20) - 'a' + 10;
}

namespace {

// The white space that may separate two byte pairs.
bool is_pair_separator(QChar c)
{
    const ushort u = c.unicode();
    return u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v';
}

[[noreturn]] void fail(const QString& message)
{
    throw DecodeError(message.toStdString());
}
}  // namespace

QByteArray parse_hex_pairs(const QString& text)
{
    QString t = text.trimmed();
    QByteArray out;
    if (t.isEmpty())
        return out;
    // Plain spaces go before pairing, so "1 2" reads as the byte 12; a tab in the same place
    // throws.
    t.remove(QLatin1Char(' '));
    int i = 0;
    while (i < t.size()) {
        // i stands at the start of a pair here, so other white space is accepted only between
        // bytes.
        if (is_pair_separator(t[i])) {
            ++i;
            continue;
        }
        if (!is_hex_digit(t[i]))
            fail(QStringLiteral("invalid data: \"%1\" is not a hexadecimal digit").arg(t[i]));
        if (i + 1 >= t.size())
            fail(QStringLiteral("invalid data: odd number of hexadecimal digits"));
        if (!is_hex_digit(t[i + 1])) {
            if (t[i + 1].isSpace())
                fail(QStringLiteral("invalid data: white space inside the byte starting with \"%1\"").arg(t[i]));
            fail(QStringLiteral("invalid data: \"%1\" is not a hexadecimal digit").arg(t[i + 1]));
        }
        out.append(char(hex_value(t[i]) << 4 | hex_value(t[i + 1])));
        i += 2;
    }
    return out;
}
