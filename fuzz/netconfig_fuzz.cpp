// Feeds arbitrary payloads to the network configuration reply decoders, and
// the same bytes, cut into five fields at line breaks, to the check of the
// hand-typed configuration.

#include "core/factory_defaults.h"
#include "device/network_config_codec.h"
#include "link/tcp_command.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    const NetworkConfigRead r = network_config_read(bytes);
    if (r.config) {
        (void)network_config_pane_text(*r.config);
        // Whatever the decoder accepts must encode back to a block of full size.
        if (encode_network_config_block(*r.config).size() != NET_CONFIG_BLOCK_SIZE)
            __builtin_trap();
    }
    (void)network_config_set_status(bytes);
    for (int cmd = TcpCommand::NET_CONFIG_CLEAR_FLASH; cmd <= TcpCommand::NET_CONFIG_FACTORY_RESET; ++cmd)
        (void)network_config_flash_status(cmd, bytes);

    // Splitting always yields at least one field, and value() gives an empty string for those
    // missing, so short inputs test blank entries.
    const QStringList fields = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    NetworkConfigForm form;
    form.local_ip = fields.value(0);
    form.gateway = fields.value(1);
    form.subnet = fields.value(2);
    form.remote_ip = fields.value(3);
    form.mac = fields.value(4);
    // Multiplying by 257 spreads one byte over the whole 16-bit range: 0 gives 0, 1 gives 257 and
    // 255 gives 65535. Port 0 is thus tried too.
    form.tcp_port = size > 0 ? data[0] * 257 : 1;
    form.udp_port = FACTORY_DISCOVERY_PORT;
    form.remote_udp_port = FACTORY_SCAN_PORT;
    const NetworkConfigWrite w = plan_network_config_write(form);
    // A plan is ok exactly when it carries a full block; a refused form must not come with one,
    // nor an accepted form without.
    if (w.ok() != (w.block.size() == NET_CONFIG_BLOCK_SIZE))
        __builtin_trap();
    return 0;
}
