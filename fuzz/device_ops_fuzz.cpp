// Feeds arbitrary payloads to the device status decoder, and the same bytes as
// text (split at the first line break into code and data) to the parser of
// hand-typed commands.

#include "core/bytes.h"
#include "device/device_ops_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    (void)device_status_text(bytes);

    const QString text = QString::fromUtf8(bytes);
    const int cut = text.indexOf(QLatin1Char('\n'));
    const QString code = cut < 0 ? text : text.left(cut);
    const QString payload = cut < 0 ? QString() : text.mid(cut + 1);
    try {
        const CustomCommand c = parse_custom_command(code, payload);
        if (c.payload.size() > payload.size())
            __builtin_trap();
    } catch (const DecodeError&) {
    }
    return 0;
}
