/*
 * Turns typed address text into numbers, checks them and writes them back in a uniform form.
 * `read_address_field` fills the field's parts, and the check and both text functions work from
 * those, so reading comes first. Problems come back as text, with an empty string for success.
 * Each part keeps its digits beside its value, because the value saturates and the messages must
 * still show what was typed.
 */
#include "device/address_fields.h"

#include <QStringList>
#include <algorithm>

namespace {
// Whole numbers typed into the fields can be any length; beyond this they all
// stand for "far too large" and only their digits are kept for the log.
constexpr int64_t PART_LIMIT = int64_t(1) << 40;

// Knows digits up to 15 whatever the base; the caller rejects those the base does not have, such
// as "a" in a decimal part.
int digit_value(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Blanks around the number, an optional sign, for base 16 an optional "0x" or
// "0X", then at least one digit of the base and nothing else.
bool read_whole_number(const QString& text, int base, AddressPart* out)
{
    const QString t = text.trimmed();
    int i = 0;
    AddressPart p;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        p.negative = t[i] == QLatin1Char('-');
        ++i;
    }
    // A bare "0x" is taken as a prefix with nothing after it and fails the next test.
    if (base == 16 && i + 1 < t.size() && t[i] == QLatin1Char('0') &&
        (t[i + 1] == QLatin1Char('x') || t[i + 1] == QLatin1Char('X')))
        i += 2;
    if (i >= t.size())
        return false;
    for (; i < t.size(); ++i) {
        const int d = digit_value(t[i]);
        if (d < 0 || d >= base)
            return false;
        // The value is below 2^40 before each multiplication, so even times 16 it fits in 64 bits.
        if (p.value < PART_LIMIT)
            p.value = std::min(p.value * base + d, PART_LIMIT);
        // Leading zeros are dropped, "007" giving "7", and digits are still collected after the
        // value has saturated.
        if (!p.digits.isEmpty() || d != 0)
            p.digits += t[i].toUpper();
    }
    // Nothing but zeros was typed; "-000" becomes a plain "0" without its sign.
    if (p.digits.isEmpty()) {
        p.digits = QStringLiteral("0");
        p.negative = false;
    }
    if (p.negative)
        p.value = -p.value;
    *out = p;
    return true;
}
}  // namespace

// Appends to `parts`, which must be empty beforehand. Empty pieces are kept by the split, so
// "192.168..1" reports part 3 as empty.
QString read_address_field(AddressField& f)
{
    const QStringList raw = f.text.split(f.separator);
    for (int i = 0; i < raw.size(); ++i) {
        AddressPart p;
        if (!read_whole_number(raw[i], f.base, &p)) {
            if (raw[i].trimmed().isEmpty())
                return QStringLiteral("%1 part %2 is empty").arg(QLatin1String(f.name)).arg(i + 1);
            return QStringLiteral("%1 part %2 \"%3\" is not a %4 number")
                .arg(QLatin1String(f.name))
                .arg(i + 1)
                .arg(raw[i].trimmed(), f.base == 16 ? QStringLiteral("hexadecimal") : QStringLiteral("decimal"));
        }
        f.parts.append(p);
    }
    return QString();
}

QString check_address_field(const AddressField& f)
{
    // The count comes first because `address_bytes` indexes the parts without checking.
    if (f.parts.size() != f.size)
        return QStringLiteral("%1 has %2 parts, needs %3").arg(QLatin1String(f.name)).arg(f.parts.size()).arg(f.size);
    for (int i = 0; i < f.parts.size(); ++i) {
        const AddressPart& p = f.parts[i];
        if (p.value < 0 || p.value > 255) {
            const QString shown = (p.negative ? QStringLiteral("-") : QString()) +
                                  (f.base == 16 ? QStringLiteral("0x") : QString()) + p.digits;
            return QStringLiteral("%1 part %2 is %3, outside 0-255").arg(QLatin1String(f.name)).arg(i + 1).arg(shown);
        }
    }
    return QString();
}

QString address_decimal_text(const AddressField& f)
{
    QStringList out;
    for (const AddressPart& p : f.parts)
        out << (p.negative ? QStringLiteral("-") : QString()) + p.digits;
    return out.join(QLatin1Char('.'));
}

QString address_hex_text(const AddressField& f)
{
    QStringList out;
    // Padding never shortens: "a" becomes "0A", while "1FF" stays whole.
    for (const AddressPart& p : f.parts)
        out << (p.negative ? QStringLiteral("-") + p.digits : p.digits.rightJustified(2, QLatin1Char('0')));
    return out.join(QLatin1Char(':'));
}
