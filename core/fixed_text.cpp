/*
 * Decodes UTF-8 by hand so that malformed bytes vanish, then trims NULs from the ends. The lead
 * byte sets a sequence's length and its second byte's range, and nothing is appended until the
 * sequence is complete.
 */
#include "core/fixed_text.h"

#include <cstdint>

QString utf8_drop_invalid(const QByteArray& in)
{
    QString out;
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
        // The second byte's range; it excludes overlong forms, surrogates and
        // code points beyond U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they are
        // dropped as non-lead bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            ++i;  // not a lead byte
            continue;
        }
        int j = 1;
        for (; j < len && i + j < n; ++j) {
            const unsigned char cc = p[i + j];
            const unsigned char l = (j == 1) ? lo : 0x80;
            const unsigned char h = (j == 1) ? hi : 0xBF;
            // The offending byte is not consumed, as it may start a character of its own: C3 41
            // loses C3 and keeps 'A'.
            if (cc < l || cc > h)
                break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (j < len) {
            i += j;  // drop the broken prefix
            continue;
        }
        // Beyond 16 bits a code point needs two QChars: U+1F600 becomes D83D DE00.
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
    // Trimming follows decoding, so NULs exposed at an end by dropped bytes go too.
    while (b < e && s[b] == QChar(0))
        ++b;
    while (e > b && s[e - 1] == QChar(0))
        --e;
    return s.mid(b, e - b);
}
