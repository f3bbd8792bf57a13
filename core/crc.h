#pragma once
// The two checksums of the device's protocols.

#include <QByteArray>
#include <cstddef>
#include <cstdint>

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final XOR): the command frame's.
uint16_t crc16_modbus(const char* data, size_t len);
inline uint16_t crc16_modbus(const QByteArray& data)
{
    return crc16_modbus(data.constData(), size_t(data.size()));
}

// The standard CRC-32 (ISO-HDLC, as in IEEE 802.3 and zlib: reflected
// 0xEDB88320, init and final XOR 0xFFFFFFFF): the firmware image's.
uint32_t crc32_ieee(const char* data, size_t len);
inline uint32_t crc32_ieee(const QByteArray& data)
{
    return crc32_ieee(data.constData(), size_t(data.size()));
}
