#pragma once
// Little-endian readers and writers, hex text and the fixed-width text fields
// that every wire format of the device uses.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>

// A decode that cannot complete. what() is a readable description that the
// callers put behind their own fixed prefix.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads little-endian values from a byte string; every read is bounds-checked
// and throws DecodeError instead of reading past the end.
class ByteReader {
public:
    explicit ByteReader(const QByteArray& data, int pos = 0) : data_(data), pos_(pos) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    QByteArray bytes(int n);
    void skip(int n);

    int pos() const { return pos_; }
    void seek(int pos);
    int remaining() const { return data_.size() - pos_; }
    bool has(int n) const { return n >= 0 && pos_ + n <= data_.size(); }

private:
    void need(int n, const char* what) const;
    const QByteArray& data_;
    int pos_;
};

// Unchecked helpers for callers that have tested the length themselves.
inline uint16_t le16(const char* p)
{
    return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8));
}
inline uint32_t le32(const char* p)
{
    return uint32_t(uint8_t(p[0])) | (uint32_t(uint8_t(p[1])) << 8) |
           (uint32_t(uint8_t(p[2])) << 16) | (uint32_t(uint8_t(p[3])) << 24);
}

void put_u8(QByteArray& out, uint8_t v);
void put_u16(QByteArray& out, uint16_t v);
void put_u32(QByteArray& out, uint32_t v);

// "01 ff" style: two digits per byte, joined by `sep` (may be empty).
QString hex_lower(const QByteArray& data, const QString& sep = QStringLiteral(" "));
QString hex_upper(const QByteArray& data, const QString& sep = QStringLiteral(" "));

// A fixed-width text field: UTF-8 with invalid sequences dropped, then NUL
// characters stripped from both ends.
QString decode_fixed_text(const QByteArray& field);

// Six bytes as upper-case hex pairs joined by ':' (00:60:6E:90:51:02).
// Throws DecodeError when `mac` is not 6 bytes long.
QString format_mac(const QByteArray& mac);

// Four bytes in dotted decimal order (10.10.10.100).
QString format_ipv4(const QByteArray& ip);

// Escapes &, < and > so that text never acts as markup in a rich-text pane.
QString escape_html(const QString& text);
