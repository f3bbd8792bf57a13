/*
 * Reads, writes and formats wire values: a bounds-checked little-endian reader, matching writers
 * that append to a QByteArray, and helpers that turn bytes into hex, plain text and addresses or
 * escape text for HTML. Each read passes need() before it touches data_ and moves pos_ only
 * afterwards, so a failed read throws DecodeError and leaves the position unchanged.
 */
#include "core/bytes.h"

void ByteReader::need(int n, const char* what) const
{
    // A negative n is refused too, or skip() would move backwards. A read may end exactly at the
    // last byte: of 6 bytes, need(4) passes at offset 2 and throws at 3.
    if (n < 0 || pos_ + n > data_.size()) {
        throw DecodeError(std::string("cannot read ") + what + " at offset " + std::to_string(pos_) +
                          ": only " + std::to_string(data_.size()) + " bytes");
    }
}

uint8_t ByteReader::u8()
{
    need(1, "u8");
    return uint8_t(data_[pos_++]);
}

uint16_t ByteReader::u16()
{
    need(2, "u16");
    uint16_t v = le16(data_.constData() + pos_);
    pos_ += 2;
    return v;
}

uint32_t ByteReader::u32()
{
    need(4, "u32");
    uint32_t v = le32(data_.constData() + pos_);
    pos_ += 4;
    return v;
}

QByteArray ByteReader::bytes(int n)
{
    // The temporary string lives until need() has returned, so the pointer stays valid for the
    // whole call.
    need(n, (std::to_string(n) + " bytes").c_str());
    QByteArray out = data_.mid(pos_, n);
    pos_ += n;
    return out;
}

void ByteReader::skip(int n)
{
    need(n, (std::to_string(n) + " bytes").c_str());
    pos_ += n;
}

void ByteReader::seek(int pos)
{
    if (pos < 0 || pos > data_.size())
        throw DecodeError("offset " + std::to_string(pos) + " lies outside " + std::to_string(data_.size()) + " bytes");
    pos_ = pos;
}

void put_u8(QByteArray& out, uint8_t v) { out.append(char(v)); }

void put_u16(QByteArray& out, uint16_t v)
{
    // Low byte first, whatever the host's byte order: 0x1234 is appended as 34 12.
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void put_u32(QByteArray& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

static QString hex_join(const QByteArray& data, const QString& sep, const char* digits)
{
    QString out;
    out.reserve(data.size() * (2 + sep.size()));
    for (int i = 0; i < data.size(); ++i) {
        if (i)
            out += sep;
        // Unsigned, so both halves index within the 16 digits; a negative char would give a
        // negative index.
        const uint8_t b = uint8_t(data[i]);
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 0xF]);
    }
    return out;
}

QString hex_lower(const QByteArray& data, const QString& sep) { return hex_join(data, sep, "0123456789abcdef"); }
QString hex_upper(const QByteArray& data, const QString& sep) { return hex_join(data, sep, "0123456789ABCDEF"); }

// UTF-8 decode that drops every invalid sequence (the longest valid-looking
// prefix of a broken sequence goes, decoding resumes at the byte that broke it).
static QString utf8_drop_invalid(const QByteArray& in)
{
    QString out;
    // No sequence yields more UTF-16 units than it has bytes, so this is enough for the whole
    // result.
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.constData());
    const int n = in.size();
    int i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out += QChar(c);
            ++i;
            continue;
        }
        int len = 0;
        uint32_t cp = 0;
        // Range of the second byte, narrowed for four lead bytes: E0 and F0 must not start
        // overlong forms, ED must not give surrogates, and F4 must not pass U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            ++i;  // not a lead byte
            continue;
        }
        int j = 1;
        for (; j < len && i + j < n; ++j) {
            const unsigned char cc = p[i + j];
            const unsigned char l = (j == 1) ? lo : 0x80;
            const unsigned char h = (j == 1) ? hi : 0xBF;
            if (cc < l || cc > h)
                break;
            // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (j < len) {
            // Reached by a bad byte or by input that ends early. In E2 82 41 the first two bytes
            // go and 41 is decoded next as 'A'. j is at least 1, so the loop always advances.
            i += j;  // drop the broken prefix
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += len;
    }
    return out;
}

QString decode_fixed_text(const QByteArray& field)
{
    QString s = utf8_drop_invalid(field);
    int b = 0, e = s.size();
    while (b < e && s[b] == QChar(0))
        ++b;
    // Only the ends are trimmed, so a NUL between other characters stays. A field of nothing but
    // NULs has b equal to e here and gives an empty string.
    while (e > b && s[e - 1] == QChar(0))
        --e;
    return s.mid(b, e - b);
}

QString format_mac(const QByteArray& mac)
{
    if (mac.size() != 6)
        throw DecodeError("a MAC address needs 6 bytes, got " + std::to_string(mac.size()));
    return hex_upper(mac, QStringLiteral(":"));
}

QString format_ipv4(const QByteArray& ip)
{
    if (ip.size() != 4)
        throw DecodeError("an IPv4 address needs 4 bytes, got " + std::to_string(ip.size()));
    return QStringLiteral("%1.%2.%3.%4")
        .arg(uint8_t(ip[0]))
        .arg(uint8_t(ip[1]))
        .arg(uint8_t(ip[2]))
        .arg(uint8_t(ip[3]));
}

QString escape_html(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (QChar ch : text) {
        if (ch == QLatin1Char('&'))
            out += QStringLiteral("&amp;");
        else if (ch == QLatin1Char('<'))
            out += QStringLiteral("&lt;");
        else if (ch == QLatin1Char('>'))
            out += QStringLiteral("&gt;");
        else
            out += ch;
    }
    return out;
}
