// Feeds arbitrary payloads to what the communication log makes of every
// received reply: the NACK/ERROR line and the hex dump.

#include "session/dispatch_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the fuzzer's bytes, no copy: a read one byte past the end is caught.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const ErrorReply r = parse_error_reply(bytes);
    if ((bytes.isEmpty() && r.result != 255) || (bytes.size() < 3 && r.error_code != 0))
        __builtin_trap();
    (void)nack_line(bytes);
    (void)rx_dump_line(bytes);
    return 0;
}
