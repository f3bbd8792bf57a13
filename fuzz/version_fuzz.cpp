// Feeds arbitrary payloads to the version and product information decoders
// and the texts built from them.

#include "device/version_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the fuzzer's bytes, no copy: a read one byte past the end is caught.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    (void)all_versions_update(bytes);
    for (int cmd = 65; cmd <= 68; ++cmd)
        (void)single_version_update(cmd, bytes);
    (void)product_info_update(bytes, QStringLiteral("00:60:6E:90:51:02"));
    if (const auto info = parse_product_info_payload(bytes))
        (void)info->part_number.size();
    return 0;
}
