#pragma once
// The general device operations: the command code and payload typed by hand on
// the Advanced tab, the device status reply, and the texts of the reboot
// confirmation. No widgets.

#include <QByteArray>
#include <QString>
#include <optional>

// A command typed by hand, ready for the command link. The code is not
// checked against the command table or the byte range: the link refuses
// what it cannot frame.
struct CustomCommand {
    int cmd = 0;
    QByteArray payload;
};

// The code: hexadecimal when the text begins with a lower-case "0x" (as its
// very first characters), otherwise decimal with an optional sign; white space
// at either end of the number is ignored. Values beyond the int range are
// clamped to it. Throws DecodeError for any other text.
int parse_custom_command_code(const QString& text);

// The payload: hexadecimal digit pairs, either case. Blanks are removed before
// pairing; other white space may stand only between two pairs. Empty or
// all-blank text is an empty payload. Throws DecodeError for an odd number of
// digits, white space inside a pair or any other character.
QByteArray parse_custom_payload(const QString& text);

// Both of the above, code first.
CustomCommand parse_custom_command(const QString& code_text, const QString& data_text);

// The Advanced tab's pane for a GET_STATUS reply; nothing for a reply shorter
// than 2 bytes (it is ignored).
std::optional<QString> device_status_text(const QByteArray& payload);

// The box that asks before a soft reboot (rich text body).
QString reboot_confirm_title();
QString reboot_confirm_text();
