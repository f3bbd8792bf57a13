#pragma once
// The one bounds-checked reader of every decoder: little-endian values from a
// borrowed buffer (a QByteArray or the receive buffer itself). A read past the
// end throws DecodeError instead of touching memory it does not own.

#include "core/little_endian.h"

#include <QByteArray>
#include <cstdint>
#include <stdexcept>
#include <string>

// A decode that cannot complete. what() is a readable description that the
// callers put behind their own fixed prefix.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteReader {
public:
    // The bytes are borrowed: they must outlive the reader.
    ByteReader(const char* data, int size, int pos = 0) : data_(data), size_(size), pos_(pos) {}
    explicit ByteReader(const QByteArray& data, int pos = 0) : ByteReader(data.constData(), data.size(), pos) {}
    // A temporary would be gone before the first read.
    ByteReader(QByteArray&&, int = 0) = delete;

    uint8_t u8()
    {
        need(1, "u8");
        return uint8_t(data_[pos_++]);
    }
    uint16_t u16()
    {
        need(2, "u16");
        const uint16_t v = le16(data_ + pos_);
        pos_ += 2;
        return v;
    }
    uint32_t u32()
    {
        need(4, "u32");
        const uint32_t v = le32(data_ + pos_);
        pos_ += 4;
        return v;
    }
    QByteArray bytes(int n)
    {
        need(n, nullptr);
        QByteArray out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    void skip(int n)
    {
        need(n, nullptr);
        pos_ += n;
    }

    int pos() const { return pos_; }
    void seek(int pos);
    int remaining() const { return size_ - pos_; }
    bool has(int n) const { return n >= 0 && pos_ + n <= size_; }

private:
    // `what` names the value; nullptr stands for "{n} bytes". The text is
    // only built when the read fails, so the receive loop allocates nothing.
    void need(int n, const char* what) const
    {
        if (!has(n))
            fail(n, what);
    }
    [[noreturn]] void fail(int n, const char* what) const;

    const char* data_;
    int size_;
    int pos_;
};
