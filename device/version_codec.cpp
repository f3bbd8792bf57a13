/*
 * Turns version and product information replies into the text and log lines of a PaneUpdate.
 * Parsing comes first and yields plain records, with both version paths sharing
 * parse_version_record; the update functions then choose between a full page (Show), an appended
 * error line (Append) and no change (None). A result byte of 0 counts as success throughout. No
 * state is kept between calls.
 */
#include "device/version_codec.h"

#include "core/bytes.h"

// Indexed by a record's position in the all-versions reply, so the order must follow the payload.
// single_version_name goes by command code instead.
const char* const ALL_VERSION_NAMES[6] = {"Firmware", "Hardware", "Bootloader", "Protocol", "Config", "Calibration"};

QString version_number(const VersionRecord& v)
{
    return QStringLiteral("v%1.%2.%3.%4").arg(int(v.major)).arg(int(v.minor)).arg(int(v.patch)).arg(int(v.build));
}

namespace {

// Pads to eight digits, so 0x1a2b gives 00001A2B. Callers write the 0x prefix themselves, which
// keeps its x out of toUpper.
QString hex8(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

PaneUpdate append(const QString& text)
{
    PaneUpdate u;
    u.kind = PaneUpdate::Kind::Append;
    u.text = text;
    return u;
}
}  // namespace

VersionRecord parse_version_record(const QByteArray& data, int offset, VersionTypeWidth type_width)
{
    ByteReader r(data, 0);
    r.seek(offset);
    // All 16 bytes must be present even for the Byte width, which reads only 13 of them.
    if (!r.has(VERSION_RECORD_SIZE))
        throw DecodeError("version record at offset " + std::to_string(offset) + " needs 16 bytes, only " +
                          std::to_string(r.remaining()) + " left");
    VersionRecord v;
    v.major = r.u8();
    v.minor = r.u8();
    v.patch = r.u8();
    v.build = r.u8();
    v.build_date = r.u32();
    v.build_hash = r.u32();
    // Both widths start at byte 12. With Byte, bytes 13-15 stay unread; the next record is still
    // found correctly because the caller passes its offset.
    v.version_type = type_width == VersionTypeWidth::Byte ? r.u8() : r.u32();
    return v;
}

QString single_version_name(int cmd)
{
    switch (cmd) {
    case 65: return QStringLiteral("Firmware");
    case 66: return QStringLiteral("Hardware");
    case 67: return QStringLiteral("Bootloader");
    case 68: return QStringLiteral("Protocol");
    default: return QString();
    }
}

std::optional<ProductInfo> parse_product_info_payload(const QByteArray& data)
{
    // The minimum of 50 covers the result byte, 48 bytes of text and one more byte, so the fixed
    // reads below stay in range.
    if (data.size() < PRODUCT_INFO_MIN_SIZE)
        return std::nullopt;
    ProductInfo p;
    p.result = uint8_t(data[0]);
    // Three 16-byte text fields after the result byte, then (when the reply
    // is long enough) the 32-byte part number, then the hardware revision.
    constexpr int TEXT_SIZE = 16, PART_NUMBER_AT = 1 + 3 * TEXT_SIZE, PART_NUMBER_SIZE = 32;
    p.product_name = decode_fixed_text(data.mid(1, TEXT_SIZE));
    p.product_model = decode_fixed_text(data.mid(1 + TEXT_SIZE, TEXT_SIZE));
    p.serial_number = decode_fixed_text(data.mid(1 + 2 * TEXT_SIZE, TEXT_SIZE));
    int next = PART_NUMBER_AT;
    // The part number needs 49 + 32 = 81 bytes. A 50-byte reply skips it and takes the revision
    // from byte 49; an 82-byte reply has it and takes the revision from byte 81; at exactly 81
    // bytes no revision is left and it becomes 0.
    if (data.size() >= PART_NUMBER_AT + PART_NUMBER_SIZE) {
        p.part_number = decode_fixed_text(data.mid(PART_NUMBER_AT, PART_NUMBER_SIZE));
        next = PART_NUMBER_AT + PART_NUMBER_SIZE;
    }
    p.hardware_rev = data.size() > next ? uint8_t(data[next]) : 0;
    return p;
}

AllVersions parse_all_versions(const QByteArray& data)
{
    AllVersions v;
    v.length = data.size();
    // The cast keeps codes above 127 positive where char is signed: 0xFF gives 255, not -1.
    v.result = data.isEmpty() ? 0 : uint8_t(data[0]);
    if (v.too_short() || v.failed())
        return v;
    // The fit test keeps parse_version_record from throwing. With 40 bytes, the records at 1 and
    // 17 fit; the one at 33 would end at 49, so the loop stops with two records.
    for (int offset = 1; v.records.size() < ALL_VERSION_COUNT && offset + VERSION_RECORD_SIZE <= v.length;
         offset += VERSION_RECORD_SIZE)
        v.records << parse_version_record(data, offset, VersionTypeWidth::Byte);
    return v;
}

PaneUpdate all_versions_update(const AllVersions& versions)
{
    const int length = versions.length;
    const QString parsing = QStringLiteral("Parsing all versions, data length: %1 bytes").arg(length);
    if (versions.too_short()) {
        PaneUpdate u = append(QStringLiteral("[X] Data too short: %1 bytes\n").arg(length));
        u.log << LogLine{Level::Info, parsing};
        return u;
    }
    if (versions.failed()) {
        PaneUpdate u = append(QStringLiteral("[X] Failed to get versions (error code: %1)\n").arg(versions.result));
        u.log << LogLine{Level::Info, parsing};
        return u;
    }

    PaneUpdate u;
    u.kind = PaneUpdate::Kind::Show;
    u.log << LogLine{Level::Info, parsing};
    // An incomplete reply is logged as an error but still gets its page, with the whole records
    // filled in.
    if (length < VERSION_ALL_EXPECTED_SIZE)
        u.log << LogLine{Level::Error, QStringLiteral("Version data incomplete: got %1 bytes, expected %2")
                                           .arg(length)
                                           .arg(VERSION_ALL_EXPECTED_SIZE)};

    // 14 columns are the 12-wide name plus the colon and space, so detail lines start under the
    // version number.
    const QString indent(14, QLatin1Char(' '));
    QString text = QStringLiteral("=== All Version Information ===\n\n");
    for (int i = 0; i < ALL_VERSION_COUNT; ++i) {
        const QString name = QString::fromLatin1(ALL_VERSION_NAMES[i]).leftJustified(12, QLatin1Char(' '));
        // The offset does not advance with i: for a 40-byte reply, rows 2 to 5 all show offset=33,
        // len=40.
        if (i >= versions.records.size()) {
            // The read position stops at the first record that is missing.
            text += QStringLiteral("%1: [!] No data (offset=%2, len=%3)\n\n")
                        .arg(name)
                        .arg(versions.missing_offset())
                        .arg(length);
            continue;
        }
        const VersionRecord& v = versions.records[i];
        text += QStringLiteral("%1: %2\n").arg(name, version_number(v));
        // A zero date or hash is left out here, while single_version_update prints both whatever
        // their value.
        if (v.build_date > 0)
            text += indent + QStringLiteral("Build Date: %1 (0x%2)\n").arg(v.build_date).arg(hex8(v.build_date));
        if (v.build_hash > 0)
            text += indent + QStringLiteral("Build Hash: 0x%1\n").arg(hex8(v.build_hash));
        text += indent + QStringLiteral("Type: %1\n\n").arg(v.version_type);
    }
    u.text = text;
    return u;
}

PaneUpdate single_version_update(int cmd, const QByteArray& data)
{
    // Requires 17 bytes, so the record parsed at offset 1 fits. A shorter reply gives Kind::None,
    // and its result byte is not examined.
    if (data.size() < 1 + VERSION_RECORD_SIZE)
        return PaneUpdate{};
    const int result = uint8_t(data[0]);
    if (result != 0)
        return append(QStringLiteral("[X] Failed to get version (error code: %1)\n").arg(result));
    const VersionRecord v = parse_version_record(data, 1, VersionTypeWidth::Word);
    PaneUpdate u;
    u.kind = PaneUpdate::Kind::Show;
    u.text = QStringLiteral("=== %1 Version ===\n\n").arg(single_version_name(cmd)) +
             QStringLiteral("Version: %1\n").arg(version_number(v)) +
             QStringLiteral("Build Date: %1 (0x%2)\n").arg(v.build_date).arg(hex8(v.build_date)) +
             QStringLiteral("Build Hash: 0x%1\n").arg(hex8(v.build_hash));
    return u;
}

PaneUpdate product_info_update(const QByteArray& data, const QString& device_mac)
{
    const std::optional<ProductInfo> p = parse_product_info_payload(data);
    if (!p)
        return PaneUpdate{};
    if (p->result != 0)
        return append(QStringLiteral("[X] Failed to get product info (error code: %1)\n").arg(int(p->result)));
    PaneUpdate u;
    u.kind = PaneUpdate::Kind::Show;
    // Device texts are joined with + rather than passed through arg, so a "%1" inside one is not
    // taken as a placeholder. The serial number line shows the MAC, and the payload's own
    // serial_number appears as the internal code.
    u.text = QStringLiteral("=== Product Information ===\n\n") + QStringLiteral("Product Name: ") + p->product_name +
             QStringLiteral("\n") + QStringLiteral("Product Model: ") + p->product_model + QStringLiteral("\n") +
             QStringLiteral("Part Number: ") + p->part_number + QStringLiteral("\n") +
             QStringLiteral("Serial Number: ") + device_mac + QStringLiteral("\n") + QStringLiteral("Internal Code: ") +
             p->serial_number + QStringLiteral("\n") +
             QStringLiteral("Hardware Revision: %1\n").arg(int(p->hardware_rev));
    return u;
}
