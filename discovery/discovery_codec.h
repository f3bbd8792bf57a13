#pragma once
// Discovery wire format and the texts built from a discovered device:
// the request, the response decoder, the trace helpers of the scanner and the
// lines the device picker shows.

#include "discovery/discovery_records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

constexpr uint32_t DISCOVERY_MAGIC = 0x4C444152;  // "RADL" on the wire
constexpr uint8_t DISCOVERY_VERSION = 1;
constexpr uint8_t DISCOVERY_TYPE_REQUEST = 1;
constexpr uint8_t DISCOVERY_TYPE_RESPONSE = 2;
constexpr uint16_t DISCOVERY_SEQUENCE = 1;

constexpr int DISCOVERY_HEADER_SIZE = 8;
constexpr int DISCOVERY_MIN_RESPONSE_SIZE = 74;  // through the firmware bytes
constexpr int DISCOVERY_STATUS_OFFSET = 74;
constexpr int DISCOVERY_PART_NUMBER_OFFSET = 78;
constexpr int DISCOVERY_PART_NUMBER_SIZE = 32;
constexpr int DISCOVERY_FULL_RESPONSE_SIZE = 110;
constexpr int DISCOVERY_SHORT_PACKET_SIZE = 50;  // below this the scanner warns
constexpr int DISCOVERY_RECV_BUFFER_SIZE = 4096;
constexpr int DISCOVERY_TRACE_DATA_BYTES = 32;

// The 8-byte request: 52 41 44 4c 01 01 01 00.
QByteArray build_discovery_request();

// Decodes one received datagram; `sender_ip` is the address it came from and
// becomes `source_ip`. Nothing for anything that is not a complete response.
std::optional<DeviceInfo> parse_discovery_response(const QByteArray& data, const QString& sender_ip);

// Bytes as lower-case hex pairs separated by single spaces.
QString discovery_hex(const QByteArray& data);

// A sender written as ('10.10.10.100', 5000).
QString format_sender(const QString& ip, uint16_t port);

// A time limit in seconds the way the trace shows it: 3.0, 0.25.
QString format_seconds(double seconds);

// The device list item: "{ip}:{tcp_port}  MAC={mac}  {name}/{model}  FW={firmware}".
QString device_combo_text(const DeviceInfo& device);

// The communication log lines for one found device, in order.
QStringList device_found_log_lines(const DeviceInfo& device);
