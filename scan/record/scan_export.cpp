#include "scan/record/scan_export.h"

#include "core/write_target.h"
#include "scan/record/export_formats.h"
#include "scan/scan_codec.h"

#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t FLUSH_AT = 1 << 20;
// Room past FLUSH_AT: one point at most, even with far-out values written in full.
constexpr size_t POINT_ROOM = 4096;
constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;

// cos and sin of every angle the decoders give whole hundredths of a degree
// (raw / 100.0, for unified raws and legacy interpolated starts alike),
// worked out from the very same double, so a looked-up value is the one
// std::cos / std::sin would give.
class TrigTable {
public:
    static constexpr int SIZE = 69000;  // past 655.35 + 11 legacy steps
    static const TrigTable& get()
    {
        static const TrigTable table;
        return table;
    }
    void cos_sin(double angle, double* c, double* s) const
    {
        const double hundredths = angle * 100.0;
        if (hundredths >= 0.0 && hundredths < SIZE) {
            const int k = int(hundredths + 0.5);
            const double exact = double(k) / 100.0;
            if (std::memcmp(&exact, &angle, sizeof angle) == 0) {
                *c = entries_[k].c;
                *s = entries_[k].s;
                return;
            }
        }
        const double a = angle * DEG_TO_RAD;
        *c = std::cos(a);
        *s = std::sin(a);
    }

private:
    TrigTable() : entries_(SIZE)
    {
        for (int k = 0; k < SIZE; ++k) {
            const double a = (double(k) / 100.0) * DEG_TO_RAD;
            entries_[size_t(k)] = {std::cos(a), std::sin(a)};
        }
    }
    struct Entry {
        double c, s;
    };
    std::vector<Entry> entries_;
};

class PointWriter {
public:
    PointWriter(const QString& path, ExportFormat format, bool binary)
        : file_(path),
          spec_(export_format_spec(format)),
          binary_(binary && spec_.binary_row),
          trig_(TrigTable::get())
    {
    }

    bool open(uint64_t points, QString* error)
    {
        // QSaveFile would follow a link, and replace a device node or a FIFO
        // by a file of its own.
        if (!check_write_target(file_.fileName(), error))
            return false;
        // Unbuffered: the points are gathered here already, and a failed
        // write then reports the system's own reason (a full disk is "No
        // space left on device", not a buffered write's "Unknown error").
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            *error = file_.errorString();
            return false;
        }
        buf_.reset(new char[FLUSH_AT + POINT_ROOM]);
        std::string h;
        spec_.header(h, std::to_string(points), binary_);
        write(h.data(), h.size());
        return true;
    }

    void add(const ScanPoint& p, uint32_t frame_timestamp, uint16_t sequence)
    {
        if (len_ >= FLUSH_AT)
            flush();
        double c, s;
        trig_.cos_sin(p.angle, &c, &s);
        const double r = p.distance / 1000.0;
        const double x = r * c;
        const double y = r * s;
        const ExportRow row{p, x, y, frame_timestamp, sequence};
        char* const at = buf_.get() + len_;
        char* const o = binary_ ? spec_.binary_row(at, row) : spec_.text_row(at, row);
        len_ = size_t(o - buf_.get());
    }

    bool finish(QString* error)
    {
        flush();
        if (failed_) {
            file_.cancelWriting();
            file_.commit();
            *error = write_error_;
            return false;
        }
        if (!file_.commit()) {
            *error = file_.errorString();
            return false;
        }
        return true;
    }

private:
    void write(const char* data, size_t n)
    {
        if (failed_)
            return;
        errno = 0;
        if (file_.write(data, qint64(n)) != qint64(n)) {
            const int err = errno;
            failed_ = true;
            write_error_ = err ? QString::fromLocal8Bit(std::strerror(err)) : file_.errorString();
        }
    }
    void flush()
    {
        write(buf_.get(), len_);
        len_ = 0;
    }

    QSaveFile file_;
    const ExportFormatSpec& spec_;
    bool binary_;
    bool failed_ = false;
    QString write_error_;
    const TrigTable& trig_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
};

ExportResult fail(const QString& path, const QString& why)
{
    ExportResult r;
    r.error = QStringLiteral("Export to %1 failed: %2").arg(path, why);
    return r;
}

bool pick_format(const QString& path, ExportFormat* format, ExportResult* r)
{
    if (export_format_for(path, format))
        return true;
    *r = fail(path, QStringLiteral("unknown file type (use %1)").arg(export_extensions_text()));
    return false;
}

// `pass(take, &why)` calls take(frame, points, count) for every scan to
// write, in order, and returns false with `why` set when its source fails
// part-way (then no file is left). The point-cloud headers name the count
// before the points: for them the source is gone through twice.
template <typename Pass>
ExportResult write_scans(const QString& path, bool binary, Pass&& pass,
                         const std::function<QString()>& no_scans = nullptr)
{
    ExportResult r;
    ExportFormat format;
    if (!pick_format(path, &format, &r))
        return r;
    uint64_t counted = 0;
    const bool counts = export_format_spec(format).header_counts;
    if (counts) {
        const bool read = pass([&](const ScanFrame&, const ScanPoint*, int n) { counted += uint64_t(n); }, &r.error);
        if (!read)
            return r;
    }
    PointWriter w(path, format, binary);
    QString error;
    if (!w.open(counted, &error))
        return fail(path, error);
    const bool read = pass(
        [&](const ScanFrame& f, const ScanPoint* points, int n) {
            for (int i = 0; i < n; ++i)
                w.add(points[i], f.frame_timestamp, f.sequence);
            r.points += uint64_t(n);
            ++r.frames;
        },
        &r.error);
    if (!read)
        return r;
    // A source with nothing usable in it leaves no empty file that looks
    // like a result.
    if (r.frames == 0 && no_scans) {
        const QString why = no_scans();
        if (!why.isEmpty()) {
            r.no_scans = true;
            r.error = why;
            return r;
        }
    }
    // A header that names another count than follows would make a broken file.
    if (counts && r.points != counted)
        return fail(path, QStringLiteral("the recording changed while it was read"));
    if (!w.finish(&error))
        return fail(path, error);
    r.ok = true;
    return r;
}

ExportResult empty_range(const QString& path, double from_s, double to_s)
{
    return fail(path, QStringLiteral("the time range %1 s to %2 s is empty").arg(from_s).arg(to_s));
}

}  // namespace

ExportResult export_frames(const QString& path, const QVector<ScanFrame>& frames, bool binary)
{
    return write_scans(path, binary, [&](auto&& take, QString*) {
        for (const ScanFrame& f : frames)
            take(f, f.points.constData(), f.points.size());
        return true;
    });
}

ExportResult export_recording(const QString& path, const ScanRecording& recording, double from_s, double to_s,
                              bool binary)
{
    if (!(to_s >= from_s))
        return empty_range(path, from_s, to_s);
    const int first = recording.index_at(from_s);
    const int n = recording.size();
    return write_scans(path, binary, [&](auto&& take, QString*) {
        DecodedDatagram out;
        QVector<ScanPoint> points;  // the scans' points, decoded once per pass
        out.shared_points = &points;
        uint32_t counter = 0;
        for (int i = first; i < n && recording.offset_s(i) <= to_s; ++i) {
            points.resize(0);
            if (decode_datagram(recording.data(i), recording.size_of(i), counter, out) == DatagramKind::Scan)
                take(out.frame, points.constData(), points.size());
        }
        return true;
    });
}

ExportResult export_capture(const QString& path, const QString& recording_path, int port, double from_s, double to_s,
                            bool binary)
{
    if (!(to_s >= from_s))
        return empty_range(path, from_s, to_s);
    // The recording is opened first: a missing or unreadable one is its
    // fault, whatever becomes of the output.
    auto reader = std::make_unique<PcapReader>();
    reader->set_port(port);
    ExportResult opened;
    if (!reader->open(recording_path, &opened.error))
        return opened;
    uint64_t datagrams = 0;
    uint64_t packets = 0;
    uint64_t skipped = 0;
    uint64_t other_ports = 0;
    uint64_t busiest_count = 0;
    uint16_t busiest = 0;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    QString cut;
    ExportResult r = write_scans(
        path, binary,
        [&](auto&& take, QString* why) {
            if (!reader) {
                reader = std::make_unique<PcapReader>();
                reader->set_port(port);
                if (!reader->open(recording_path, why))
                    return false;
            }
            // The times as a loaded recording keeps them (see ScanRecording):
            // never stepping back, counted from the first datagram.
            DecodedDatagram out;
            QVector<ScanPoint> points;
            out.shared_points = &points;
            uint32_t counter = 0;
            PcapDatagram d;
            first_ns = last_ns = 0;
            int64_t from_ns = 0;
            bool started = false;
            bool ended = false;
            datagrams = 0;
            for (;;) {
                const PcapReader::Status s = reader->next(d);
                if (s == PcapReader::Status::End)
                    break;
                if (s == PcapReader::Status::Error) {
                    // A file cut off in a packet is exported up to its last whole
                    // packet, as the window plays it, and says where it was cut;
                    // any other read error refuses it.
                    if (reader->truncated()) {
                        cut = reader->message();
                        break;
                    }
                    *why = reader->message();
                    return false;
                }
                const int64_t t = datagrams == 0 ? d.time_ns : std::max(d.time_ns, last_ns);
                if (datagrams++ == 0) {
                    first_ns = t;
                    from_ns = from_s > 0 ? t + int64_t(std::llround(from_s * 1e9)) : t;
                }
                last_ns = t;
                // Past the range the file is still read to its end, so a cut or
                // damaged file is refused and the datagrams are counted.
                if (ended || (!started && t < from_ns))
                    continue;
                started = true;
                if (double(t - first_ns) / 1e9 > to_s) {
                    ended = true;
                    continue;
                }
                points.resize(0);
                if (decode_datagram(d.data, d.size, counter, out) == DatagramKind::Scan)
                    take(out.frame, points.constData(), points.size());
            }
            packets = reader->packets_read();
            skipped = reader->packets_skipped();
            other_ports = reader->packets_to_other_ports();
            busiest = reader->busiest_other_port(&busiest_count);
            reader.reset();
            return true;
        },
        [&] {
            // An empty time range of a good recording is no fault of the file.
            if (datagrams > 0)
                return QString();
            QString why =
                QStringLiteral("%1 holds no UDP datagrams to %2 (%3 packets read")
                    .arg(recording_path, port == 0 ? QStringLiteral("any port") : QStringLiteral("port %1").arg(port))
                    .arg(packets);
            if (skipped > 0)
                why += QStringLiteral("; skipped: %1 to other ports, %2 not whole IPv4 UDP datagrams "
                                      "(IPv6, fragments, other protocols, cut by the capture)")
                           .arg(other_ports)
                           .arg(skipped - other_ports);
            why += QLatin1Char(')');
            if (busiest_count > 0)
                why += QStringLiteral("; it has %1 to port %2 (--port %2)").arg(busiest_count).arg(busiest);
            if (!cut.isEmpty())
                why += QStringLiteral("; ") + cut;
            return why;
        });
    r.datagrams = datagrams;
    r.span_s = double(last_ns - first_ns) / 1e9;
    r.packets_skipped = skipped;
    r.notice = cut;
    return r;
}
