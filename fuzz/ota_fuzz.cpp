// Feeds arbitrary payloads to the application upgrade's reply decoding, as a
// reply to each of the four codes the upgrade takes, and cuts packets from
// arbitrary images at every index around their end.

#include "upgrade/firmware_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    for (int cmd : {0x50, 0x51, 0x52, 0x54}) {
        const OtaReply r = parse_ota_reply(cmd, bytes);
        if ((r.kind == OtaReply::Kind::Empty) != bytes.isEmpty())
            __builtin_trap();
        if (r.error_code < 0 || r.error_code > 0xFFFF)
            __builtin_trap();
        (void)ota_start_error_name(r.error_code).size();
    }
    const int packets = ota_packet_count(bytes.size());
    for (int index = std::max(0, packets - 2); index <= packets + 1; ++index) {
        if (build_ota_data_payload(bytes, index, APP_CHUNK_FILL).size() != 4 + OTA_PACKET_SIZE)
            __builtin_trap();
    }
    (void)ota_calc_crc32(bytes);
    return 0;
}
