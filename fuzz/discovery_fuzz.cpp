// Feeds arbitrary datagrams to the discovery response decoder and to the
// texts built from whatever it decodes.

#include "discovery/discovery_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the fuzzer's bytes, no copy: a read one byte past the end is caught.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const auto device = parse_discovery_response(bytes, QStringLiteral("127.0.0.1"));
    if (device) {
        (void)device_combo_text(*device);
        (void)device_found_log_lines(*device);
    }
    (void)discovery_hex(bytes.left(DISCOVERY_TRACE_DATA_BYTES));
    return 0;
}
