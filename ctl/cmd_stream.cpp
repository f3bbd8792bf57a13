#include "ctl/cli.h"
#include "ctl/scan_listener.h"
#include "ctl/stream_job.h"
#include "ctl/subcommands.h"
#include "scan/pcap_recorder.h"

#include <QEventLoop>
#include <QJsonObject>
#include <memory>

int run_stream(const QStringList& args)
{
    CtlParser cli(QStringLiteral("stream [--port P] [--seconds S] [--source HOST] [--record FILE]"),
                  QStringLiteral("Listens for the scan stream that boards send to this host and reports frames/s,\n"
                                 "points/s, lost frames (gaps in the sequence numbers), datagrams dropped by the\n"
                                 "socket and points per revolution. No scan data within the time is exit code 3.\n"
                                 "With --record, every datagram is also written to a .pcap file, as the Data\n"
                                 "Stream tab's Record does; a file that cannot be written is exit code 4."));
    cli.add({QStringLiteral("port"), QStringLiteral("Local UDP port to listen on (7000)."), QStringLiteral("P")});
    cli.add({QStringLiteral("seconds"), QStringLiteral("How long to watch, in seconds (5)."), QStringLiteral("S")});
    cli.add({QStringLiteral("source"), QStringLiteral("Count only datagrams from this IPv4 address (default: any)."),
             QStringLiteral("HOST")});
    cli.add({QStringLiteral("record"), QStringLiteral("Also record the stream to this .pcap file."),
             QStringLiteral("FILE")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    if (!cli.parser().positionalArguments().isEmpty())
        return cli.usage_error(QStringLiteral("stream takes no TARGET: boards stream to this host"));
    bool ok = true;
    const int port = int(cli.number(QStringLiteral("port"), 7000, 0, 65535, &ok));
    const double seconds = cli.number(QStringLiteral("seconds"), 5.0, 0.05, 86400, &ok);
    if (!ok)
        return int(ExitCode::Usage);
    const QString source = cli.parser().value(QStringLiteral("source"));
    const QString record = cli.parser().value(QStringLiteral("record"));

    Output out(cli.json());
    const QString board = source.isEmpty() ? QStringLiteral("udp:%1").arg(port) : source;
    auto fail = [&](ExitCode c, const QString& error, QJsonObject data = QJsonObject()) {
        data.insert(QStringLiteral("board"), board);
        data.insert(QStringLiteral("ok"), false);
        data.insert(QStringLiteral("error"), error);
        if (out.json())
            out.result(data, QString());
        out.error(board, error);
        return int(c);
    };

    std::shared_ptr<PcapRecorder> recorder;
    if (!record.isEmpty()) {
        recorder = std::make_shared<PcapRecorder>();
        QString error;
        if (!recorder->start(record, &error))
            return fail(ExitCode::FileError, QStringLiteral("cannot record to %1: %2").arg(record, error));
    }
    ScanListener listener;
    QString error;
    if (!listener.listen(port, &error)) {
        if (recorder)
            recorder->stop();
        return fail(ExitCode::Unreachable, error);
    }
    if (recorder)
        listener.set_recorder(recorder);

    QEventLoop loop;
    JobOutcome outcome;
    QString record_error;
    auto* job = new StreamJob(listener, source, seconds, &loop);
    QObject::connect(job, &BoardJob::progress, &loop, [&](const QString& p) { out.progress(board + QStringLiteral(": ") + p); });
    QObject::connect(job, &BoardJob::finished, &loop, [&](const JobOutcome& o) {
        outcome = o;
        loop.quit();
    });
    if (recorder) {
        // A failed write ends the recording (the file keeps its whole packets)
        // and the run: what was asked for can no longer be done.
        QObject::connect(recorder.get(), &PcapRecorder::error_occurred, &loop, [&](const QString& m) {
            record_error = m;
            loop.quit();
        });
    }
    QMetaObject::invokeMethod(job, &BoardJob::start, Qt::QueuedConnection);
    loop.exec();
    listener.set_recorder(nullptr);
    listener.stop();

    QJsonObject data = outcome.data;
    if (recorder) {
        recorder->stop();
        if (record_error.isEmpty())
            record_error = recorder->error_text();
        data.insert(QStringLiteral("recorded"), double(recorder->packets_written()));
        data.insert(QStringLiteral("record_dropped"), double(recorder->packets_dropped()));
        data.insert(QStringLiteral("file"), record);
    }
    out.progress(QString());
    if (!record_error.isEmpty())
        return fail(ExitCode::FileError, QStringLiteral("recording to %1 failed: %2").arg(record, record_error), data);
    if (outcome.code != ExitCode::Passed)
        return fail(outcome.code, outcome.error, data);

    data.insert(QStringLiteral("board"), board);
    data.insert(QStringLiteral("ok"), true);
    QString text = QStringLiteral("%1: %2 frames in %3 s, %4 frames/s, %5 points/s, lost %6, dropped %7, "
                                  "points per revolution %8")
                       .arg(board)
                       .arg(data.value(QStringLiteral("frames")).toVariant().toULongLong())
                       .arg(data.value(QStringLiteral("seconds")).toDouble(), 0, 'f', 1)
                       .arg(data.value(QStringLiteral("frames_per_s")).toDouble(), 0, 'f', 1)
                       .arg(data.value(QStringLiteral("points_per_s")).toDouble(), 0, 'f', 1)
                       .arg(data.value(QStringLiteral("lost")).toVariant().toULongLong())
                       .arg(data.value(QStringLiteral("dropped")).toVariant().toULongLong())
                       .arg(data.value(QStringLiteral("points_per_rev")).toInt());
    if (recorder)
        text += QStringLiteral("\nrecorded %1 datagrams to %2").arg(recorder->packets_written()).arg(record);
    out.result(data, text);
    return 0;
}
