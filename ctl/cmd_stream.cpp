/*
 * Counts the scan frames arriving on a local UDP port for a while and reports rates and losses,
 * optionally writing the datagrams to a pcap file. Arguments are checked first, then the file is
 * opened, then the socket, so a bad argument or path ends the run before a board is involved. One
 * StreamJob does the watching: with --start it runs inside run_on_board, otherwise on a local
 * event loop. Both ways share the listener, the recorder and end_recording, which adds the
 * recording's figures to the outcome and may change its exit code.
 */
#include "ctl/cli.h"
#include "ctl/interrupts.h"
#include "ctl/scan_listener.h"
#include "ctl/stream_job.h"
#include "ctl/subcommands.h"
#include "scan/record/pcap_recorder.h"

#include <QEventLoop>
#include <QJsonObject>
#include <cstdio>
#include <memory>
#include <optional>

static QString stream_text(const QString& board, const QJsonObject& data)
{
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
    // The second line depends on the keys that end_recording inserts; a run without --record lacks
    // them and prints the first line only.
    if (data.contains(QStringLiteral("recorded")))
        text += QStringLiteral("\nrecorded %1 datagrams to %2")
                    .arg(data.value(QStringLiteral("recorded")).toVariant().toULongLong())
                    .arg(data.value(QStringLiteral("file")).toString());
    return text;
}

int run_stream(const QStringList& args)
{
    CtlParser cli(QStringLiteral("stream [--start TARGET] [--port P] [--seconds S] [--source HOST] [--record FILE]"),
                  QStringLiteral("Listens for the scan stream that boards send to this host and reports frames/s,\n"
                                 "points/s, lost frames (gaps in the sequence numbers), datagrams dropped by the\n"
                                 "socket and points per revolution. A board sends only once told to: with\n"
                                 "--start TARGET lidarctl starts its scan (LIDAR_SCAN), watches, and stops it\n"
                                 "again (LIDAR_STOP), also on Ctrl-C. No scan data within the time is exit\n"
                                 "code 3. With --record, every datagram is also written to a .pcap file, as the\n"
                                 "Data Stream tab's Record does; without --seconds it records until Ctrl-C and\n"
                                 "then says, as tcpdump does, \"N packets captured, M dropped\". A file that\n"
                                 "cannot be written is exit code 4."));
    cli.exit_codes({ExitCode::Passed, ExitCode::CheckFailed, ExitCode::Usage, ExitCode::Unreachable,
                    ExitCode::FileError, ExitCode::Interrupted});
    cli.add({QStringLiteral("start"), QStringLiteral("Start the board's scan first and stop it at the end.")});
    cli.add_positional(QStringLiteral("TARGET"), QStringLiteral("With --start: the board, HOST[:PORT]."),
                       QStringLiteral("[TARGET]"));
    cli.add({QStringLiteral("port"), QStringLiteral("Local UDP port to listen on (7000)."), QStringLiteral("P")});
    cli.add({QStringLiteral("seconds"),
             QStringLiteral("How long to watch, in seconds (5; with --record: until Ctrl-C)."), QStringLiteral("S")});
    cli.add({QStringLiteral("source"), QStringLiteral("Count only datagrams from this IPv4 address (default: any)."),
             QStringLiteral("HOST")});
    cli.add({QStringLiteral("record"), QStringLiteral("Also record the stream to this .pcap file."),
             QStringLiteral("FILE")});
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const bool start = cli.parser().isSet(QStringLiteral("start"));
    std::optional<BoardAddress> target;
    // TARGET has a meaning only together with --start. Without it a positional argument is refused
    // rather than ignored, so nobody takes it for a filter on the sender; that is what --source
    // does.
    if (start) {
        target = cli.target(cli.parser().positionalArguments());
        if (!target)
            return int(ExitCode::Usage);
    } else if (!cli.parser().positionalArguments().isEmpty()) {
        return cli.usage_error(QStringLiteral("stream takes a TARGET only with --start: boards stream to this host"));
    }
    const QString source = cli.parser().value(QStringLiteral("source"));
    const QString record = cli.parser().value(QStringLiteral("record"));
    // Recording with no time given goes on until Ctrl-C, as tcpdump does.
    const bool until_interrupted = !record.isEmpty() && !cli.parser().isSet(QStringLiteral("seconds"));
    // One flag serves both number() calls and is tested once after them, which relies on a good
    // value leaving it as it was.
    bool ok = true;
    const int port = int(cli.number(QStringLiteral("port"), 7000, 0, 65535, &ok));
    // The 1e9 seconds, about 31 years, stand for "no limit", so the job needs no separate mode for
    // a recording that runs until Ctrl-C. A plain watch gets 5 seconds.
    const double seconds = cli.number(QStringLiteral("seconds"), until_interrupted ? 1e9 : 5.0, 0.05, 86400, &ok);
    if (!ok)
        return int(ExitCode::Usage);

    Output out(cli.json());
    const QString board = source.isEmpty() ? QStringLiteral("udp:%1").arg(port) : source;
    // Takes data by value, so figures gathered before the failure are kept in the JSON result
    // while the caller's object stays unchanged. The four keys are inserted last and replace
    // entries of the same name. Returns the exit code, so that callers can write "return
    // fail(...)".
    auto fail = [&](ExitCode c, const QString& error, QJsonObject data = QJsonObject()) {
        data.insert(QStringLiteral("board"), board);
        data.insert(QStringLiteral("ok"), false);
        data.insert(QStringLiteral("error"), error);
        data.insert(QStringLiteral("code"), error_code(c, error));
        if (out.json())
            out.result(data, QString());
        out.error(board, error);
        return int(c);
    };

    // The file is opened before the socket and before a scan starts: a path that cannot be written
    // then ends the run with FileError while the board is still idle.
    std::shared_ptr<PcapRecorder> recorder;
    if (!record.isEmpty()) {
        recorder = std::make_shared<PcapRecorder>();
        QString error;
        if (!recorder->start(record, &error))
            return fail(ExitCode::FileError, error);  // it names the file and why
    }
    ScanListener listener;
    QString error;
    // From here on a recorder may already be running, so this early return has to stop it itself;
    // end_recording is not reached.
    if (!listener.listen(port, &error)) {
        if (recorder)
            recorder->stop();
        return fail(ExitCode::Unreachable, error);
    }
    if (recorder)
        listener.set_recorder(recorder);
    // Ends a recording with tcpdump's closing line; an interruption is then
    // how it was meant to end.
    auto end_recording = [&](JobOutcome& o) {
        // The listener lets go of the recorder and stops before the recorder does, so no datagram
        // is handed to a stopped recorder and the counts read below are final. These two calls
        // also run without --record, when the lambda's only task is to end the listening.
        listener.set_recorder(nullptr);
        listener.stop();
        if (!recorder)
            return;
        recorder->stop();
        // JSON numbers are doubles, which hold whole counts exactly up to 2^53.
        o.data.insert(QStringLiteral("recorded"), double(recorder->packets_written()));
        o.data.insert(QStringLiteral("record_dropped"), double(recorder->packets_dropped()));
        o.data.insert(QStringLiteral("file"), record);
        if (!recorder->error_text().isEmpty() && o.code != ExitCode::Interrupted) {
            o.code = ExitCode::FileError;
            o.error = QStringLiteral("recording to %1 failed: %2").arg(record, recorder->error_text());
        }
        // Ctrl-C counts as success only when no --seconds was given. With --record and --seconds
        // 60, an interruption after 20 seconds stays Interrupted, because the time asked for was
        // not reached.
        if (until_interrupted && o.code == ExitCode::Interrupted) {
            o.code = ExitCode::Passed;
            o.error.clear();
        }
        // The closing line goes to stderr, which keeps it apart from the result text, and is left
        // out in JSON mode, where the same counts are in the data.
        if (!out.json())
            std::fprintf(stderr, "%llu packets captured, %llu dropped\n",
                         static_cast<unsigned long long>(recorder->packets_written()),
                         static_cast<unsigned long long>(recorder->packets_dropped()));
    };

    // The session comes from run_on_board and is passed to the job together with the reply
    // timeout; the job on the local loop gets neither. The lambdas refer to locals of this
    // function, so they may be used only until run_on_board returns.
    if (start) {
        return run_on_board(
            *target, cli,
            [&](DeviceSession& s, QObject* parent) {
                return new StreamJob(listener, source, seconds, parent, &s, cli.reply_timeout_s());
            },
            [&](const JobOutcome& o) { return stream_text(board, o.data); }, false, end_recording);
    }

    QEventLoop loop;
    JobOutcome outcome;
    QString record_error;
    // The loop owns the job. Locals are destroyed in reverse order, so the job goes with the loop
    // while the listener, declared earlier, still exists.
    auto* job = new StreamJob(listener, source, seconds, &loop);
    QObject::connect(job, &BoardJob::progress, &loop,
                     [&](const QString& p) { out.progress(board + QStringLiteral(": ") + p); });
    QObject::connect(job, &BoardJob::finished, &loop, [&](const JobOutcome& o) {
        outcome = o;
        loop.quit();
    });
    // Only a recording has something to finish on Ctrl-C: its closing line.
    std::optional<Interrupts::UndoScope> undo;
    if (until_interrupted) {
        undo.emplace();
        // The signal goes to the job and not to loop.quit(): the run then still ends through
        // finished, which is what fills outcome.
        QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, job, &BoardJob::interrupt);
    }
    if (recorder) {
        // A failed write ends the recording (the file keeps its whole packets)
        // and the run: what was asked for can no longer be done.
        QObject::connect(recorder.get(), &PcapRecorder::error_occurred, &loop, [&](const QString& m) {
            record_error = m;
            loop.quit();
        });
    }
    // The start is queued so that it runs inside exec(). Called directly, a job that finished at
    // once would call quit() before the loop was running; that has no effect, and exec() would
    // then wait with nothing left to end it.
    QMetaObject::invokeMethod(job, &BoardJob::start, Qt::QueuedConnection);
    loop.exec();
    out.progress(QString());
    // Has to come before outcome.data is copied, since it adds the recording's counts and may
    // change the code.
    end_recording(outcome);
    QJsonObject data = outcome.data;
    // Tested before outcome.code: a write error quits the loop without waiting for the job, so
    // outcome may not hold the job's result, and the recorder's message is the real reason.
    if (!record_error.isEmpty())
        return fail(ExitCode::FileError, QStringLiteral("recording to %1 failed: %2").arg(record, record_error), data);
    if (outcome.code != ExitCode::Passed)
        return fail(outcome.code, outcome.error, data);

    data.insert(QStringLiteral("board"), board);
    data.insert(QStringLiteral("ok"), true);
    out.result(data, stream_text(board, data));
    return 0;
}
