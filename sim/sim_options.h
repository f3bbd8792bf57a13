#pragma once
// The simulator's options and fault switches, and the names its parts share:
// modes, received frames, upgrade states and error codes.

#include "link/command_frame.h"

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

enum class ScanFormat {
    Legacy,
    Unified
};

// The 8-byte header the bootloader puts in front of its replies. The tool
// skips it unread, so a board may answer with any of these.
enum class BootHeader {
    Normal,      // 52 49 4B 4C, version 1, the request's command, the length
    Zero,        // eight zero bytes (the length field says 0)
    OtherMagic,  // another constant in the first four bytes
    AckCode,     // the ACK code (0x80) in the command byte
};

// Everything that can be made to go wrong on purpose.
struct SimFaults {
    std::set<int> nack_codes;         // answer these command codes with NACK (129)
    std::set<int> error_codes;        // answer these with ERROR (130)
    uint16_t fault_error_code = 2;    // error code carried by those NACK/ERROR replies
    std::set<int> silent_codes;       // never answer these
    int reply_delay_ms = 0;           // wait this long before every reply
    int chunk_size = 0;               // >0: write replies in pieces of this many bytes...
    int chunk_pause_ms = 0;           // ...with this pause between pieces
    int garbage_bytes = 0;            // >0: this many junk bytes before every reply frame
    bool bad_crc = false;             // replies carry a wrong CRC-16
    int close_after_frames = 0;       // >0: drop the link after this many reply frames
    int ota_refuse_packet = -1;       // >=0: refuse application-upgrade DATA with this index
    bool ota_fail_verify = false;     // application-upgrade VERIFY always fails
    int ota_verify_delay_ms = 0;      // the application-upgrade VERIFY reply comes this much later (checking the image)
    bool boot_fail_verify = false;    // bootloader VERIFY always fails
    bool boot_flash_nothing = false;  // bootloader accepts every frame and VERIFY, but installs nothing
    bool bootloader_never = false;    // after the reboot command nothing listens any more
    int bootloader_close_at_packet = -1;  // >=0: bootloader drops the link at this DATA index
    // The reply delay, pieces, junk, bad CRC and close-after switches above
    // act on the command link only; the bootloader has its own pieces:
    int bootloader_chunk_size = 0;                // >0: write bootloader replies in pieces of this many bytes...
    int bootloader_chunk_pause_ms = 0;            // ...with this pause between pieces
    BootHeader boot_header = BootHeader::Normal;  // the header of every bootloader reply
    int boot_short_reply = 0;                     // 1-7: every bootloader reply is only its first this many bytes
    // >0: the command link sends frames of its own at this rate (per second)
    // while a client is connected, taking `chatter_codes` in turn: a motor
    // status (0x70) and a NACK (0x81) unless told otherwise. One that is due
    // goes out in front of the next reply, so at a high rate every exchange
    // has one in the middle.
    double chatter_hz = 0;
    std::vector<int> chatter_codes{0x70, 0x81};
    double motor_hold_hz = 0;      // >0: the motor turns at this speed whatever its target
    bool discovery_twice = false;  // every discovery request is answered twice
    int scan_malformed_every = 0;  // >0: after every Nth scan frame, one malformed datagram
};

struct SimOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t command_port = 0;    // 0 = ephemeral
    uint16_t discovery_port = 0;  // 0 = ephemeral
    bool discovery_enabled = true;
    // Several boards on one machine: the discovery port is bound on every
    // address and shared (address reuse), so each of them hears one broadcast
    // request; answers go out from the bind address. Off, a second board on
    // the same port fails to start rather than share the requests unseen.
    bool discovery_shared = false;

    // The board's identity, which tells boards on one line apart in discovery
    // answers, product data and the network configuration. Unset: the
    // factory MAC (00:60:6E:90:51:02) and internal code (KRL2612150001).
    // `ip` is the local IP of the factory configuration; empty: the bind
    // address when that is one address of the board's own (neither 0.0.0.0
    // nor the default 127.0.0.1), else 10.10.10.100. See factory_config().
    std::optional<std::array<uint8_t, 6>> mac;
    std::string serial;  // at most 16 bytes
    std::string ip;
    ScanFormat scan_format = ScanFormat::Legacy;
    double scan_rate = 120.0;    // frames per second while streaming
    bool legacy_status = false;  // legacy format: also a status frame (cmd 2) once a second
    uint8_t vendor_id = 1;       // unified frames
    // Scan target. Empty ip: the configuration's remote_ip, except that a
    // device bound to a loopback address always sends to 127.0.0.1.
    // Port 0: the configuration's remote_udp_port.
    std::string scan_target_ip;
    uint16_t scan_target_port = 0;
    bool stream_at_start = false;  // stream without waiting for a scan command
    int reboot_delay_ms = 500;     // RESET_DEVICE until the link is back
    // Reboot command until the bootloader listens: the tool connects 3.5 s
    // after the command, so the bootloader is up half a second before that.
    int bootloader_delay_ms = 3000;
    int app_restart_delay_ms = 500;      // verified image until the application is back
    double motor_time_constant_s = 0.4;  // how fast the motor follows a new target

    // The command port serves one connection at a time, as the board does.
    // A newcomer while one is served is closed right after it is accepted
    // (after a short grace in which the current peer may still go away);
    // with `takeover` the newcomer is served and the current link closed.
    bool takeover = false;
    int newcomer_grace_ms = 200;
    // A reply write that makes no progress this long (a peer that does not
    // read) ends that connection.
    int send_stall_ms = 2000;

    // Discovery answers per second, per source address and in all; 0 = no
    // limit. The tool sends three requests per scan.
    int discovery_answers_per_source = 10;
    int discovery_answers_total = 50;

    // GET_DATA answers (one scan frame each, sent to the scan target, not to
    // whoever asked) per second; 0 = no limit.
    int get_data_answers_per_s = 50;

    // The record of received frames that received() returns: none unless a
    // test asks for it, and then the newest `record_frames` frames within
    // `record_bytes` of payload. Counts (received_count) are always kept.
    size_t record_frames = 0;
    size_t record_bytes = size_t(4) << 20;

    // Told about connections refused, taken over or dropped; may be empty.
    std::function<void(const std::string&)> on_event;

    SimFaults faults;
};

enum class SimMode {
    Off,
    Application,
    Bootloader,
    Restarting
};

enum class SimChannel {
    Command,
    Bootloader
};

// One frame the device received.
struct SimReceived {
    SimChannel channel = SimChannel::Command;
    int cmd = 0;
    QByteArray payload;
    PacketInfo info;     // command link only
    bool crc_ok = true;  // command link only
};

// Firmware state of the application-upgrade path.
enum OtaState : uint8_t {
    OTA_IDLE = 0,
    OTA_STARTED = 1,
    OTA_RECEIVING = 2,
    OTA_VERIFYING = 3,
    OTA_WRITING = 4,
    OTA_COMPLETE = 5,
    OTA_ERROR = 6,
    OTA_ABORTED = 7,
};

// Error codes of the upgrade replies.
enum OtaError : uint16_t {
    OTA_ERR_NONE = 0,
    OTA_ERR_INVALID_SIZE = 1,
    OTA_ERR_INVALID_CRC = 2,
    OTA_ERR_FLASH_ERASE = 3,
    OTA_ERR_FLASH_WRITE = 4,
    OTA_ERR_TIMEOUT = 5,
    OTA_ERR_SEQUENCE = 6,
    OTA_ERR_ALREADY_RUNNING = 7,
    OTA_ERR_NOT_STARTED = 8,
    OTA_ERR_VERIFICATION = 9,
};

constexpr uint16_t ERR_UNKNOWN_COMMAND = 4;
constexpr int APP_IMAGE_MAX = 49152;
constexpr int BOOT_IMAGE_MAX = 53248;

}  // namespace sim
