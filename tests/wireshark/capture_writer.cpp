// Writes a classic pcap file of hand-built LiDAR traffic between 127.0.0.1
// endpoints, for the dissector test. Every frame is made from literal bytes
// here, with its own bitwise CRC-16, so the file pins the wire formats
// independently of the tool's codecs and of the simulator.
//
// The frame numbers listed in dissector_test.sh follow the order below.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, lowest first, and drops the higher ones: 6000 (0x1770) in two
// bytes becomes 70 17. n may be at most 4, because shifting a 32-bit value by 32 or more is
// undefined.
void le(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Network byte order, used for the IP, UDP and TCP headers: 6000 becomes 17 70. The device
// payloads and the pcap headers use le() instead.
void be(Bytes& b, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// The two arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
void put(Bytes& b, const Bytes& more)
{
    b.insert(b.end(), more.begin(), more.end());
}
// Writes exactly width bytes, so the fields after it keep their offsets. "LIDAR" in 16 gives five
// letters and eleven zeros; longer text is cut, and text that fills the field has no closing zero.
void text(Bytes& b, const std::string& s, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        b.push_back(i < s.size() ? uint8_t(s[i]) : 0);
}

// Works bit by bit, low bit first, with the reflected polynomial 0xA001 and no final inversion.
// Empty input returns 0xFFFF, and the ASCII digits "123456789" give the standard check value
// 0x4B37.
uint16_t crc16_modbus(const Bytes& d)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t ch : d) {
        crc ^= ch;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// Builds a 12-byte header, the payload and a 2-byte CRC, so a frame without payload is 14 bytes
// long. The length field counts the payload alone.
Bytes command_frame(uint8_t cmd, const Bytes& payload, uint16_t seq, bool bad_crc = false)
{
    Bytes f = {0x55, 0xAA, 0x55, 0xAA, 0x01, cmd};
    le(f, uint32_t(payload.size()), 2);
    // The time stamp has four different bytes and goes out as 04 03 02 01, so a reader using the
    // wrong byte order gets a visibly different number.
    le(f, 0x01020304u, 4);
    le(f, seq, 2);
    put(f, payload);
    // Taken before the CRC is appended, so it covers the header and the payload but not itself.
    uint16_t crc = crc16_modbus(f);
    // XOR with a nonzero constant changes any value, so the CRC is sure to be wrong.
    if (bad_crc)
        crc ^= 0x5A5A;
    le(f, crc, 2);
    return f;
}

// The bootloader's framing is shorter: an 8-byte header with no time stamp or sequence number, and
// no CRC after the payload.
Bytes boot_frame(uint8_t cmd, const Bytes& payload)
{
    Bytes f = {0x52, 0x49, 0x4B, 0x4C, 0x01, cmd};
    le(f, uint32_t(payload.size()), 2);
    put(f, payload);
    return f;
}

// Always 16 bytes: four version bytes, two 4-byte numbers, the type and three zeros. Frame 5
// relies on this size for its total of 97.
Bytes version_record(uint8_t major, uint8_t minor, uint8_t patch, uint8_t build, uint32_t date, uint32_t hash,
                     uint8_t type)
{
    Bytes r = {major, minor, patch, build};
    le(r, date, 4);
    le(r, hash, 4);
    r.push_back(type);
    r.insert(r.end(), 3, 0);
    return r;
}

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. The checksum field inside the data must still be zero. The sum argument lets the caller
// start from a pseudo header.
uint16_t ip_checksum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2)
        sum += uint32_t(p[n - 1] << 8);
    // One fold may not be enough: 0x2FFFE becomes 0x10000, which still carries and only then
    // becomes 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Wraps payloads in UDP or TCP, IPv4 and Ethernet and appends each packet as one pcap record.
// Records are written as the calls come, so the order of calls sets the frame numbers. The file is
// borrowed: the caller opens it and closes it after the last packet.
class Pcap {
public:
    explicit Pcap(FILE* f) : f_(f)
    {
        Bytes h;
        // Readers tell the byte order of the file from this number, so the header fields and
        // record headers that follow must be little-endian too. It also marks the record times as
        // microseconds.
        le(h, 0xA1B2C3D4u, 4);
        // Format version 2.4, followed by zero for the time zone and accuracy fields and the
        // largest packet length.
        le(h, 2, 2);
        le(h, 4, 2);
        le(h, 0, 4);
        le(h, 0, 4);
        le(h, 65535, 4);
        le(h, 1, 4);  // Ethernet
        fwrite(h.data(), 1, h.size(), f_);
    }

    void udp(uint16_t sport, uint16_t dport, const Bytes& payload)
    {
        Bytes l4;
        be(l4, sport, 2);
        be(l4, dport, 2);
        be(l4, uint32_t(8 + payload.size()), 2);
        // The checksum starts as zero, and set_l4_checksum fills it in at offset 6 once the
        // payload is in place. The length before it includes the 8 header bytes.
        be(l4, 0, 2);
        put(l4, payload);
        set_l4_checksum(l4, 17, 6);
        ip(17, l4);
    }

    // One TCP segment; sequence numbers are kept per direction of a connection.
    struct Tcp {
        uint16_t client, server;
        // The two directions start at different numbers, so a mixed-up sequence and
        // acknowledgement shows in the capture.
        uint32_t seq_c = 1000, seq_s = 5000;
    };
    enum Flags : uint8_t {
        FIN = 1,
        SYN = 2,
        PSH = 8,
        ACK = 16
    };

    // Sends one segment and advances the sender's number afterwards. The acknowledgement is the
    // other side's next number, as if everything sent so far had arrived. A handshake goes SYN
    // 1000, then 5000 acknowledging 1001, then 1001 acknowledging 5001.
    void tcp(Tcp& c, bool from_client, uint8_t flags, const Bytes& payload)
    {
        uint32_t& seq = from_client ? c.seq_c : c.seq_s;
        uint32_t ack = from_client ? c.seq_s : c.seq_c;
        Bytes l4;
        be(l4, from_client ? c.client : c.server, 2);
        be(l4, from_client ? c.server : c.client, 2);
        be(l4, seq, 4);
        be(l4, (flags & ACK) ? ack : 0, 4);
        // The upper four bits give the header length in 32-bit words: five, or 20 bytes, so there
        // are no options.
        l4.push_back(5 << 4);
        l4.push_back(flags);
        be(l4, 65535, 2);
        be(l4, 0, 2);
        be(l4, 0, 2);
        put(l4, payload);
        set_l4_checksum(l4, 6, 16);
        ip(6, l4);
        // SYN and FIN each use up one sequence number although they carry no data. seq is a
        // reference, so the new value stays in the connection for its next segment.
        seq += uint32_t(payload.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
    }
    // Must come before data() on a connection. It writes three records, which count in the frame
    // numbering.
    void handshake(Tcp& c)
    {
        tcp(c, true, SYN, {});
        tcp(c, false, SYN | ACK, {});
        tcp(c, true, ACK, {});
    }
    void data(Tcp& c, bool from_client, const Bytes& payload) { tcp(c, from_client, PSH | ACK, payload); }

private:
    // The checksum field at offset at must be zero on entry, since it is part of the summed bytes.
    static void set_l4_checksum(Bytes& l4, uint8_t proto, size_t at)
    {
        // pseudo header: 127.0.0.1 twice, protocol, length
        uint32_t sum = 0x7F00 + 0x0001 + 0x7F00 + 0x0001 + proto + uint32_t(l4.size());
        uint16_t c = ip_checksum(l4.data(), l4.size(), sum);
        l4[at] = uint8_t(c >> 8);
        l4[at + 1] = uint8_t(c);
    }

    void ip(uint8_t proto, const Bytes& l4)
    {
        Bytes pkt = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};  // Ethernet, loopback-style MACs
        Bytes iph = {0x45, 0};
        be(iph, uint32_t(20 + l4.size()), 2);
        be(iph, id_++, 2);
        be(iph, 0x4000, 2);
        iph.push_back(64);
        iph.push_back(proto);
        be(iph, 0, 2);
        put(iph, {127, 0, 0, 1, 127, 0, 0, 1});
        // Covers only the 20 header bytes, while bytes 10 and 11 are still zero; the transport
        // part has its own checksum.
        uint16_t c = ip_checksum(iph.data(), iph.size());
        iph[10] = uint8_t(c >> 8);
        iph[11] = uint8_t(c);
        put(pkt, iph);
        put(pkt, l4);

        Bytes rec;
        // A fixed start time instead of the clock makes every run write the same bytes.
        le(rec, 1700000000u, 4);
        le(rec, usec_, 4);
        // Captured and original length are equal because no packet is cut.
        le(rec, uint32_t(pkt.size()), 4);
        le(rec, uint32_t(pkt.size()), 4);
        fwrite(rec.data(), 1, rec.size(), f_);
        fwrite(pkt.data(), 1, pkt.size(), f_);
        // Frames are 1 ms apart. The 32 frames reach 31000 at most, well below the million at
        // which the seconds would have to advance.
        usec_ += 1000;
    }

    FILE* f_;
    uint16_t id_ = 1;
    uint32_t usec_ = 0;
};

}  // namespace

// Writes the frames in numbered order. Exit code 2 means wrong usage, and 1 that the file could
// not be opened or closed.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s out.pcap\n", argv[0]);
        return 2;
    }
    // Binary mode keeps byte 0x0A from being expanded on platforms that translate line ends. An
    // existing file is overwritten.
    FILE* f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    Pcap pcap(f);

    // --- Command link, 127.0.0.1:40001 <-> 127.0.0.1:6000 (frames 1-14)
    Pcap::Tcp link{40001, 6000};
    pcap.handshake(link);  // 1-3
    // 4: VERSION_GET_ALL request, time stamp 0, sequence 1: the exact 16 bytes
    pcap.data(link, true,
              {0x55, 0xAA, 0x55, 0xAA, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xE8, 0x7F});
    // 5: all-versions reply, 97 bytes
    {
        // One leading byte and six records of 16 make the 97 bytes. The five filler records differ
        // in their major number, so they can be told apart.
        Bytes p = {0};
        put(p, version_record(1, 2, 0, 7, 255, 0xDEADBEEF, 1));
        for (int i = 0; i < 5; ++i)
            put(p, version_record(uint8_t(i), 1, 0, 0, 0, 0, 0));
        pcap.data(link, false, command_frame(0x40, p, 1));
    }
    // 6: HEARTBEAT with a wrong CRC
    pcap.data(link, true, command_frame(0xFF, {}, 2, true));
    // 7: NACK 01 04 00
    pcap.data(link, false, command_frame(0x81, {0x01, 0x04, 0x00}, 2));
    // 8: an unnamed code
    pcap.data(link, true, command_frame(200, {0xAB}, 3));
    // 9-10: NET_CONFIG_GET reply cut across two segments
    {
        Bytes p = {1, 0, 0, 0};
        put(p, {10, 10, 10, 100, 10, 10, 10, 1, 255, 255, 255, 0, 10, 10, 10, 255, 10, 10, 10, 6});
        put(p, {0x00, 0x60, 0x6E, 0x9A, 0xBC, 0xDE});
        le(p, 6000, 2);
        le(p, 5000, 2);
        le(p, 7000, 2);
        le(p, 8082, 2);
        le(p, 5000, 2);
        put(p, {1, 1, 0, 0});
        // The payload is 44 bytes and the frame 58. The cut after 20 leaves the header and 8
        // payload bytes in the first segment, so the length is known there but 38 bytes are still
        // to come.
        const Bytes fr = command_frame(0x30, p, 4);
        pcap.data(link, false, Bytes(fr.begin(), fr.begin() + 20));
        pcap.data(link, false, Bytes(fr.begin() + 20, fr.end()));
    }
    // 11: two requests in one segment
    {
        // Both requests are empty, so the segment holds two frames of 14 bytes and the second
        // begins at offset 14.
        Bytes two = command_frame(0x46, {}, 5);
        put(two, command_frame(0x70, {}, 6));
        pcap.data(link, true, two);
    }
    // 12: motor status reply 01 01 C8 11 50 00 4E 00
    pcap.data(link, false, command_frame(0x70, {0x01, 0x01, 0xC8, 0x11, 0x50, 0x00, 0x4E, 0x00}, 6));
    // 13: three junk bytes, then an ERROR reply with an empty payload
    {
        // The frame begins at offset 3, so it is found only by searching for its marker.
        Bytes p = {0x13, 0x37, 0x00};
        put(p, command_frame(0x82, {}, 7));
        pcap.data(link, false, p);
    }
    // 14: set motor speed 10.0 Hz
    pcap.data(link, true, command_frame(0x26, {0x64, 0x00}, 8));

    // --- Bootloader, 127.0.0.1:40002 <-> 127.0.0.1:6000 (frames 15-23)
    Pcap::Tcp boot{40002, 6000};
    pcap.handshake(boot);  // 15-17
    {
        Bytes start;  // 1000-byte image
        le(start, 1000, 4);
        le(start, 256, 2);
        // 1000 bytes in packets of 256 need four packets, the last with 232 bytes. Only the first
        // of them is sent below.
        le(start, 4, 2);
        le(start, 0x12345678, 4);
        pcap.data(boot, true, boot_frame(0x50, start));    // 18
        pcap.data(boot, false, boot_frame(0x50, {0x00}));  // 19
        Bytes data;
        le(data, 0, 2);
        le(data, 256, 2);
        data.insert(data.end(), 256, 0xA5);
        pcap.data(boot, true, boot_frame(0x51, data));                 // 20
        pcap.data(boot, false, boot_frame(0x51, {0x00}));              // 21
        pcap.data(boot, true, boot_frame(0x52, {}));                   // 22
        pcap.data(boot, false, boot_frame(0x52, {0x01, 0x05, 0x00}));  // 23
    }

    // --- Scan stream to 127.0.0.1:7000 (frames 24-27)
    {
        Bytes s = {0x55, 0xAA, 0x55, 0xAA, 0x01, 0x01};  // 24: legacy scan
        // The 46 bytes are speed and start angle (4), twelve points of 3, and the three closing
        // fields (6). The time stamp and the number after it belong to the header and are not
        // counted.
        le(s, 46, 2);
        le(s, 123456, 4);
        le(s, 7, 2);
        le(s, 3600, 2);  // speed
        le(s, 450, 2);   // start 4.50 deg
        for (int i = 0; i < 12; ++i) {
            le(s, uint32_t(1000 + i), 2);
            s.push_back(uint8_t(100 + i));
        }
        le(s, 3200, 2);  // end angle
        le(s, 42, 2);    // frame time
        le(s, 0xBEEF, 2);
        pcap.udp(50000, 7000, s);
    }
    {
        Bytes s = {0x55, 0xAA, 0x55, 0xAA, 0x01, 0x02};  // 25: legacy status
        le(s, 4, 2);
        le(s, 123457, 4);
        le(s, 8, 2);
        put(s, {0x01, 0x02, 0x0A, 0xFF});
        pcap.udp(50000, 7000, s);
    }
    {
        Bytes u = {0x41, 0x52, 0x49, 0x4C, 0x02, 0x01, 0x01, 0x00};  // 26: unified data, LDRobot
        le(u, 9, 2);
        // The 8 bytes are speed, both angles, the point count and a zero; each point adds 6,
        // giving 26. The time stamp that comes next is not counted.
        le(u, 8 + 3 * 6, 2);
        le(u, 200000, 4);
        le(u, 3600, 2);
        le(u, 1000, 2);
        le(u, 1500, 2);
        u.push_back(3);
        u.push_back(0);
        // The point angles run 1000, 1250, 1500, matching the start and end angles above.
        for (int i = 0; i < 3; ++i) {
            le(u, uint32_t(1000 + 250 * i), 2);
            le(u, uint32_t(2000 + i), 2);
            u.push_back(uint8_t(50 + i));
            u.push_back(uint8_t(90 + i));
        }
        pcap.udp(50000, 7000, u);
    }
    {
        Bytes u = {0x41, 0x52, 0x49, 0x4C, 0x02, 0x07, 0x02, 0x00};  // 27: unified status, vendor 7
        le(u, 10, 2);
        // Counts the bytes after the time stamp: two single bytes, three 2-byte values and three
        // 4-byte values.
        le(u, 20, 2);
        le(u, 200001, 4);
        put(u, {1, 0});
        le(u, 600, 2);
        le(u, 253, 2);  // 25.3 C
        le(u, 12000, 2);
        le(u, 3600, 4);
        le(u, 1000, 4);
        le(u, 24000, 4);
        pcap.udp(50000, 7000, u);
    }

    // --- Discovery (frames 28-29)
    pcap.udp(8082, 5000, {0x52, 0x41, 0x44, 0x4C, 0x01, 0x01, 0x01, 0x00});
    {
        Bytes r = {0x52, 0x41, 0x44, 0x4C, 0x01, 0x02, 0x01, 0x00};
        // Each text has a fixed width, which puts the address at offset 56 and makes the whole
        // reply 110 bytes. It travels with the request's two ports swapped.
        text(r, "LIDAR", 16);
        text(r, "KL-200", 16);
        text(r, "SN0001", 16);
        put(r, {10, 10, 10, 100});
        put(r, {0x00, 0x60, 0x6E, 0xAB, 0xCD, 0xEF});
        le(r, 6000, 2);
        le(r, 7000, 2);
        put(r, {1, 2, 0, 15});
        r.push_back(1);
        put(r, {0, 0, 0});
        text(r, "PN-4711", 32);
        pcap.udp(5000, 8082, r);
    }

    // --- More command-link replies, after the rest (frames 30-32)
    {
        Bytes p = {0};  // 30: product information, 82 bytes: part number, revision at 81
        // The literal is split because a hex escape takes in every hex digit that follows, and D
        // and A would be read as part of it. The field holds six bytes and ten zeros.
        text(p,
             "LI\xFF"
             "DAR",
             16);  // an invalid UTF-8 byte, dropped
        text(p, "KL-200", 16);
        text(p, "IC-0042", 16);
        text(p, "PN-4711", 32);
        p.push_back(3);
        pcap.data(link, false, command_frame(0x46, p, 9));
    }
    // The command link continues after the bootloader and UDP frames, because its sequence numbers
    // are kept in link and other traffic doesn't touch them.
    pcap.data(link, false, command_frame(0x50, {0x01, 0x03, 0x00}, 10));  // 31: OTA_START refused
    pcap.data(link, false, command_frame(0x54, {0x02, 0x00, 0x37}, 11));  // 32: OTA_STATUS

    // Closing flushes what is still buffered, so a disk that fills up at this point is reported
    // and the run fails.
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
