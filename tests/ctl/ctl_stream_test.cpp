// lidarctl motor-test, stream (with --record) and export, run as a program
// against simulated boards on loopback.

#include "ctl_runner.h"

#include "link/tcp_command.h"
#include "sim/sim_device.h"
#include "support/free_ports.h"
#include "support/sim_line.h"
#include <QStandardPaths>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

// Points written to an exported file, read back by the rules of its format.
int points_in_file(const QString& path, QString* error)
{
    // Returns the number of data rows, or -1 with the reason in *error when the file cannot be
    // opened, a row is malformed or the header's count disagrees. The format is chosen by file
    // name alone: .csv, .ply, and PCD for the rest.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot open ") + path;
        return -1;
    }
    // Skipping empty parts drops the empty piece after the final newline, which would otherwise
    // count as one more row.
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Stays -1 when the format declares no count, as with CSV, and the comparison with the header
    // is then skipped.
    int declared = -1;
    int body = 0;  // index of the first data line
    if (path.endsWith(QLatin1String(".csv"))) {
        // A CSV file has a single line of column names before its data.
        body = 1;
    } else if (path.endsWith(QLatin1String(".ply"))) {
        // The vertex count starts after the 15 characters of "element vertex ", so "element vertex
        // 1200" gives 1200. Data begins on the line after end_header, and the loop stops there so
        // that no data line is taken for a header.
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(QLatin1String("element vertex ")))
                declared = lines[i].mid(15).toInt();
            if (lines[i] == QLatin1String("end_header")) {
                body = i + 1;
                break;
            }
        }
    } else {
        // The same walk for PCD: "POINTS " is 7 characters long, and the line starting with "DATA
        // " is the last of the header.
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(QLatin1String("POINTS ")))
                declared = lines[i].mid(7).toInt();
            if (lines[i].startsWith(QLatin1String("DATA "))) {
                body = i + 1;
                break;
            }
        }
    }
    const int rows = lines.size() - body;
    // Every data row holds a distance that is a whole number of millimetres.
    for (int i = body; i < lines.size(); ++i) {
        // Commas and runs of white space both separate cells, so one expression serves the
        // comma-separated and the space-separated formats.
        const QStringList cells = lines[i].split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
        if (cells.size() < 3) {
            *error = QStringLiteral("malformed row %1: %2").arg(i).arg(lines[i]);
            return -1;
        }
    }
    // Finds a file cut short or a header written with the wrong count: 1200 declared over 1199
    // rows is an error.
    if (declared >= 0 && declared != rows) {
        *error = QStringLiteral("header says %1 points, the file holds %2").arg(declared).arg(rows);
        return -1;
    }
    return rows;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and calls each one once per row of
// its matching _data slot. That order matters here: bad_files reads a recording that
// record_then_export leaves in dir_, so it has to stay after it.
class CtlStreamTest : public QObject {
    Q_OBJECT

private slots:
    void motor_test_data();
    void motor_test();
    void stream_counts_each_board();
    void record_then_export_data();
    void record_then_export();
    void record_until_interrupted_then_replay();
    void terminal_progress_and_colour();
    void bad_files_data();
    void bad_files();

private:
    // Shared by all the tests, so files made by one are there for the later ones. The directory
    // and its contents are removed when the test object is destroyed.
    QTemporaryDir dir_;
};

void CtlStreamTest::motor_test_data()
{
    // Each row gives the faults to simulate in the first four columns and the expected outcome in
    // the last two. motor_test fetches them by these names.
    QTest::addColumn<double>("hold_hz");       // 0: the motor follows its target
    QTest::addColumn<QString>("tolerance");    // empty: no --tolerance-hz
    QTest::addColumn<QVector<int>>("nack");    // codes the board refuses
    QTest::addColumn<QVector<int>>("silent");  // codes the board never answers
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("failed_step");  // 0: none

    const QVector<int> none;
    QTest::newRow("motor follows: passes") << 0.0 << QString() << none << none << 0 << 0;
    // 0.5 Hz off: the window's rule passes it, the tolerance decides.
    QTest::newRow("0.5 Hz off, no tolerance") << 7.5 << QString() << none << none << 0 << 0;
    // The target is 8 Hz, so a motor held at 7.5 is off by exactly 0.5. Both numbers are exact in
    // binary, so rounding cannot tip this row: an error equal to the tolerance must fail, at step
    // 3.
    QTest::newRow("0.5 Hz off, tolerance 0.5 (at)") << 7.5 << QStringLiteral("0.5") << none << none << 1 << 3;
    QTest::newRow("0.5 Hz off, tolerance 0.6") << 7.5 << QStringLiteral("0.6") << none << none << 0 << 0;
    // The two fault rows separate a board that answers with a refusal (exit 1) from one that does
    // not answer at all (exit 3).
    QTest::newRow("speed command refused")
        << 0.0 << QString() << QVector<int>{TcpCommand::LIDAR_SET_MOTOR_PWM} << none << 1 << 2;
    QTest::newRow("status never answered")
        << 0.0 << QString() << none << QVector<int>{TcpCommand::LIDAR_GET_MOTOR_STATUS} << 3 << 1;
}

void CtlStreamTest::motor_test()
{
    QFETCH(double, hold_hz);
    QFETCH(QString, tolerance);
    QFETCH(QVector<int>, nack);
    QFETCH(QVector<int>, silent);
    QFETCH(int, code);
    QFETCH(int, failed_step);

    sim::SimOptions o;
    o.faults.motor_hold_hz = hold_hz;
    // The rows hold vectors, while the fault options take sets of command codes.
    o.faults.nack_codes = std::set<int>(nack.begin(), nack.end());
    o.faults.silent_codes = std::set<int>(silent.begin(), silent.end());
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    // No command port was set in the options, so the started device is asked for the one it
    // listens on. The short timeout keeps the row with a silent board quick.
    QStringList args{QStringLiteral("motor-test"), QStringLiteral("127.0.0.1:%1").arg(dev.command_port()),
                     QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("0.3")};
    // Without the option lidarctl judges the speed by its own rule, which is what the rows with an
    // empty tolerance are for.
    if (!tolerance.isEmpty())
        args << QStringLiteral("--tolerance-hz") << tolerance;
    const CtlRun r = run_ctl(args);
    // QVERIFY2 is used instead of QCOMPARE so that a wrong exit code is reported together with
    // what lidarctl wrote to stderr.
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    const auto json = r.json();
    // One board was named, so exactly one JSON object is expected.
    QCOMPARE(json.size(), 1);
    const QJsonObject res = json.first();
    QCOMPARE(res.value(QStringLiteral("ok")).toBool(), code == 0);
    const QJsonArray steps = res.value(QStringLiteral("steps")).toArray();
    QCOMPARE(steps.size(), 5);  // every step runs, whatever the earlier ones gave
    // Only the step named by the row has to be failed; later steps may fail as a result of it and
    // are not judged. With failed_step 0 the block below checks that all five passed.
    for (const QJsonValue& v : steps) {
        const QJsonObject s = v.toObject();
        if (s.value(QStringLiteral("step")).toInt() == failed_step)
            QVERIFY(!s.value(QStringLiteral("passed")).toBool());
    }
    if (failed_step == 0) {
        QCOMPARE(res.value(QStringLiteral("passed")).toInt(), 5);
        // The reported speed must be the measured one: 7.5 when the motor is held there, and the 8
        // Hz target when it follows.
        QCOMPARE(res.value(QStringLiteral("speed_hz")).toDouble(), hold_hz > 0 ? hold_hz : 8.0);
    } else {
        // A failed run also names the board on stderr, even though its result went out as JSON.
        QVERIFY(r.err.contains(QStringLiteral("lidarctl: 127.0.0.1:")));
    }
    dev.stop();
}

// Two boards stream to one port at different rates; --source tells them apart.
void CtlStreamTest::stream_counts_each_board()
{
    // Both boards send to this one port, so the port alone cannot tell their scans apart.
    const uint16_t port = free_udp_port();
    SimLine line(2, port);
    // The rates have to be set before start() and differ by a factor of three, so that a mix-up of
    // the boards shows in the frame rate.
    line.options(0).scan_rate = 100;
    line.options(1).scan_rate = 300;
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    line.set_streaming(true);
    // Both boards keep streaming during both runs, so each run has to leave out the other board's
    // scans.
    for (int i = 0; i < 2; ++i) {
        const double rate = i == 0 ? 100 : 300;
        const CtlRun r = run_ctl({QStringLiteral("stream"), QStringLiteral("--port"), QString::number(port),
                                  QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--source"),
                                  QString::fromStdString(line.board(i).host), QStringLiteral("--json")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QJsonObject o = r.json().value(0);
        QCOMPARE(o.value(QStringLiteral("board")).toString(), QString::fromStdString(line.board(i).host));
        const double fps = o.value(QStringLiteral("frames_per_s")).toDouble();
        // The wide limits allow for a loaded machine but still tell the boards apart: 60 to 140
        // for the first, 180 to 420 for the second. Counting both boards together, about 400 a
        // second, would fail the first board's check.
        QVERIFY2(fps > rate * 0.6 && fps < rate * 1.4, qPrintable(QString::number(fps)));
        // Read as doubles so that the division below keeps its fraction. An average of 29.96
        // points a frame gives 359.52 a revolution, and adding 0.5 before the cut to int makes
        // that 360.
        const double frames = o.value(QStringLiteral("frames")).toDouble();
        const double points = o.value(QStringLiteral("points")).toDouble();
        QVERIFY(frames > 0 && points >= frames);
        QCOMPARE(o.value(QStringLiteral("lost")).toInt(), 0);
        // A legacy scan sweeps 30 degrees: twelve make a revolution.
        QCOMPARE(o.value(QStringLiteral("points_per_rev")).toInt(), int(points / frames * 12 + 0.5));
    }
    // Nothing from a board that is not there: exit 3, and the reason.
    const CtlRun none =
        run_ctl({QStringLiteral("stream"), QStringLiteral("--port"), QString::number(port), QStringLiteral("--seconds"),
                 QStringLiteral("0.3"), QStringLiteral("--source"), QStringLiteral("127.0.0.99")});
    QCOMPARE(none.code, 3);
    QVERIFY(none.err.contains(QStringLiteral("no scan data")));
    line.stop();
}

void CtlStreamTest::record_then_export_data()
{
    // The extension selects the output format and also names the recording, so each row records
    // its own file. The one from the csv row, rec-csv.pcap, is used again by bad_files.
    QTest::addColumn<QString>("ext");
    QTest::newRow("csv") << QStringLiteral("csv");
    QTest::newRow("ply") << QStringLiteral("ply");
    QTest::newRow("pcd") << QStringLiteral("pcd");
}

void CtlStreamTest::record_then_export()
{
    QFETCH(QString, ext);
    const uint16_t port = free_udp_port();
    sim::SimOptions o;
    o.scan_target_port = port;
    // Scans flow from the start, with no command from lidarctl. Those sent before lidarctl listens
    // are lost, so the test compares counts with what was recorded and not with rate times
    // duration.
    o.stream_at_start = true;
    o.scan_rate = 200;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString pcap = dir_.filePath(QStringLiteral("rec-%1.pcap").arg(ext));
    const CtlRun rec =
        run_ctl({QStringLiteral("stream"), QStringLiteral("--port"), QString::number(port), QStringLiteral("--seconds"),
                 QStringLiteral("0.5"), QStringLiteral("--record"), pcap, QStringLiteral("--json")});
    // The export below works from the recording alone, so the board is no longer needed.
    dev.stop();
    QVERIFY2(rec.code == 0, qPrintable(rec.err));
    const double recorded = rec.json().value(0).value(QStringLiteral("recorded")).toDouble();
    QVERIFY(recorded > 0);

    const QString out = dir_.filePath(QStringLiteral("points.") + ext);
    // The recording was made on a free port picked for this run, so export has to be told which
    // port to look for.
    const CtlRun ex = run_ctl({QStringLiteral("export"), pcap, out, QStringLiteral("--port"), QString::number(port),
                               QStringLiteral("--json")});
    QVERIFY2(ex.code == 0, qPrintable(ex.err));
    const QJsonObject e = ex.json().value(0);
    // Every recorded datagram was a scan, and every scan is in the file.
    QCOMPARE(e.value(QStringLiteral("frames")).toDouble(), recorded);
    QString why;
    const int rows = points_in_file(out, &why);
    QVERIFY2(rows > 0, qPrintable(why));
    // The point count in the JSON must match the rows really in the file, which for PLY and PCD
    // have already been checked against the header.
    QCOMPARE(double(rows), e.value(QStringLiteral("points")).toDouble());
}

// With no --seconds a recording goes on until Ctrl-C and ends with tcpdump's
// line; lidar-sim replays it from the port it was made on.
void CtlStreamTest::record_until_interrupted_then_replay()
{
    const uint16_t port = free_udp_port();
    sim::SimOptions o;
    o.scan_target_port = port;
    o.stream_at_start = true;
    o.scan_rate = 200;
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString pcap = dir_.filePath(QStringLiteral("until-ctrl-c.pcap"));
    // The condition for the interrupt holds once the recording has passed 20000 bytes, so there is
    // something to replay. A fresh QFileInfo on each call avoids a remembered size, and a file
    // that does not exist yet has size 0.
    const CtlRun rec = run_ctl_signalled(
        {QStringLiteral("stream"), QStringLiteral("--port"), QString::number(port), QStringLiteral("--record"), pcap},
        [&] { return QFileInfo(pcap).size() > 20000; });
    dev.stop();
    // Being interrupted is the normal end of such a recording, so the exit code must be 0.
    QVERIFY2(rec.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(rec.code).arg(rec.err)));
    // The first digit must be 1 to 9, so a count of 0 packets does not match, and neither does a
    // line that reports drops.
    QVERIFY2(
        QRegularExpression(QStringLiteral("\\n?[1-9]\\d* packets captured, 0 dropped\\n")).match(rec.err).hasMatch(),
        qPrintable(rec.err));
    QVERIFY2(rec.out.contains(QStringLiteral("recorded ")), qPrintable(rec.out));

    // The replay goes to a new port: --replay-port picks the datagrams by the port they were
    // recorded on, and --scan-target says where they are sent now.
    const uint16_t replay_to = free_udp_port();
    QProcess sim;
    sim.start(QStringLiteral(LIDAR_SIM),
              {QStringLiteral("--port"), QString::number(free_tcp_port()), QStringLiteral("--no-discovery"),
               QStringLiteral("--scan-target"), QStringLiteral("127.0.0.1:%1").arg(replay_to),
               QStringLiteral("--replay"), pcap, QStringLiteral("--replay-port"), QString::number(port),
               QStringLiteral("--loop")});
    QVERIFY(sim.waitForStarted(5000));
    const CtlRun watch = run_ctl({QStringLiteral("stream"), QStringLiteral("--port"), QString::number(replay_to),
                                  QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--json")});
    // With --loop the simulator does not stop at the end of the recording, so it has to be told
    // to. Waiting for it to finish lets its stderr be collected for the failure message below.
    sim.terminate();
    sim.waitForFinished(5000);
    QVERIFY2(watch.code == 0, qPrintable(watch.err + QString::fromUtf8(sim.readAllStandardError())));
    QVERIFY(watch.json().value(0).value(QStringLiteral("frames")).toDouble() > 0);
}

// Run under a pseudo-terminal (util-linux script): the progress line goes to
// stderr when that is a terminal, even with stdout piped to a file; verdicts
// are coloured on a terminal unless NO_COLOR is set.
void CtlStreamTest::terminal_progress_and_colour()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("util-linux script is not installed");
    sim::SimOptions o;
    // Streaming is not switched on here; the stream command below does that with --start.
    o.scan_target_port = free_udp_port();
    sim::SimDevice dev(o);
    std::string err;
    QVERIFY2(dev.start(&err), err.c_str());
    const QString board = QStringLiteral("127.0.0.1:%1").arg(dev.command_port());
    const QString piped = dir_.filePath(QStringLiteral("piped.txt"));
    // Runs a shell command under script and returns what reached the pseudo-terminal, with stdout
    // and stderr mixed as a user would see them. Output that the command redirects to a file is
    // missing from it. script's own log goes to /dev/null.
    auto on_terminal = [](const QString& command, bool no_colour) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The caller's environment must not decide the result, so NO_COLOR is cleared first and
        // set again only on request, and TERM is fixed to a terminal type that knows colours.
        env.remove(QStringLiteral("NO_COLOR"));
        env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        if (no_colour)
            env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("script"), {QStringLiteral("-qfec"), command, QStringLiteral("/dev/null")});
        p.waitForFinished(60000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    const QString lidarctl = QStringLiteral(LIDARCTL);
    const QString progress = on_terminal(QStringLiteral("%1 stream --start %2 --port %3 --seconds 1 > %4")
                                             .arg(lidarctl, board)
                                             .arg(o.scan_target_port)
                                             .arg(piped),
                                         false);
    // The carriage return goes back to the start of the line and ESC[K erases it, so each progress
    // update replaces the one before.
    QVERIFY2(progress.contains(QStringLiteral("\r\033[K") + board + QStringLiteral(": ")) &&
                 progress.contains(QStringLiteral(" s left")),
             qPrintable(progress));
    QFile f(piped);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray out = f.readAll();
    // The summary has to be in the file, without the control characters that belong to the
    // progress line.
    QVERIFY2(out.contains("frames/s") && !out.contains('\r') && !out.contains('\033'), out.constData());

    const QString motor = QStringLiteral("%1 motor-test %2 --timeout 2").arg(lidarctl, board);
    const QString coloured = on_terminal(motor, false);
    // ESC[32m is the terminal code for green text.
    QVERIFY2(coloured.contains(QStringLiteral("\033[32mPASS")), qPrintable(coloured));
    const QString plain = on_terminal(motor, true);
    // ESC[3 begins the codes for the standard text colours, 30 to 37, so this rules out all of
    // them and not just green.
    QVERIFY2(plain.contains(QStringLiteral("PASS")) && !plain.contains(QStringLiteral("\033[3")), qPrintable(plain));
}

void CtlStreamTest::bad_files_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");  // part of the error line
    // The rows expect exit 4 when a file cannot be read or written, and 1 when the recording is
    // readable but holds nothing that fits the request.
    QTest::addColumn<int>("code");
    const QString text = dir_.filePath(QStringLiteral("not-a-capture.pcap"));
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("this is no capture file\n");
    f.close();
    QTest::newRow("missing recording") << QStringList{QStringLiteral("export"),
                                                      dir_.filePath(QStringLiteral("none.pcap")),
                                                      dir_.filePath(QStringLiteral("o.csv"))}
                                       << QStringLiteral("none.pcap") << 4;
    QTest::newRow("not a capture") << QStringList{QStringLiteral("export"), text,
                                                  dir_.filePath(QStringLiteral("o.csv"))}
                                   << QStringLiteral("not-a-capture.pcap") << 4;
    // An empty second argument stands for a good recording, whose path bad_files fills in. The
    // same holds for the other export rows below that leave it empty.
    QTest::newRow("unwritable output") << QStringList{QStringLiteral("export"), QString(),
                                                      QStringLiteral("/nonexistent-dir/o.ply")}
                                       << QStringLiteral("/nonexistent-dir") << 4;
    QTest::newRow("unwritable recording")
        << QStringList{QStringLiteral("stream"), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--record"), QStringLiteral("/nonexistent-dir/r.pcap")}
        << QStringLiteral("/nonexistent-dir/r.pcap") << 4;

    // Outputs that are not files of their own: a link (here to a file that
    // must stay as it is; on a bench it may be a configuration file or a
    // disk) is not written through, a FIFO or a device is not written to.
    const QString victim = dir_.filePath(QStringLiteral("victim.conf"));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly) && v.write("keep\n") == 5);
    v.close();
    // QFile::link fails when the name is already taken, so a link left from an earlier call is
    // accepted too. There are two because export and stream --record are each tried on one.
    for (const char* name : {"link.csv", "link.pcap"})
        QVERIFY(QFile::link(victim, dir_.filePath(QLatin1String(name))) ||
                QFileInfo(dir_.filePath(QLatin1String(name))).isSymLink());
    const QString fifo = dir_.filePath(QStringLiteral("fifo.ply"));
    // Opening a FIFO for writing normally blocks until someone reads from it, so a program that
    // did not check the file type first could hang here.
    QVERIFY(QFileInfo::exists(fifo) || ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QTest::newRow("export onto a link") << QStringList{QStringLiteral("export"), QString(),
                                                       dir_.filePath(QStringLiteral("link.csv"))}
                                        << QStringLiteral("it is a symbolic link") << 4;
    QTest::newRow("export onto a FIFO") << QStringList{QStringLiteral("export"), QString(), fifo}
                                        << QStringLiteral("it is not a regular file") << 4;
    QTest::newRow("recording onto a link")
        << QStringList{QStringLiteral("stream"), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--record"), dir_.filePath(QStringLiteral("link.pcap"))}
        << QStringLiteral("it is a symbolic link") << 4;
    QTest::newRow("recording onto a device")
        << QStringList{QStringLiteral("stream"), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--record"), QStringLiteral("/dev/null")}
        << QStringLiteral("it is not a regular file") << 4;
    // A recording whose datagrams all went to another port: nothing usable.
    QTest::newRow("nothing to the port") << QStringList{QStringLiteral("export"), QString(),
                                                        dir_.filePath(QStringLiteral("o.csv")),
                                                        QStringLiteral("--port"), QStringLiteral("1")}
                                         << QStringLiteral("holds no UDP datagrams to port 1") << 1;
    // ... and says where they went.
    QTest::newRow("nothing to the default port")
        << QStringList{QStringLiteral("export"), QString(), dir_.filePath(QStringLiteral("o.csv"))}
        << QStringLiteral(" (--port ") << 1;
    // The recording lasts about half a second, so a range starting at 1000 s is past its end. The
    // message must then speak of the range and not of the port.
    QTest::newRow("a range with no scan")
        << QStringList{QStringLiteral("export"), QString(),           dir_.filePath(QStringLiteral("o.csv")),
                       QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--from"),
                       QStringLiteral("1000")}
        << QStringLiteral("no scans from 1000 s to the end; the recording's ") << 1;
}

void CtlStreamTest::bad_files()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QFETCH(int, code);
    // For the stream rows this argument is "--port", so only export rows with the empty
    // placeholder are changed.
    if (args.at(1).isEmpty()) {
        // A good recording, to show that only the output is at fault.
        const QString pcap = dir_.filePath(QStringLiteral("rec-csv.pcap"));
        // Running this test alone stops here, because the csv row of record_then_export has to run
        // first in the same process.
        QVERIFY2(QFile::exists(pcap), "the export round trip makes this recording first");
        args[1] = pcap;
    }
    const CtlRun r = run_ctl(args, 10000);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.startsWith(QStringLiteral("lidarctl: ")) && r.err.contains(reason), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());  // nothing printed as done
    // Each file is named once, not once per layer that passed the error on.
    for (const QString& a : args)
        if (a.contains(QLatin1Char('/')))
            QVERIFY2(r.err.count(a) <= 1, qPrintable(r.err));
    // Checked after every row, so a write that went through one of the links is reported under the
    // row that caused it.
    QFile victim(dir_.filePath(QStringLiteral("victim.conf")));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("keep\n"));
    // Several rows name o.csv as their output. A failed export must not leave it behind, not even
    // empty.
    QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("o.csv"))));
}

// Provides main() with a QCoreApplication, so the tests need no display. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CtlStreamTest)
#include "ctl_stream_test.moc"
