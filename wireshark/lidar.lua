-- Wireshark dissector for the four protocols of the LiDAR board:
--
--   lidar       command link (TCP, device port 6000): 14-byte header, payload,
--               CRC-16/MODBUS; also the bootloader frames that the device's
--               bootloader speaks on the same address and port during a full
--               upgrade (told apart by their first four bytes)
--   lidar_boot  bootloader frames (TCP, same port, magic 52 49 4B 4C)
--   lidar_scan  scan and status stream (UDP, tool's port 7000): legacy frames
--               (55 AA 55 AA) and unified frames (41 52 49 4C)
--   lidar_disc  discovery (UDP, requests to 5000, answers to 8082)
--
-- Use from the source tree:
--   tshark -X lua_script:wireshark/lidar.lua -r capture.pcapng
-- or install it into a Lua plugin folder (the Debian package does).
--
-- Every multi-byte integer on these wires is little-endian; IPv4 addresses
-- are four bytes in dotted order; MAC addresses are shown upper-case, joined
-- by ":", as the tool writes them.

-- Loading the script twice (an installed copy and a -X lua_script copy)
-- would register the protocols twice and fail; the first copy wins.
do
    local ok, existing = pcall(Dissector.get, "lidar")
    if ok and existing then
        return
    end
end

local DEFAULT_TCP_PORT = 6000
local DEFAULT_SCAN_PORT = 7000
local DEFAULT_DISCOVERY_PORT = 5000
local DEFAULT_DISCOVERY_REPLY_PORT = 8082

local CMD_SYNC = "\x55\xAA\x55\xAA"     -- 0xAA55AA55, command frame and legacy scan frame
local BOOT_MAGIC = "\x52\x49\x4B\x4C"   -- 0x4C4B4952, bootloader frame
local UNIFIED_MAGIC = "\x41\x52\x49\x4C" -- 0x4C495241, unified scan frame
local DISC_MAGIC = "\x52\x41\x44\x4C"   -- 0x4C444152, discovery

local CMD_HEADER_LEN = 14
local BOOT_HEADER_LEN = 8

---------------------------------------------------------------------------
-- Helpers

local bxor = (bit32 and bit32.bxor) or (bit and bit.bxor)
if not bxor then
    bxor = function(a, b)
        local r, p = 0, 1
        while a > 0 or b > 0 do
            local x, y = a % 2, b % 2
            if x ~= y then r = r + p end
            a, b, p = (a - x) / 2, (b - y) / 2, p * 2
        end
        return r
    end
end

-- CRC-16/MODBUS (reflected 0x8005, init 0xFFFF, no final XOR), table driven.
local crc16_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if c % 2 == 1 then
            c = bxor(math.floor(c / 2), 0xA001)
        else
            c = math.floor(c / 2)
        end
    end
    crc16_table[i] = c
end

local function crc16(bytes)
    local crc = 0xFFFF
    for i = 1, #bytes do
        crc = bxor(math.floor(crc / 256), crc16_table[bxor(crc % 256, bytes:byte(i))])
    end
    return crc
end

-- Fixed-width text: UTF-8 with invalid sequences dropped, then NULs stripped
-- at both ends (the tool's rule for every text field).
local function utf8_clean(s)
    local out, i, n = {}, 1, #s
    while i <= n do
        local c = s:byte(i)
        local len, lo, hi = 0, 0x80, 0xBF
        if c < 0x80 then len = 1
        elseif c >= 0xC2 and c <= 0xDF then len = 2
        elseif c == 0xE0 then len, lo = 3, 0xA0
        elseif c == 0xED then len, hi = 3, 0x9F
        elseif c >= 0xE1 and c <= 0xEF then len = 3
        elseif c == 0xF0 then len, lo = 4, 0x90
        elseif c >= 0xF1 and c <= 0xF3 then len = 4
        elseif c == 0xF4 then len, hi = 4, 0x8F
        end
        local ok = len > 0 and i + len - 1 <= n
        if ok and len > 1 then
            for k = 1, len - 1 do
                local b = s:byte(i + k)
                local l, h = 0x80, 0xBF
                if k == 1 then l, h = lo, hi end
                if b < l or b > h then ok = false break end
            end
        end
        if ok then
            out[#out + 1] = s:sub(i, i + len - 1)
            i = i + len
        else
            i = i + 1
        end
    end
    local t = table.concat(out)
    t = t:gsub("^%z+", ""):gsub("%z+$", "")
    return t
end

local function text_at(tvb, off, len)
    return utf8_clean(tvb:raw(off, len))
end

local function mac_text(range)
    local b = range:bytes()
    local parts = {}
    for i = 0, b:len() - 1 do
        parts[#parts + 1] = string.format("%02X", b:get_index(i))
    end
    return table.concat(parts, ":")
end

local function hex_lower(range)
    return string.lower(tostring(range:bytes()))
end

---------------------------------------------------------------------------
-- Command codes: the tool's TcpCommand table and its get_name.

local COMMAND_NAMES = {
    [0x01] = "START_SCAN", [0x02] = "STOP_SCAN", [0x03] = "SET_SCAN_FREQ",
    [0x04] = "GET_STATUS", [0x05] = "GET_CONFIG", [0x06] = "SET_CONFIG",
    [0x07] = "RESET_DEVICE", [0x08] = "CALIBRATE",
    [0x10] = "GET_DATA", [0x11] = "START_STREAM", [0x12] = "STOP_STREAM",
    [0x20] = "LIDAR_SCAN", [0x21] = "LIDAR_STOP", [0x22] = "LIDAR_FORCE_SCAN",
    [0x23] = "LIDAR_STOP_DATA", [0x24] = "LIDAR_SWITCH", [0x25] = "LIDAR_GET_DEVICE_INFO",
    [0x26] = "LIDAR_SET_MOTOR_PWM", [0x27] = "LIDAR_GET_SAMPLERATE",
    [0x28] = "LIDAR_GET_ACC_BOARD_FLAG", [0x29] = "LIDAR_FILTER_START",
    [0x2A] = "LIDAR_FILTER_STOP", [0x2B] = "LIDAR_FILTER_RESET",
    [0x2C] = "LIDAR_FILTER_SMOOTH_ON", [0x2D] = "LIDAR_FILTER_SMOOTH_OFF",
    [0x2E] = "LIDAR_FILTER_ON", [0x2F] = "LIDAR_FILTER_OFF",
    [0x30] = "NET_CONFIG_GET", [0x31] = "NET_CONFIG_SET", [0x32] = "NET_CONFIG_CLEAR_FLASH",
    [0x33] = "NET_CONFIG_RELOAD_FLASH", [0x34] = "NET_CONFIG_SAVE_FLASH",
    [0x35] = "NET_CONFIG_FACTORY_RESET", [0x36] = "NET_CONFIG_VALIDATE",
    [0x40] = "VERSION_GET_ALL", [0x41] = "VERSION_GET_FIRMWARE", [0x42] = "VERSION_GET_HARDWARE",
    [0x43] = "VERSION_GET_BOOTLOADER", [0x44] = "VERSION_GET_PROTOCOL",
    [0x45] = "VERSION_UPDATE", [0x46] = "PRODUCT_INFO_GET",
    [0x50] = "OTA_START", [0x51] = "OTA_DATA", [0x52] = "OTA_VERIFY", [0x53] = "OTA_CANCEL",
    [0x54] = "OTA_STATUS", [0x55] = "OTA_REBOOT_TO_BOOTLOADER",
    [0x70] = "LIDAR_GET_MOTOR_STATUS",
    [0x80] = "ACK", [0x81] = "NACK", [0x82] = "ERROR",
    [0xFF] = "HEARTBEAT",
}

local function command_name(cmd)
    return COMMAND_NAMES[cmd] or string.format("UNKNOWN_0x%02X", cmd)
end

local ERROR_CODE_NAMES = { [4] = "UNKNOWN_COMMAND — 未知命令" }
local function error_description(code)
    return ERROR_CODE_NAMES[code] or string.format("未知错误 0x%04X", code)
end

local OTA_START_ERRORS = {
    [1] = "INVALID_SIZE", [2] = "INVALID_CRC", [3] = "FLASH_ERASE", [4] = "FLASH_WRITE",
    [5] = "TIMEOUT", [6] = "SEQUENCE", [7] = "ALREADY_RUNNING", [8] = "NOT_STARTED",
    [9] = "VERIFICATION",
}
local OTA_STATUS_NAMES = {
    [0] = "IDLE", [1] = "STARTED", [2] = "RECEIVING", [3] = "VERIFYING", [4] = "WRITING",
    [5] = "COMPLETE", [6] = "ERROR", [7] = "ABORTED",
}

local VERSION_NAMES = { [0x41] = "Firmware", [0x42] = "Hardware", [0x43] = "Bootloader", [0x44] = "Protocol" }
local ALL_VERSION_NAMES = { "Firmware", "Hardware", "Bootloader", "Protocol", "Config", "Calibration" }

local VENDOR_NAMES = {
    [0] = "Unknown", [1] = "LDRobot", [2] = "RPLidar", [3] = "YDLidar", [4] = "Hokuyo",
    [5] = "SICK", [255] = "Custom",
}
local function vendor_name(id)
    return VENDOR_NAMES[id] or string.format("Vendor_0x%02X", id)
end

---------------------------------------------------------------------------
-- Command link

local p_cmd = Proto("lidar", "LiDAR Command Link")

local CRC_STATUS = { [0] = "Bad", [1] = "Good" }

local F = {
    sync        = ProtoField.uint32("lidar.sync", "Sync word", base.HEX),
    version     = ProtoField.uint8("lidar.version", "Version", base.DEC),
    cmd         = ProtoField.uint8("lidar.cmd", "Command", base.HEX),
    cmd_name    = ProtoField.string("lidar.cmd.name", "Command name"),
    length      = ProtoField.uint16("lidar.length", "Payload length", base.DEC),
    timestamp   = ProtoField.uint32("lidar.timestamp", "Timestamp (ms)", base.DEC),
    sequence    = ProtoField.uint16("lidar.sequence", "Sequence", base.DEC),
    payload     = ProtoField.bytes("lidar.payload", "Payload"),
    from_device = ProtoField.bool("lidar.from_device", "From device"),
    crc         = ProtoField.uint16("lidar.crc", "CRC-16", base.HEX),
    crc_calc    = ProtoField.uint16("lidar.crc.calculated", "Calculated CRC-16", base.HEX),
    crc_status  = ProtoField.uint8("lidar.crc.status", "CRC-16 status", base.DEC, CRC_STATUS),
    junk        = ProtoField.bytes("lidar.junk", "Bytes without sync word"),

    result      = ProtoField.uint8("lidar.result", "Result", base.DEC),
    error_code  = ProtoField.uint16("lidar.error_code", "Error code", base.HEX),
    error_desc  = ProtoField.string("lidar.error_desc", "Error description"),
    data        = ProtoField.bytes("lidar.data", "Data"),

    ver         = ProtoField.string("lidar.ver", "Version record"),
    ver_major   = ProtoField.uint8("lidar.ver.major", "Major", base.DEC),
    ver_minor   = ProtoField.uint8("lidar.ver.minor", "Minor", base.DEC),
    ver_patch   = ProtoField.uint8("lidar.ver.patch", "Patch", base.DEC),
    ver_build   = ProtoField.uint8("lidar.ver.build", "Build", base.DEC),
    ver_date    = ProtoField.uint32("lidar.ver.build_date", "Build date", base.DEC_HEX),
    ver_hash    = ProtoField.uint32("lidar.ver.build_hash", "Build hash", base.HEX),
    ver_type    = ProtoField.uint32("lidar.ver.type", "Version type", base.DEC),

    prod_name   = ProtoField.string("lidar.product.name", "Product name"),
    prod_model  = ProtoField.string("lidar.product.model", "Product model"),
    prod_code   = ProtoField.string("lidar.product.internal_code", "Internal code (serial number field)"),
    prod_part   = ProtoField.string("lidar.product.part_number", "Part number"),
    prod_hwrev  = ProtoField.uint8("lidar.product.hardware_rev", "Hardware revision", base.DEC),

    net_success = ProtoField.uint8("lidar.net.success", "Success (1 = success)", base.DEC),
    net_local   = ProtoField.ipv4("lidar.net.local_ip", "Local IP"),
    net_gateway = ProtoField.ipv4("lidar.net.gateway", "Gateway"),
    net_subnet  = ProtoField.ipv4("lidar.net.subnet", "Subnet mask"),
    net_bcast   = ProtoField.ipv4("lidar.net.broadcast", "Broadcast"),
    net_remote  = ProtoField.ipv4("lidar.net.remote_ip", "Remote IP (UDP TX)"),
    net_mac     = ProtoField.string("lidar.net.mac", "MAC address"),
    net_tcp     = ProtoField.uint16("lidar.net.tcp_port", "TCP port", base.DEC),
    net_udp     = ProtoField.uint16("lidar.net.udp_port", "UDP local port (RX)", base.DEC),
    net_rudp    = ProtoField.uint16("lidar.net.remote_udp_port", "Remote UDP port (TX)", base.DEC),
    net_disc    = ProtoField.uint16("lidar.net.discovery_port", "Discovery port", base.DEC),
    net_bport   = ProtoField.uint16("lidar.net.broadcast_port", "Broadcast port", base.DEC),
    net_source  = ProtoField.uint8("lidar.net.config_source", "Config source", base.DEC),
    net_useflash = ProtoField.uint8("lidar.net.use_flash_config", "Use flash config", base.DEC),
    net_save    = ProtoField.uint8("lidar.net.save_to_flash", "Save to flash", base.DEC),
    net_rsvd    = ProtoField.uint8("lidar.net.reserved", "Reserved", base.DEC),

    motor_state = ProtoField.uint8("lidar.motor.state", "State", base.DEC, { [1] = "Running" }),
    motor_duty  = ProtoField.uint16("lidar.motor.duty", "Duty (0.01 %)", base.DEC),
    motor_target = ProtoField.uint16("lidar.motor.target", "Target speed (0.1 Hz)", base.DEC),
    motor_actual = ProtoField.uint16("lidar.motor.actual", "Actual speed (0.1 Hz)", base.DEC),
    motor_speed = ProtoField.uint16("lidar.motor.speed_request", "Target speed (0.1 Hz)", base.DEC),

    ota_size    = ProtoField.uint32("lidar.ota.size", "Image size", base.DEC),
    ota_psize   = ProtoField.uint16("lidar.ota.packet_size", "Packet size", base.DEC),
    ota_count   = ProtoField.uint16("lidar.ota.packet_count", "Packet count", base.DEC),
    ota_crc     = ProtoField.uint32("lidar.ota.crc32", "Image CRC-32", base.HEX),
    ota_index   = ProtoField.uint16("lidar.ota.packet_index", "Packet index", base.DEC),
    ota_clen    = ProtoField.uint16("lidar.ota.chunk_length", "Chunk length", base.DEC),
    ota_chunk   = ProtoField.bytes("lidar.ota.chunk", "Chunk"),
    ota_status  = ProtoField.uint8("lidar.ota.status", "Upgrade status", base.DEC, OTA_STATUS_NAMES),
    ota_error   = ProtoField.uint8("lidar.ota.error", "Error number", base.DEC),
    ota_progress = ProtoField.uint8("lidar.ota.progress", "Progress (%)", base.DEC),
    ota_err_name = ProtoField.string("lidar.ota.error_name", "Error name"),
}
p_cmd.fields = F

local E = {
    crc_bad   = ProtoExpert.new("lidar.crc.bad", "Bad CRC-16", expert.group.CHECKSUM, expert.severity.ERROR),
    version   = ProtoExpert.new("lidar.version.unexpected", "Protocol version is not 1", expert.group.PROTOCOL, expert.severity.NOTE),
    junk      = ProtoExpert.new("lidar.junk.expert", "Bytes before a sync word (skipped by the tool)", expert.group.MALFORMED, expert.severity.WARN),
    short     = ProtoExpert.new("lidar.short", "Payload too short for this reply", expert.group.MALFORMED, expert.severity.WARN),
    nack      = ProtoExpert.new("lidar.nack", "Device refused the command", expert.group.RESPONSE_CODE, expert.severity.WARN),
    failed    = ProtoExpert.new("lidar.failed", "Reply reports a failure", expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
p_cmd.experts = E

p_cmd.prefs.tcp_port = Pref.uint("Command link TCP port", DEFAULT_TCP_PORT,
    "Device TCP port of the command link; the bootloader answers on the same port during an upgrade")

-- Tree helpers

local function add_u8(tree, f, tvb, off) return tree:add(f, tvb(off, 1)) end
local function add_u16(tree, f, tvb, off) return tree:add_le(f, tvb(off, 2)) end
local function add_u32(tree, f, tvb, off) return tree:add_le(f, tvb(off, 4)) end

-- result byte + u16 error code, the shape of most replies
local function add_status_reply(tree, pinfo, p, off, len)
    if len < 1 then return nil end
    local result = p(off, 1):uint()
    local ri = tree:add(F.result, p(off, 1))
    if result == 0 then ri:append_text(" (success)") else ri:append_text(" (failure)") end
    local code = nil
    if len >= 3 then
        code = p(off + 1, 2):le_uint()
        tree:add_le(F.error_code, p(off + 1, 2))
    end
    if result ~= 0 then tree:add_proto_expert_info(E.failed) end
    return result, code
end

local function add_version_record(tree, p, off, name, type_u32)
    local major, minor, patch, build = p(off, 1):uint(), p(off + 1, 1):uint(), p(off + 2, 1):uint(), p(off + 3, 1):uint()
    local text = string.format("v%d.%d.%d.%d", major, minor, patch, build)
    local sub = tree:add(F.ver, p(off, 16), text)
    sub:prepend_text(name .. " ")
    add_u8(sub, F.ver_major, p, off)
    add_u8(sub, F.ver_minor, p, off + 1)
    add_u8(sub, F.ver_patch, p, off + 2)
    add_u8(sub, F.ver_build, p, off + 3)
    add_u32(sub, F.ver_date, p, off + 4)
    add_u32(sub, F.ver_hash, p, off + 8)
    if type_u32 then
        add_u32(sub, F.ver_type, p, off + 12)
    else
        sub:add(F.ver_type, p(off + 12, 1), p(off + 12, 1):uint())
    end
    return text
end

local function add_net_block(tree, p, off, len)
    local sub = tree:add(p_cmd, p(off, math.min(40, len - off)), "Network configuration block")
    local function have(o, n) return o + n <= len end
    local fields = {
        { F.net_local, 0, 4, "ip" }, { F.net_gateway, 4, 4, "ip" }, { F.net_subnet, 8, 4, "ip" },
        { F.net_bcast, 12, 4, "ip" }, { F.net_remote, 16, 4, "ip" }, { F.net_mac, 20, 6, "mac" },
        { F.net_tcp, 26, 2 }, { F.net_udp, 28, 2 }, { F.net_rudp, 30, 2 },
        { F.net_disc, 32, 2 }, { F.net_bport, 34, 2 },
        { F.net_source, 36, 1 }, { F.net_useflash, 37, 1 }, { F.net_save, 38, 1 }, { F.net_rsvd, 39, 1 },
    }
    local summary = nil
    for _, d in ipairs(fields) do
        local f, o, n, kind = d[1], off + d[2], d[3], d[4]
        if not have(o, n) then
            sub:add_proto_expert_info(E.short)
            break
        end
        if kind == "ip" then
            sub:add(f, p(o, 4))
        elseif kind == "mac" then
            sub:add(f, p(o, 6), mac_text(p(o, 6)))
        elseif n == 2 then
            sub:add_le(f, p(o, 2))
        else
            local it = sub:add(f, p(o, 1))
            if f == F.net_source then
                it:append_text(p(o, 1):uint() ~= 0 and " (Flash)" or " (Default)")
            elseif f == F.net_useflash or f == F.net_save then
                it:append_text(p(o, 1):uint() ~= 0 and " (yes)" or " (no)")
            end
        end
    end
    if have(off, 4) then
        summary = tostring(p(off, 4):ipv4())
    end
    return summary
end

-- Decodes the payload of one frame; returns a short text for the Info column.
local function dissect_payload(cmd, p, len, from_device, tree, pinfo)
    if cmd == 0x81 or cmd == 0x82 then
        -- NACK / ERROR: the tool's stand-ins for short payloads are shown as generated values
        local result = 255
        if len >= 1 then
            result = p(0, 1):uint()
            tree:add(F.result, p(0, 1))
        else
            tree:add(F.result, 255):set_generated()
        end
        local code = 0
        if len >= 3 then
            code = p(1, 2):le_uint()
            tree:add_le(F.error_code, p(1, 2))
        else
            tree:add(F.error_code, 0):set_generated()
        end
        local desc = error_description(code)
        tree:add(F.error_desc, desc):set_generated()
        tree:add_proto_expert_info(E.nack, string.format("[NACK] result=%d, error=0x%04X: %s", result, code, desc))
        return string.format("result=%d, error=0x%04X: %s", result, code, desc)
    end

    if not from_device then
        -- requests with a payload of their own
        if cmd == 0x31 and len > 0 then
            local ip = add_net_block(tree, p, 0, len)
            return ip and ("local IP " .. ip) or nil
        elseif cmd == 0x26 and len >= 2 then
            local v = p(0, 2):le_uint()
            tree:add_le(F.motor_speed, p(0, 2)):append_text(string.format(" (%.1f Hz)", v / 10))
            return string.format("%.1f Hz", v / 10)
        elseif cmd == 0x50 and len >= 12 then
            add_u32(tree, F.ota_size, p, 0)
            add_u16(tree, F.ota_psize, p, 4)
            add_u16(tree, F.ota_count, p, 6)
            add_u32(tree, F.ota_crc, p, 8)
            return string.format("size=%d packets=%d", p(0, 4):le_uint(), p(6, 2):le_uint())
        elseif cmd == 0x51 and len >= 4 then
            add_u16(tree, F.ota_index, p, 0)
            add_u16(tree, F.ota_clen, p, 2)
            if len > 4 then tree:add(F.ota_chunk, p(4, len - 4)) end
            return string.format("packet %d", p(0, 2):le_uint())
        end
        return nil
    end

    -- replies from the device
    if len == 0 then return nil end
    if cmd == 0x40 then
        local result = add_u8(tree, F.result, p, 0)
        if p(0, 1):uint() ~= 0 then tree:add_proto_expert_info(E.failed) return "failed" end
        local pos, first = 1, nil
        for _, name in ipairs(ALL_VERSION_NAMES) do
            if pos + 16 > len then
                tree:add_proto_expert_info(E.short, string.format("%s: no data (offset=%d, len=%d)", name, pos, len))
                break
            end
            local t = add_version_record(tree, p, pos, name, false)
            first = first or (name .. " " .. t)
            pos = pos + 16
        end
        return first
    elseif VERSION_NAMES[cmd] then
        if len < 17 then tree:add_proto_expert_info(E.short) return nil end
        add_u8(tree, F.result, p, 0)
        if p(0, 1):uint() ~= 0 then tree:add_proto_expert_info(E.failed) return "failed" end
        return VERSION_NAMES[cmd] .. " " .. add_version_record(tree, p, 1, VERSION_NAMES[cmd], true)
    elseif cmd == 0x46 then
        if len < 50 then tree:add_proto_expert_info(E.short) return nil end
        add_u8(tree, F.result, p, 0)
        if p(0, 1):uint() ~= 0 then tree:add_proto_expert_info(E.failed) return "failed" end
        local name = text_at(p, 1, 16)
        tree:add(F.prod_name, p(1, 16), name)
        tree:add(F.prod_model, p(17, 16), text_at(p, 17, 16))
        tree:add(F.prod_code, p(33, 16), text_at(p, 33, 16))
        local pos = 49
        if len >= 81 then
            tree:add(F.prod_part, p(49, 32), text_at(p, 49, 32))
            pos = 81
        end
        if len > pos then
            add_u8(tree, F.prod_hwrev, p, pos)
        else
            tree:add(F.prod_hwrev, 0):set_generated()
        end
        return name
    elseif cmd == 0x30 then
        if len < 3 then tree:add_proto_expert_info(E.short) return nil end
        local ok = p(0, 1):uint()
        tree:add(F.net_success, p(0, 1)):append_text(ok == 1 and " (success)" or " (failure)")
        tree:add_le(F.error_code, p(1, 2))
        if ok ~= 1 then tree:add_proto_expert_info(E.failed) return "failed" end
        if len < 42 then tree:add_proto_expert_info(E.short) end
        if len > 4 then
            local ip = add_net_block(tree, p, 4, len)
            return ip and ("local IP " .. ip) or nil
        end
        return nil
    elseif cmd == 0x70 then
        if len < 8 then tree:add_proto_expert_info(E.short) return nil end
        add_u8(tree, F.result, p, 0)
        local state = p(1, 1):uint()
        tree:add(F.motor_state, p(1, 1)):append_text(state == 1 and "" or " (Stopped)")
        local duty, target, actual = p(2, 2):le_uint(), p(4, 2):le_uint(), p(6, 2):le_uint()
        add_u16(tree, F.motor_duty, p, 2):append_text(string.format(" (%.2f %%)", duty / 100))
        add_u16(tree, F.motor_target, p, 4):append_text(string.format(" (%.1f Hz)", target / 10))
        add_u16(tree, F.motor_actual, p, 6):append_text(string.format(" (%.1f Hz)", actual / 10))
        return string.format("%s, Duty=%.2f%%, Target=%.1fHz, Actual=%.1fHz",
            state == 1 and "Running" or "Stopped", duty / 100, target / 10, actual / 10)
    elseif cmd == 0x31 or (cmd >= 0x32 and cmd <= 0x35) then
        if len < 3 then tree:add_proto_expert_info(E.short) end
        local result, code = add_status_reply(tree, pinfo, p, 0, len)
        if result == 0 then return "success" end
        return code and string.format("failed (error: 0x%04X)", code) or "failed"
    elseif cmd == 0x04 or cmd == 0x25 or cmd == 0x27 or cmd == 0x28 then
        local result = p(0, 1):uint()
        add_u8(tree, F.result, p, 0)
        if result ~= 0 then tree:add_proto_expert_info(E.failed) return "failed" end
        if len > 1 then tree:add(F.data, p(1, len - 1)) end
        return len > 1 and ("data " .. hex_lower(p(1, len - 1))) or "success"
    elseif cmd == 0x50 or cmd == 0x51 or cmd == 0x52 then
        local result, code = add_status_reply(tree, pinfo, p, 0, len)
        if result == 0 then return "success" end
        code = code or 0
        if cmd == 0x50 then
            local n = OTA_START_ERRORS[code] or ("UNKNOWN_" .. code)
            tree:add(F.ota_err_name, n):set_generated()
            return "failed: " .. n
        end
        return "failed: error " .. code
    elseif cmd == 0x54 then
        if len < 3 then tree:add_proto_expert_info(E.short) return nil end
        local st = p(0, 1):uint()
        add_u8(tree, F.ota_status, p, 0)
        add_u8(tree, F.ota_error, p, 1)
        add_u8(tree, F.ota_progress, p, 2)
        return string.format("%s, Error: %d, Progress: %d%%", OTA_STATUS_NAMES[st] or ("UNKNOWN_" .. st),
            p(1, 1):uint(), p(2, 1):uint())
    end
    return nil
end

local function command_port()
    return p_cmd.prefs.tcp_port
end

local function from_device(pinfo)
    local port = pinfo.match_uint
    if not port or port == 0 then port = command_port() end
    return pinfo.src_port == port
end

local function append_info(pinfo, text)
    local cur = tostring(pinfo.cols.info)
    if cur == "" then pinfo.cols.info = text else pinfo.cols.info:append("; " .. text) end
end

local function dissect_command_frame(tvb, pinfo, tree)
    local cmd = tvb(5, 1):uint()
    local len = tvb(6, 2):le_uint()
    local name = command_name(cmd)
    local dev = from_device(pinfo)
    local frame_len = CMD_HEADER_LEN + len + 2

    local t = tree:add(p_cmd, tvb(0, frame_len))
    t:append_text(", " .. name .. (dev and " reply" or " request"))
    t:add_le(F.sync, tvb(0, 4))
    local vi = t:add(F.version, tvb(4, 1))
    if tvb(4, 1):uint() ~= 1 then vi:add_proto_expert_info(E.version) end
    t:add(F.cmd, tvb(5, 1)):append_text(" (" .. name .. ")")
    t:add(F.cmd_name, tvb(5, 1), name)
    t:add_le(F.length, tvb(6, 2))
    t:add_le(F.timestamp, tvb(8, 4))
    t:add_le(F.sequence, tvb(12, 2))
    t:add(F.from_device, dev):set_generated()

    local summary = nil
    if len > 0 then
        local pt = t:add(F.payload, tvb(CMD_HEADER_LEN, len))
        summary = dissect_payload(cmd, tvb(CMD_HEADER_LEN, len):tvb(), len, dev, pt, pinfo)
    else
        summary = dissect_payload(cmd, nil, 0, dev, t, pinfo)
    end

    local got = tvb(CMD_HEADER_LEN + len, 2):le_uint()
    local want = crc16(tvb:raw(0, CMD_HEADER_LEN + len))
    local ci = t:add_le(F.crc, tvb(CMD_HEADER_LEN + len, 2))
    t:add(F.crc_calc, tvb(CMD_HEADER_LEN + len, 2), want):set_generated()
    local good = got == want
    t:add(F.crc_status, tvb(CMD_HEADER_LEN + len, 2), good and 1 or 0):set_generated()
    if good then
        ci:append_text(" [correct]")
    else
        ci:append_text(string.format(" [incorrect, should be 0x%04X]", want))
        ci:add_proto_expert_info(E.crc_bad, string.format("Bad CRC-16: 0x%04X, calculated 0x%04X", got, want))
    end

    local info = string.format("%s %s seq=%d len=%d", name, dev and "reply" or "request",
        tvb(12, 2):le_uint(), len)
    if summary then info = info .. ": " .. summary end
    if not good then info = info .. " [BAD CRC]" end
    append_info(pinfo, info)
    pinfo.cols.protocol = "LIDAR"
end

---------------------------------------------------------------------------
-- Bootloader frames (same TCP port as the command link)

local p_boot = Proto("lidar_boot", "LiDAR Bootloader")

local BOOT_CMDS = { [0x50] = "START", [0x51] = "DATA", [0x52] = "VERIFY" }

local FB = {
    magic      = ProtoField.uint32("lidar_boot.magic", "Magic", base.HEX),
    version    = ProtoField.uint8("lidar_boot.version", "Version", base.DEC),
    cmd        = ProtoField.uint8("lidar_boot.cmd", "Command", base.HEX, BOOT_CMDS),
    length     = ProtoField.uint16("lidar_boot.length", "Payload length", base.DEC),
    payload    = ProtoField.bytes("lidar_boot.payload", "Payload"),
    from_device = ProtoField.bool("lidar_boot.from_device", "From device"),
    size       = ProtoField.uint32("lidar_boot.size", "Image size", base.DEC),
    psize      = ProtoField.uint16("lidar_boot.packet_size", "Packet size", base.DEC),
    count      = ProtoField.uint16("lidar_boot.packet_count", "Packet count", base.DEC),
    crc32      = ProtoField.uint32("lidar_boot.crc32", "Image CRC-32", base.HEX),
    index      = ProtoField.uint16("lidar_boot.packet_index", "Packet index", base.DEC),
    clen       = ProtoField.uint16("lidar_boot.chunk_length", "Chunk length", base.DEC),
    chunk      = ProtoField.bytes("lidar_boot.chunk", "Chunk"),
    result     = ProtoField.uint8("lidar_boot.result", "Result", base.DEC, { [0] = "Accepted" }),
    error_code = ProtoField.uint16("lidar_boot.error_code", "Error code", base.HEX),
}
p_boot.fields = FB
local EB = {
    refused = ProtoExpert.new("lidar_boot.refused", "Bootloader refused the frame", expert.group.RESPONSE_CODE, expert.severity.WARN),
}
p_boot.experts = EB

local function dissect_boot_frame(tvb, pinfo, tree)
    local cmd = tvb(5, 1):uint()
    local len = tvb(6, 2):le_uint()
    local dev = from_device(pinfo)
    local name = BOOT_CMDS[cmd] or string.format("0x%02X", cmd)
    local t = tree:add(p_boot, tvb(0, BOOT_HEADER_LEN + len))
    t:append_text(", " .. name .. (dev and " reply" or " request"))
    t:add_le(FB.magic, tvb(0, 4))
    t:add(FB.version, tvb(4, 1))
    t:add(FB.cmd, tvb(5, 1))
    t:add_le(FB.length, tvb(6, 2))
    t:add(FB.from_device, dev):set_generated()
    local info = string.format("Bootloader %s %s len=%d", name, dev and "reply" or "request", len)
    if len > 0 then
        local p = tvb(BOOT_HEADER_LEN, len):tvb()
        local pt = t:add(FB.payload, tvb(BOOT_HEADER_LEN, len))
        if dev then
            local result = p(0, 1):uint()
            pt:add(FB.result, p(0, 1))
            if len >= 3 then pt:add_le(FB.error_code, p(1, 2)) end
            if result == 0 then
                info = info .. ": accepted"
            else
                pt:add_proto_expert_info(EB.refused)
                info = info .. string.format(": refused (result=%d%s)", result,
                    len >= 3 and string.format(", error=0x%04X", p(1, 2):le_uint()) or "")
            end
        elseif cmd == 0x50 and len >= 12 then
            pt:add_le(FB.size, p(0, 4))
            pt:add_le(FB.psize, p(4, 2))
            pt:add_le(FB.count, p(6, 2))
            pt:add_le(FB.crc32, p(8, 4))
            info = info .. string.format(": size=%d packets=%d crc=0x%08X", p(0, 4):le_uint(),
                p(6, 2):le_uint(), p(8, 4):le_uint())
        elseif cmd == 0x51 and len >= 4 then
            pt:add_le(FB.index, p(0, 2))
            pt:add_le(FB.clen, p(2, 2))
            if len > 4 then pt:add(FB.chunk, p(4, len - 4)) end
            info = info .. string.format(": packet %d", p(0, 2):le_uint())
        end
    elseif dev then
        info = info .. ": accepted (empty reply)"
    end
    append_info(pinfo, info)
    pinfo.cols.protocol = "LIDAR-BOOT"
end

-- Both protocols share the port, so each PDU's kind and length come from the
-- magic at its start. Bytes before any magic (a device writing junk ahead of
-- a frame) form a PDU of their own that runs up to the next magic. The
-- desegmentation is done here rather than through dissect_tcp_pdus, which
-- cannot take a junk run shorter than its fixed header length.
local PARTIAL_MAGICS = {}
for k = 1, 3 do
    PARTIAL_MAGICS[#PARTIAL_MAGICS + 1] = CMD_SYNC:sub(1, k)
    PARTIAL_MAGICS[#PARTIAL_MAGICS + 1] = BOOT_MAGIC:sub(1, k)
end

local function is_partial_magic(s)
    for _, m in ipairs(PARTIAL_MAGICS) do
        if s == m then return true end
    end
    return false
end

-- Length of the junk run at `offset`: up to the next magic, or to the end
-- (less a trailing piece that may begin a magic in the next segment).
local function junk_length(tvb, offset)
    local raw = tvb:raw(offset)
    local a = raw:find(CMD_SYNC, 2, true)
    local b = raw:find(BOOT_MAGIC, 2, true)
    local at = a
    if b and (not at or b < at) then at = b end
    if at then return at - 1 end
    for k = 3, 1, -1 do
        if #raw > k and is_partial_magic(raw:sub(-k)) then return #raw - k end
    end
    return #raw
end

local function dissect_junk(tvb, pinfo, tree)
    local t = tree:add(p_cmd, tvb())
    t:add(F.junk, tvb()):add_proto_expert_info(E.junk)
    append_info(pinfo, string.format("%d bytes without sync word", tvb:len()))
    pinfo.cols.protocol = "LIDAR"
end

function p_cmd.dissector(tvb, pinfo, tree)
    pinfo.cols.info = ""
    local total = tvb:len()
    local offset = 0
    while offset < total do
        local avail = total - offset
        local head = tvb:raw(offset, math.min(4, avail))
        local pdu_len = nil
        if avail < 8 and (is_partial_magic(head) or head == CMD_SYNC or head == BOOT_MAGIC) then
            -- a header that the next segment completes
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return total
        elseif head == CMD_SYNC then
            pdu_len = CMD_HEADER_LEN + tvb(offset + 6, 2):le_uint() + 2
        elseif head == BOOT_MAGIC then
            pdu_len = BOOT_HEADER_LEN + tvb(offset + 6, 2):le_uint()
        else
            local n = junk_length(tvb, offset)
            dissect_junk(tvb(offset, n):tvb(), pinfo, tree)
            offset = offset + n
        end
        if pdu_len then
            if pdu_len > avail then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = pdu_len - avail
                return total
            end
            local pdu = tvb(offset, pdu_len):tvb()
            if head == CMD_SYNC then
                dissect_command_frame(pdu, pinfo, tree)
            else
                dissect_boot_frame(pdu, pinfo, tree)
            end
            offset = offset + pdu_len
        end
    end
    return total
end

---------------------------------------------------------------------------
-- Scan stream (UDP)

local p_scan = Proto("lidar_scan", "LiDAR Scan Stream")

local LEGACY_CMDS = { [1] = "Scan data", [2] = "Status", [3] = "Config" }
local UNIFIED_TYPES = { [1] = "Data", [2] = "Status", [3] = "Config", [4] = "Info" }

local FS = {
    format     = ProtoField.string("lidar_scan.format", "Frame format"),
    header     = ProtoField.uint32("lidar_scan.header", "Header", base.HEX),
    version    = ProtoField.uint8("lidar_scan.version", "Version", base.DEC),
    cmd        = ProtoField.uint8("lidar_scan.cmd", "Command", base.DEC, LEGACY_CMDS),
    length     = ProtoField.uint16("lidar_scan.length", "Length", base.DEC),
    timestamp  = ProtoField.uint32("lidar_scan.timestamp", "Timestamp (ms)", base.DEC),
    sequence   = ProtoField.uint16("lidar_scan.sequence", "Sequence", base.DEC),
    speed      = ProtoField.uint16("lidar_scan.speed", "Speed (deg/s)", base.DEC),
    start_raw  = ProtoField.uint16("lidar_scan.start_angle.raw", "Start angle (0.01 deg)", base.DEC),
    start      = ProtoField.float("lidar_scan.start_angle", "Start angle (deg)"),
    end_raw    = ProtoField.uint16("lidar_scan.end_angle.raw", "End angle (0.01 deg)", base.DEC),
    end_angle  = ProtoField.float("lidar_scan.end_angle", "End angle (deg)"),
    frame_time = ProtoField.uint16("lidar_scan.frame_time", "Frame time", base.DEC),
    checksum   = ProtoField.uint16("lidar_scan.checksum", "Checksum (not verified by the tool)", base.HEX),
    status_raw = ProtoField.bytes("lidar_scan.status_data", "Status body"),
    body       = ProtoField.bytes("lidar_scan.body", "Body"),
    point_count = ProtoField.uint8("lidar_scan.point_count", "Point count", base.DEC),
    points     = ProtoField.bytes("lidar_scan.points", "Points"),
    point      = ProtoField.uint8("lidar_scan.point", "Point", base.DEC),
    p_angle    = ProtoField.float("lidar_scan.point.angle", "Angle (deg)"),
    p_distance = ProtoField.uint16("lidar_scan.point.distance", "Distance (mm)", base.DEC),
    p_intensity = ProtoField.uint8("lidar_scan.point.intensity", "Intensity", base.DEC),
    p_quality  = ProtoField.uint8("lidar_scan.point.quality", "Quality", base.DEC),

    marker     = ProtoField.uint32("lidar_scan.marker", "Marker", base.HEX),
    vendor     = ProtoField.uint8("lidar_scan.vendor", "Vendor id", base.DEC),
    vendor_name = ProtoField.string("lidar_scan.vendor_name", "Vendor"),
    frame_type = ProtoField.uint8("lidar_scan.frame_type", "Frame type", base.DEC, UNIFIED_TYPES),
    flags      = ProtoField.uint8("lidar_scan.flags", "Flags", base.HEX),
    data_length = ProtoField.uint16("lidar_scan.data_length", "Data length", base.DEC),
    reserved   = ProtoField.uint8("lidar_scan.reserved", "Reserved", base.HEX),
    dev_status = ProtoField.uint8("lidar_scan.device_status", "Device status", base.DEC),
    error_code = ProtoField.uint8("lidar_scan.error_code", "Error code", base.DEC),
    motor_speed = ProtoField.uint16("lidar_scan.motor_speed", "Motor speed", base.DEC),
    temp_raw   = ProtoField.uint16("lidar_scan.temperature.raw", "Temperature (0.1 deg C)", base.DEC),
    temperature = ProtoField.float("lidar_scan.temperature", "Temperature (deg C)"),
    voltage    = ProtoField.uint16("lidar_scan.voltage", "Voltage", base.DEC),
    uptime     = ProtoField.uint32("lidar_scan.uptime", "Uptime", base.DEC),
    total_scans = ProtoField.uint32("lidar_scan.total_scans", "Total scans", base.DEC),
    total_points = ProtoField.uint32("lidar_scan.total_points", "Total points", base.DEC),
}
p_scan.fields = FS
local ES = {
    short     = ProtoExpert.new("lidar_scan.short", "Frame too short; the tool drops it", expert.group.MALFORMED, expert.severity.WARN),
    cut       = ProtoExpert.new("lidar_scan.cut", "Point count larger than the points present", expert.group.MALFORMED, expert.severity.WARN),
    many      = ProtoExpert.new("lidar_scan.many", "More than 24 points; the tool takes the first 24", expert.group.PROTOCOL, expert.severity.NOTE),
    ignored   = ProtoExpert.new("lidar_scan.ignored", "Frame kind the tool ignores", expert.group.PROTOCOL, expert.severity.NOTE),
}
p_scan.experts = ES
p_scan.prefs.udp_port = Pref.uint("Scan stream UDP port", DEFAULT_SCAN_PORT,
    "UDP port the scan and status frames are sent to (the tool listens there)")

local function add_angle(tree, f_raw, f_deg, r)
    local raw = r:le_uint()
    tree:add_le(f_raw, r)
    tree:add(f_deg, r, raw / 100):set_generated()
    return raw / 100
end

local function dissect_legacy(tvb, pinfo, t)
    local n = tvb:len()
    t:add(FS.format, "legacy"):set_generated()
    t:add_le(FS.header, tvb(0, 4))
    t:add(FS.version, tvb(4, 1))
    local cmd = tvb(5, 1):uint()
    t:add(FS.cmd, tvb(5, 1))
    t:add_le(FS.length, tvb(6, 2))
    t:add_le(FS.timestamp, tvb(8, 4))
    t:add_le(FS.sequence, tvb(12, 2))
    local seq = tvb(12, 2):le_uint()
    if cmd == 2 then
        if n > 14 then t:add(FS.status_raw, tvb(14, n - 14)) end
        return string.format("Legacy status seq=%d: %s", seq, n > 14 and hex_lower(tvb(14, n - 14)) or "")
    elseif cmd ~= 1 then
        if n > 14 then t:add(FS.body, tvb(14, n - 14)) end
        t:add_proto_expert_info(ES.ignored)
        return string.format("Legacy cmd %d seq=%d (ignored)", cmd, seq)
    end
    if n < 60 then
        t:add_proto_expert_info(ES.short, string.format("Legacy scan frame of %d bytes; 60 needed", n))
        if n > 14 then t:add(FS.body, tvb(14, n - 14)) end
        return string.format("Legacy scan seq=%d (short: %d bytes)", seq, n)
    end
    t:add_le(FS.speed, tvb(14, 2))
    local start_raw = tvb(16, 2):le_uint()
    local start = add_angle(t, FS.start_raw, FS.start, tvb(16, 2))
    t:add(FS.point_count, 12):set_generated()
    local pts = t:add(FS.points, tvb(18, 36))
    for i = 0, 11 do
        local r = tvb(18 + 3 * i, 3)
        local angle = (start_raw + i * (3000 / 12)) / 100
        local dist, inten = r(0, 2):le_uint(), r(2, 1):uint()
        local pt = pts:add(FS.point, r, i)
        pt:set_text(string.format("Point %d: %.2f deg, %d mm, intensity %d", i, angle, dist, inten))
        pt:add(FS.p_angle, r, angle):set_generated()
        pt:add_le(FS.p_distance, r(0, 2))
        pt:add(FS.p_intensity, r(2, 1))
    end
    local end_angle = add_angle(t, FS.end_raw, FS.end_angle, tvb(54, 2))
    t:add_le(FS.frame_time, tvb(56, 2))
    t:add_le(FS.checksum, tvb(58, 2))
    return string.format("Legacy scan seq=%d, 12 points, %.2f-%.2f deg", seq, start, end_angle)
end

local function dissect_unified(tvb, pinfo, t)
    local n = tvb:len()
    t:add(FS.format, "unified"):set_generated()
    if n < 16 then
        t:add_proto_expert_info(ES.short)
        return "Unified frame (short)"
    end
    t:add_le(FS.marker, tvb(0, 4))
    t:add(FS.version, tvb(4, 1))
    local vid = tvb(5, 1):uint()
    t:add(FS.vendor, tvb(5, 1)):append_text(" (" .. vendor_name(vid) .. ")")
    t:add(FS.vendor_name, tvb(5, 1), vendor_name(vid))
    local ftype = tvb(6, 1):uint()
    t:add(FS.frame_type, tvb(6, 1))
    t:add(FS.flags, tvb(7, 1))
    t:add_le(FS.sequence, tvb(8, 2))
    t:add_le(FS.data_length, tvb(10, 2))
    t:add_le(FS.timestamp, tvb(12, 4))
    local seq = tvb(8, 2):le_uint()
    local blen = n - 16
    if ftype == 1 then
        if blen < 8 then
            t:add_proto_expert_info(ES.short)
            return string.format("Unified data seq=%d (short)", seq)
        end
        local b = tvb(16, blen):tvb()
        t:add_le(FS.motor_speed, tvb(16, 2))
        local start = add_angle(t, FS.start_raw, FS.start, tvb(18, 2))
        local end_angle = add_angle(t, FS.end_raw, FS.end_angle, tvb(20, 2))
        local count = tvb(22, 1):uint()
        local ci = t:add(FS.point_count, tvb(22, 1))
        t:add(FS.reserved, tvb(23, 1))
        local present = math.min(count, math.floor((blen - 8) / 6))
        if present < count then ci:add_proto_expert_info(ES.cut) end
        if present > 24 then ci:add_proto_expert_info(ES.many) end
        if present > 0 then
            local pts = t:add(FS.points, tvb(24, present * 6))
            for i = 0, present - 1 do
                local r = tvb(24 + 6 * i, 6)
                local angle = r(0, 2):le_uint() / 100
                local dist, inten, qual = r(2, 2):le_uint(), r(4, 1):uint(), r(5, 1):uint()
                local pt = pts:add(FS.point, r, i)
                pt:set_text(string.format("Point %d: %.2f deg, %d mm, intensity %d, quality %d",
                    i, angle, dist, inten, qual))
                pt:add(FS.p_angle, r(0, 2), angle)
                pt:add_le(FS.p_distance, r(2, 2))
                pt:add(FS.p_intensity, r(4, 1))
                pt:add(FS.p_quality, r(5, 1))
            end
        end
        return string.format("Unified data seq=%d, %s, %d points, %.2f-%.2f deg", seq, vendor_name(vid),
            count, start, end_angle)
    elseif ftype == 2 then
        if blen < 20 then
            t:add_proto_expert_info(ES.short)
            return string.format("Unified status seq=%d (short)", seq)
        end
        t:add(FS.dev_status, tvb(16, 1))
        t:add(FS.error_code, tvb(17, 1))
        t:add_le(FS.motor_speed, tvb(18, 2))
        local temp = tvb(20, 2):le_uint() / 10
        t:add_le(FS.temp_raw, tvb(20, 2))
        t:add(FS.temperature, tvb(20, 2), temp):set_generated()
        t:add_le(FS.voltage, tvb(22, 2))
        t:add_le(FS.uptime, tvb(24, 4))
        t:add_le(FS.total_scans, tvb(28, 4))
        t:add_le(FS.total_points, tvb(32, 4))
        return string.format("Unified status seq=%d, %s, status=%d error=%d %.1f C", seq, vendor_name(vid),
            tvb(16, 1):uint(), tvb(17, 1):uint(), temp)
    end
    if blen > 0 then t:add(FS.body, tvb(16, blen)) end
    if ftype ~= 4 then t:add_proto_expert_info(ES.ignored) end
    return string.format("Unified %s seq=%d", UNIFIED_TYPES[ftype] or ("type " .. ftype), seq)
end

function p_scan.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then return 0 end
    local head = tvb:raw(0, 4)
    if head ~= CMD_SYNC and head ~= UNIFIED_MAGIC then return 0 end
    pinfo.cols.protocol = "LIDAR-SCAN"
    local t = tree:add(p_scan, tvb())
    local info
    if tvb:len() < 14 then
        t:add_proto_expert_info(ES.short)
        info = "Scan frame (short)"
    elseif head == CMD_SYNC then
        info = dissect_legacy(tvb, pinfo, t)
    else
        info = dissect_unified(tvb, pinfo, t)
    end
    pinfo.cols.info = info
    return tvb:len()
end

---------------------------------------------------------------------------
-- Discovery (UDP)

local p_disc = Proto("lidar_disc", "LiDAR Discovery")

local FD = {
    marker    = ProtoField.uint32("lidar_disc.marker", "Marker", base.HEX),
    version   = ProtoField.uint8("lidar_disc.version", "Version", base.DEC),
    type      = ProtoField.uint8("lidar_disc.type", "Type", base.DEC, { [1] = "Request", [2] = "Response" }),
    sequence  = ProtoField.uint16("lidar_disc.sequence", "Sequence", base.DEC),
    name      = ProtoField.string("lidar_disc.product_name", "Product name"),
    model     = ProtoField.string("lidar_disc.product_model", "Product model"),
    serial    = ProtoField.string("lidar_disc.serial_number", "Serial number"),
    ip        = ProtoField.ipv4("lidar_disc.ip", "IP address"),
    mac       = ProtoField.string("lidar_disc.mac", "MAC address"),
    tcp_port  = ProtoField.uint16("lidar_disc.tcp_port", "TCP port", base.DEC),
    udp_port  = ProtoField.uint16("lidar_disc.udp_port", "UDP port", base.DEC),
    firmware  = ProtoField.string("lidar_disc.firmware", "Firmware version"),
    status    = ProtoField.uint8("lidar_disc.status", "Status", base.DEC, { [1] = "Normal" }),
    status_text = ProtoField.string("lidar_disc.status_text", "Status text"),
    unused    = ProtoField.bytes("lidar_disc.unused", "Not used"),
    part      = ProtoField.string("lidar_disc.part_number", "Part number"),
}
p_disc.fields = FD
local ED = {
    short = ProtoExpert.new("lidar_disc.short", "Response shorter than 74 bytes; the tool finds no device", expert.group.MALFORMED, expert.severity.WARN),
}
p_disc.experts = ED
p_disc.prefs.request_port = Pref.uint("Discovery request UDP port", DEFAULT_DISCOVERY_PORT,
    "UDP port the discovery requests are broadcast to")
p_disc.prefs.reply_port = Pref.uint("Discovery answer UDP port", DEFAULT_DISCOVERY_REPLY_PORT,
    "UDP port the tool sends its requests from and the devices answer to")

function p_disc.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n < 8 or tvb:raw(0, 4) ~= DISC_MAGIC then return 0 end
    pinfo.cols.protocol = "LIDAR-DISC"
    local t = tree:add(p_disc, tvb())
    t:add_le(FD.marker, tvb(0, 4))
    t:add(FD.version, tvb(4, 1))
    local typ = tvb(5, 1):uint()
    t:add(FD.type, tvb(5, 1))
    t:add_le(FD.sequence, tvb(6, 2))
    if typ == 1 then
        pinfo.cols.info = string.format("Discovery request seq=%d", tvb(6, 2):le_uint())
        return n
    elseif typ ~= 2 then
        pinfo.cols.info = string.format("Discovery type %d", typ)
        return n
    end
    if n < 74 then
        t:add_proto_expert_info(ED.short)
        pinfo.cols.info = string.format("Discovery response (short: %d bytes)", n)
        return n
    end
    local name = text_at(tvb, 8, 16)
    t:add(FD.name, tvb(8, 16), name)
    t:add(FD.model, tvb(24, 16), text_at(tvb, 24, 16))
    t:add(FD.serial, tvb(40, 16), text_at(tvb, 40, 16))
    t:add(FD.ip, tvb(56, 4))
    local mac = mac_text(tvb(60, 6))
    t:add(FD.mac, tvb(60, 6), mac)
    t:add_le(FD.tcp_port, tvb(66, 2))
    t:add_le(FD.udp_port, tvb(68, 2))
    local fw = string.format("%d.%d.%d.%d", tvb(70, 1):uint(), tvb(71, 1):uint(), tvb(72, 1):uint(), tvb(73, 1):uint())
    t:add(FD.firmware, tvb(70, 4), fw)
    local status = 0
    if n >= 75 then
        status = tvb(74, 1):uint()
        t:add(FD.status, tvb(74, 1))
    end
    t:add(FD.status_text, status == 1 and "Normal" or "Error"):set_generated()
    if n >= 78 then t:add(FD.unused, tvb(75, 3)) end
    if n >= 110 then t:add(FD.part, tvb(78, 32), text_at(tvb, 78, 32)) end
    pinfo.cols.info = string.format("Discovery response: %s %s at %s:%d, MAC %s, firmware %s", name,
        text_at(tvb, 24, 16), tostring(tvb(56, 4):ipv4()), tvb(66, 2):le_uint(), mac, fw)
    return n
end

---------------------------------------------------------------------------
-- Port registration, redone when the preferences change.

local registered = {}

local function register_ports()
    local tcp = DissectorTable.get("tcp.port")
    local udp = DissectorTable.get("udp.port")
    for _, r in ipairs(registered) do r[1]:remove(r[2], r[3]) end
    registered = {}
    local function add(tab, port, proto)
        if port and port > 0 then
            tab:add(port, proto)
            registered[#registered + 1] = { tab, port, proto }
        end
    end
    add(tcp, p_cmd.prefs.tcp_port, p_cmd)
    add(udp, p_scan.prefs.udp_port, p_scan)
    add(udp, p_disc.prefs.request_port, p_disc)
    add(udp, p_disc.prefs.reply_port, p_disc)
end

p_cmd.prefs_changed = register_ports
p_scan.prefs_changed = register_ports
p_disc.prefs_changed = register_ports
register_ports()
