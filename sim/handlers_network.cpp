// The network configuration: a copy in RAM that reads return and writes
// change, a flash copy, and the factory defaults.

#include "sim/handlers.h"

#include "link/tcp_command.h"

namespace sim {

namespace cmd = TcpCommand;

// Changes only d.ram and d.flash. The port in force is in d.active, so a SET does not move the
// link by itself.
HandlerResult handle_network_config(DeviceModel& d, int code, const QByteArray& payload)
{
    HandlerResult r;
    r.reply_code = code;
    r.payload = status_reply(0, 0);
    switch (code) {
    case cmd::NET_CONFIG_GET: r.payload = net_config_get_reply(d.ram); break;
    case cmd::NET_CONFIG_SET: {
        // Parsed into a local, so a refused block leaves both copies as they were.
        NetConfig c;
        if (!parse_net_config_block(payload, &c)) {
            r.payload = status_reply(1, 1);
            break;
        }
        if (c.tcp_port == 0) {
            r.payload = status_reply(1, 2);
            break;
        }
        c.config_source = 0;
        // The flag is noted and then cleared before the copy, so neither RAM nor flash keeps the
        // save request.
        const bool save = c.save_to_flash != 0;
        c.save_to_flash = 0;
        d.ram = c;
        if (save) {
            d.flash = d.ram;
            d.flash->config_source = 1;
        }
        break;
    }
    case cmd::NET_CONFIG_SAVE_FLASH:
        // Assigning also creates the flash copy when there was none, which makes the access on the
        // next line valid.
        d.flash = d.ram;
        d.flash->config_source = 1;
        break;
    case cmd::NET_CONFIG_RELOAD_FLASH:
        if (!d.flash)
            r.payload = status_reply(1, 1);
        else
            d.ram = *d.flash;
        break;
    case cmd::NET_CONFIG_CLEAR_FLASH: d.flash.reset(); break;
    case cmd::NET_CONFIG_FACTORY_RESET:
        d.ram = d.factory_config();
        d.flash.reset();
        break;
    default:  // NET_CONFIG_VALIDATE
        break;
    }
    return r;
}

}  // namespace sim
