#pragma once
// Addresses typed by hand into the Network Config tab: each field is a list of
// whole numbers split at "." (decimal) or ":" (hexadecimal, the MAC). Reading
// and range-checking are two steps because the tab logs what was typed in
// between.

#include <QChar>
#include <QString>
#include <QVector>
#include <array>
#include <cstddef>
#include <cstdint>

// One "."- or ":"-separated part of an address as a whole number.
struct AddressPart {
    bool negative = false;
    QString digits;     // without leading zeros, upper case; "0" for zero
    int64_t value = 0;  // saturated at +-2^40 ("far too large")
};

// One address field: its name for the error texts, the typed text, how it is
// split and read, and how many parts the block needs; `parts` is filled by
// read_address_field.
struct AddressField {
    const char* name;
    const QString& text;
    QChar separator;
    int base;
    int size;  // parts the block needs
    QVector<AddressPart> parts;
};

// Empty on success, else why the field's text is not a list of whole numbers.
QString read_address_field(AddressField& f);
// Empty on success, else why the field cannot go into the block (part count, 0-255).
QString check_address_field(const AddressField& f);

// Addresses as the user typed them, normalised: decimal parts for the four
// addresses, two-digit upper-case hex for the MAC.
QString address_decimal_text(const AddressField& f);
QString address_hex_text(const AddressField& f);

// The first N parts as bytes; for a field that passed check_address_field.
template <size_t N>
std::array<uint8_t, N> address_bytes(const AddressField& f)
{
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = uint8_t(f.parts[int(i)].value);
    return out;
}
