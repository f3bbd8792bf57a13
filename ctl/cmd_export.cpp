#include "ctl/cli.h"
#include "ctl/subcommands.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/scan_export.h"

#include <QFile>
#include <QJsonObject>
#include <cmath>
#include <limits>

int run_export(const QStringList& args)
{
    CtlParser cli(
        QStringLiteral("export REC.pcap OUT.{%1} [--from S] [--to S]").arg(export_extensions().join(QLatin1Char(','))),
        QStringLiteral("Converts a recording of the scan stream (a .pcap, as stream --record or the\n"
                       "Data Stream tab's Record writes it) to points in CSV, PLY or PCD, the format\n"
                       "chosen by OUT's extension. --from and --to pick a time range in seconds after\n"
                       "the first datagram (both ends included). A recording cut off in a packet\n"
                       "is exported up to its last whole packet, with a warning that says where.\n"
                       "A recording with no datagram to the port (IPv6, fragments, other ports\n"
                       "only), or a range with no scan in it, is exit code 1, with what the\n"
                       "recording holds (the port its datagrams went to); an unreadable recording, an\n"
                       "OUT that is a symbolic link or not a regular file, or an unwritable OUT\n"
                       "is exit code 4. A failed export leaves no OUT behind."));
    cli.exit_codes({ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::FileError});
    cli.add_positional(QStringLiteral("REC.pcap"), QStringLiteral("The recording."));
    cli.add_positional(QStringLiteral("OUT"), QStringLiteral("The file to write: %1.").arg(export_extensions_text()));
    cli.add({QStringLiteral("from"), QStringLiteral("Start of the range, seconds (0)."), QStringLiteral("S")});
    cli.add({QStringLiteral("to"), QStringLiteral("End of the range, seconds (the end)."), QStringLiteral("S")});
    cli.add({QStringLiteral("port"), QStringLiteral("Take the datagrams to this UDP port (7000; 0 takes every port)."),
             QStringLiteral("P")});
    cli.add({QStringLiteral("binary"), QStringLiteral("Write PLY and PCD in binary (little-endian).")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    if (pos.size() != 2)
        return cli.usage_error(QStringLiteral("export takes a recording and an output file"));
    const QString in = pos.at(0);
    const QString out_path = pos.at(1);
    ExportFormat format;
    if (!export_format_for(out_path, &format))
        return cli.usage_error(
            QStringLiteral("'%1': the output must end in %2").arg(out_path, export_extensions_text()));
    bool ok = true;
    const double from = cli.number(QStringLiteral("from"), 0.0, 0.0, 1e9, &ok);
    const double to = cli.number(QStringLiteral("to"), std::numeric_limits<double>::infinity(), 0.0, 1e9, &ok);
    const int port = int(cli.number(QStringLiteral("port"), PcapReader::DEFAULT_PORT, 0, 65535, &ok));
    if (!ok)
        return int(ExitCode::Usage);
    if (to < from)
        return cli.usage_error(QStringLiteral("--to is before --from"));

    Output out(cli.json());
    QJsonObject o;
    o.insert(QStringLiteral("board"), in);
    o.insert(QStringLiteral("file"), out_path);
    auto fail = [&](const QString& error, ExitCode code) {
        o.insert(QStringLiteral("ok"), false);
        o.insert(QStringLiteral("error"), error);
        o.insert(QStringLiteral("code"),
                 code == ExitCode::CheckFailed ? QStringLiteral("no_scans") : error_code(code, error));
        if (out.json())
            out.result(o, QString());
        // Texts that name the recording already are not prefixed with it again.
        out.error(error.contains(in) ? QString() : in, error);
        return int(code);
    };
    // Read and written in one stream: a recording of any length converts in
    // flat memory.
    out.progress(QStringLiteral("%1: writing %2…").arg(in, out_path));
    const ExportResult r = export_capture(out_path, in, port, from, to, cli.parser().isSet(QStringLiteral("binary")));
    out.progress(QString());
    if (!r.ok)
        return fail(r.error, r.no_scans ? ExitCode::CheckFailed : ExitCode::FileError);
    // A range that holds no scan leaves no empty file that looks like a result.
    if (r.frames == 0) {
        QFile::remove(out_path);
        return fail(QStringLiteral("no scans from %1 s to %2; the recording's %3 datagrams to %4 span 0 to %5 s")
                        .arg(from)
                        .arg(std::isinf(to) ? QStringLiteral("the end") : QString::number(to) + QStringLiteral(" s"))
                        .arg(r.datagrams)
                        .arg(port == 0 ? QStringLiteral("any port") : QStringLiteral("port %1").arg(port))
                        .arg(r.span_s, 0, 'f', 3),
                    ExitCode::CheckFailed);
    }
    if (!r.notice.isEmpty()) {
        o.insert(QStringLiteral("notice"), r.notice);
        out.error(in, r.notice + QStringLiteral("; exported up to its last whole packet"));
    }
    o.insert(QStringLiteral("packets_skipped"), double(r.packets_skipped));
    o.insert(QStringLiteral("ok"), true);
    o.insert(QStringLiteral("datagrams"), double(r.datagrams));
    o.insert(QStringLiteral("frames"), double(r.frames));
    o.insert(QStringLiteral("points"), double(r.points));
    out.result(
        o, QStringLiteral("%1: %2 points of %3 scans written to %4").arg(in).arg(r.points).arg(r.frames).arg(out_path));
    return 0;
}
