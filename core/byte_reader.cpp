/*
 * Holds the reader's error texts, built only when a read fails, and its checked repositioning.
 */
#include "core/byte_reader.h"

void ByteReader::fail(int n, const char* what) const
{
    const std::string value = what ? std::string(what) : std::to_string(n) + " bytes";
    throw DecodeError("cannot read " + value + " at offset " + std::to_string(pos_) + ": only " +
                      std::to_string(size_) + " bytes");
}

void ByteReader::seek(int pos)
{
    // The end offset itself is allowed; remaining() is then 0.
    if (pos < 0 || pos > size_)
        throw DecodeError("offset " + std::to_string(pos) + " lies outside " + std::to_string(size_) + " bytes");
    pos_ = pos;
}
