/*
 * Translates between what the user types or reads and what the board exchanges, without touching
 * widgets or the session. Input that cannot be decoded throws DecodeError with a message meant for
 * the user. A status payload that is too short is not an error and simply yields no text.
 */
#include "device/device_ops_codec.h"

#include "core/bytes.h"

#include <climits>

namespace {
[[noreturn]] void fail(const QString& message)
{
    throw DecodeError(message.toStdString());
}

// One past INT_MAX, 2147483648, so that the negated limit is exactly INT_MIN and both ends of the
// range stay reachable.
constexpr int64_t CODE_LIMIT = int64_t(INT_MAX) + 1;
}  // namespace

// "0x1F" and "31" both give 31, while "1F" fails for lack of the prefix. Blanks after hexadecimal
// digits are accepted, but a sign is not: "0x-1" fails.
int parse_custom_command_code(const QString& text)
{
    // Only the text exactly as entered decides the base: " 0x10" and "0X10"
    // are decimal attempts and fail.
    const bool hex = text.startsWith(QLatin1String("0x"));
    QString digits;
    bool negative = false;
    if (hex) {
        digits = text.mid(2);
        while (!digits.isEmpty() && digits.back().isSpace())
            digits.chop(1);
    } else {
        digits = text.trimmed();
        if (!digits.isEmpty() && (digits[0] == QLatin1Char('+') || digits[0] == QLatin1Char('-'))) {
            negative = digits[0] == QLatin1Char('-');
            digits.remove(0, 1);
        }
    }
    const int base = hex ? 16 : 10;
    int64_t value = 0;
    bool ok = !digits.isEmpty();
    for (QChar c : digits) {
        if (!is_hex_digit(c) || (base == 10 && !c.isDigit())) {
            ok = false;
            break;
        }
        // Saturating at each digit keeps the product below 2^36, so input of any length cannot
        // overflow.
        value = std::min(value * base + hex_value(c), CODE_LIMIT);
    }
    if (!ok)
        fail(QStringLiteral("invalid command code \"%1\": expected a decimal number or hexadecimal after \"0x\"")
                 .arg(text));
    if (negative)
        value = -value;
    // "99999999999" ends as 2147483647 and its negative as -2147483648.
    return int(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, value)));
}

QByteArray parse_custom_payload(const QString& text)
{
    return parse_hex_pairs(text);
}

// The code is decoded first, so its error is the one reported when both texts are wrong.
CustomCommand parse_custom_command(const QString& code_text, const QString& data_text)
{
    CustomCommand c;
    c.cmd = parse_custom_command_code(code_text);
    c.payload = parse_custom_payload(data_text);
    return c;
}

std::optional<QString> device_status_text(const QByteArray& payload)
{
    // A result byte alone is not enough, even when it signals an error.
    if (payload.size() < 2)
        return std::nullopt;
    QString text = QStringLiteral("=== Device Status ===\n\n");
    // Read as unsigned, so a result byte of 0xFF is shown as 255 and not -1.
    const int result = uint8_t(payload[0]);
    if (result == 0)
        text += QStringLiteral("Status: Online\n") + QStringLiteral("Data: %1\n").arg(hex_lower(payload.mid(1)));
    else
        text += QStringLiteral("Status: Error (code: %1)\n").arg(result);
    return text;
}

QString reboot_confirm_title()
{
    return QStringLiteral("Important - Power Cycle Required");
}

// The text is HTML and has to be shown by something that renders rich text.
QString reboot_confirm_text()
{
    return QStringLiteral("<b>Network configuration changes require a power cycle!</b><br><br>"
                          "<b>Please follow these steps:</b><br>"
                          "1. Disconnect this tool<br>"
                          "2. Unplug the device power<br>"
                          "3. Wait 5 seconds<br>"
                          "4. Plug power back in<br>"
                          "5. Wait 5 seconds for device to start<br>"
                          "6. Reconnect this tool<br><br>"
                          "<i>Note: Software reset (NVIC_SystemReset) cannot fully reset<br>"
                          "the network chip (DM9051). A hardware power cycle is required.</i><br><br>"
                          "Do you want to send the soft reset command anyway?");
}
