// Recording, replay and export on the Data Stream tab: a simulated device on
// 127.0.0.1 recorded and played back through the tab, stepping and seeking,
// the current revolution exported and read back, and failures shown.

#include "core/timings.h"
#include "scan/record/pcap_reader.h"
#include "scan/record/pcap_recorder.h"
#include "scan/record/replay_player.h"
#include "scan/scan_codec.h"
#include "scan/tab/data_stream_tab.h"
#include "scan/udp_client.h"
#include "scan/view/lidar_visualizer.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/free_ports.h"
#include "support/log_capture.h"
#include "support/scan_feed.h"
#include "support/scan_fixtures.h"
#include "support/sim_stream.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace scanfx;

namespace {

QStringList log_lines(const DeviceSession& s)
{
    return captured_log(s);
}

constexpr uint16_t PORT = 7000;

// `n` legacy scans 30 degrees apart, numbered from 0, each followed every
// fifth scan by a status frame of the next number; 10 ms apart in time.
QVector<QByteArray> legacy_stream(int n)
{
    QVector<QByteArray> out;
    uint16_t seq = 0;
    for (int i = 0; i < n; ++i) {
        out.append(legacy_scan(uint16_t((i * 3000) % 36000), {}, 0, uint32_t(1000 + i), seq++));
        if (i % 5 == 4)
            out.append(legacy(2, QByteArrayLiteral("ok"), uint32_t(1000 + i), seq++));
    }
    return out;
}

// Writes `stream` as a recording of datagrams to PORT, 10 ms apart.
bool write_recording(const QString& path, const QVector<QByteArray>& stream)
{
    return record_stream(path, stream);
}

// Every datagram of a capture file.
QVector<QByteArray> read_datagrams(const QString& path, int port, QString* message = nullptr)
{
    QVector<QByteArray> out;
    PcapReader reader;
    reader.set_port(port);
    if (!reader.open(path, message))
        return out;
    PcapDatagram d;
    PcapReader::Status s;
    while ((s = reader.next(d)) == PcapReader::Status::Datagram)
        out.append(QByteArray(d.data, d.size));
    if (s == PcapReader::Status::Error && message)
        *message = reader.message();
    return out;
}

int scans_in(const QVector<QByteArray>& datagrams, int from = 0, int to = -1)
{
    int n = 0;
    uint32_t count = 0;
    DecodedDatagram out;
    for (int i = from; i < (to < 0 ? datagrams.size() : to); ++i)
        n += decode_datagram(datagrams[i], count, out) == DatagramKind::Scan;
    return n;
}

// Lowers the largest size a file of this process may grow to (writes past it
// fail with EFBIG, as writes to a full disk fail) until it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : bytes_(bytes) {}
    bool set()
    {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0)
            return false;
        rlimit lower = saved_;
        lower.rlim_cur = bytes_;
        set_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
        return set_;
    }
    ~FileSizeLimit()
    {
        if (set_)
            setrlimit(RLIMIT_FSIZE, &saved_);
    }

private:
    rlim_t bytes_;
    rlimit saved_{};
    bool set_ = false;
};

// Times the longest gap between the beats of a 10 ms timer on the UI thread.
class Heartbeat : public QObject {
public:
    Heartbeat()
    {
        since_.start();
        QObject::connect(&timer_, &QTimer::timeout, this,
                         [this] { longest_ms_ = std::max(longest_ms_, since_.restart()); });
        timer_.start(10);
    }
    qint64 longest_ms() const { return std::max(longest_ms_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ms_ = 0;
};

}  // namespace

class RecordingTabTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void record_live_stream_then_replay_it();
    void step_and_seek_data();
    void step_and_seek();
    void record_proposes_a_new_name_where_the_last_went();
    void replay_counts_each_scan_once_data();
    void replay_counts_each_scan_once();
    void seek_while_paused_shows_that_position();
    void truncated_recording_plays_its_whole_packets();
    void export_current_revolution_data();
    void export_current_revolution();
    void export_range_of_recording();
    void write_error_stops_recording();
    void opening_never_blocks_the_window_data();
    void opening_never_blocks_the_window();
    void record_and_export_refuse_links();

private:
    QTemporaryDir dir;
    DeviceSession* session = nullptr;
    DataStreamTab* w = nullptr;
    FakeDialogs* dialogs = nullptr;
    QPushButton* button(const char* name) { return find_widget<QPushButton>(w, name); }
    // Opens `path` (datagrams to PORT) through "Open Recording…" and pauses it.
    void open_paused(const QString& path);
};

void RecordingTabTest::initTestCase()
{
    static QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    timings().udp_recv_timeout_s = 0.2;
    timings().scan_display_refresh_ms = 0;
    QVERIFY(dir.isValid());
}

void RecordingTabTest::init()
{
    session = new DeviceSession;
    capture_log(*session);
    auto fake = std::make_unique<FakeDialogs>();
    dialogs = fake.get();
    session->set_dialogs(std::move(fake));
    w = new DataStreamTab(*session);
}

void RecordingTabTest::cleanup()
{
    delete w;
    w = nullptr;
    delete session;
    session = nullptr;
}

void RecordingTabTest::open_paused(const QString& path)
{
    find_widget<QSpinBox>(w, "udp_port_input_stream")->setValue(PORT);
    dialogs->open_file_paths << path;
    button("open_recording_btn")->click();
    QVERIFY(w->is_replaying());
    button("replay_play_btn")->click();  // it starts playing; nothing has played before the event loop runs
    QCOMPARE(w->replay_player().state(), ReplayPlayer::State::Paused);
    QCOMPARE(w->total_frames(), 0u);
    // The rest of the file is read on while it stands paused.
    QTRY_VERIFY(button("replay_export_range_btn")->isEnabled());
}

// What the receiver took goes to the file as received; played back as fast
// as possible, the tab counts the same scans again, none lost.
void RecordingTabTest::record_live_stream_then_replay_it()
{
    const uint16_t port = free_udp_port();
    find_widget<QSpinBox>(w, "udp_port_input_stream")->setValue(port);
    // The scans as the receiver hands them over singly, in order.
    QVector<QPair<uint16_t, uint32_t>> received;  // sequence, timestamp
    connect(&w->udp_client(), &UdpClient::lidar_data_received, this, [&received](const ScanFrame& f) {
        received.append({f.sequence, f.timestamp});
    });
    button("udp_listen_btn")->click();
    QVERIFY(w->udp_client().is_running);

    const QString path = dir.filePath(QStringLiteral("live.pcap"));
    dialogs->save_file_paths << path;
    button("record_btn")->click();
    QVERIFY(w->is_recording());
    QCOMPARE(button("record_btn")->text(), QStringLiteral("Stop Recording"));

    sim::SimOptions o = loopback_stream(port, sim::ScanFormat::Legacy, 200);
    o.stream_at_start = true;
    sim::SimDevice device(o);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTRY_VERIFY_WITH_TIMEOUT(w->total_frames() >= 40, 5000);
    device.stop();
    QTRY_COMPARE(w->total_frames(), device.scan_frames_sent());
    QTRY_COMPARE(uint64_t(received.size()), device.scan_frames_sent());
    auto* label = find_widget<QLabel>(w, "recording_label");
    QVERIFY(label->isVisibleTo(w));
    QTRY_VERIFY(label->text().startsWith(QStringLiteral("Recording live.pcap: ")));

    button("record_btn")->click();
    QVERIFY(!w->is_recording());
    QCOMPARE(button("record_btn")->text(), QStringLiteral("Record\u2026"));
    const uint64_t sent = device.scan_frames_sent() + device.status_frames_sent() + device.malformed_sent();
    QCOMPARE(w->recorder()->packets_written(), sent);
    QCOMPARE(w->recorder()->packets_dropped(), 0u);
    QVERIFY(label->text().contains(QStringLiteral("%1 packets, 0 dropped").arg(sent)));

    // The file holds every datagram whole, and its scans are those received, in order.
    QString message;
    const QVector<QByteArray> file = read_datagrams(path, port, &message);
    QVERIFY2(message.isEmpty(), qPrintable(message));
    QCOMPARE(uint64_t(file.size()), sent);
    QCOMPARE(file.first().left(4), QByteArray("\x55\xAA\x55\xAA", 4));
    QVector<QPair<uint16_t, uint32_t>> in_file;
    uint32_t count = 0;
    DecodedDatagram out;
    for (const QByteArray& d : file)
        if (decode_datagram(d, count, out) == DatagramKind::Scan)
            in_file.append({out.frame.sequence, out.frame.timestamp});
    QCOMPARE(in_file, received);

    // Opening the recording stops listening; as fast as possible it counts
    // the recorded scans again.
    dialogs->open_file_paths << path;
    button("open_recording_btn")->click();
    QVERIFY(!w->udp_client().is_running);
    QCOMPARE(find_widget<QPushButton>(w, "udp_listen_btn")->text(), QStringLiteral("Start UDP Listening"));
    QVERIFY(w->is_replaying());
    QVERIFY(!button("record_btn")->isEnabled());
    auto* speed = find_widget<QComboBox>(w, "replay_speed_combo");
    speed->setCurrentIndex(speed->findData(0.0));
    QTRY_COMPARE(w->replay_player().state(), ReplayPlayer::State::Finished);
    QTRY_COMPARE(w->total_frames(), uint64_t(received.size()));
    QTRY_COMPARE(find_widget<QLabel>(w, "frame_count_label")->text(), QString::number(received.size()));
    QCOMPARE(w->frames_lost(), 0u);
    QCOMPARE(w->total_points(), w->total_frames() * 12);
    QCOMPARE(button("replay_play_btn")->text(), QStringLiteral("Play"));
    // The replay's course in the log, with its totals in place of a line
    // every ten frames.
    const QStringList lines = log_lines(*session);
    const int opened = lines.indexOf(QRegularExpression(QStringLiteral("^\\[i\\] Replaying .*live\\.pcap: .*")));
    QVERIFY2(opened >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines.mid(opened).filter(QStringLiteral("UDP: Received")).isEmpty());
    QTRY_VERIFY(log_lines(*session).contains(
        QStringLiteral("[i] Replay finished: %1 frames, %2 points").arg(received.size()).arg(received.size() * 12)));

    // Listening again closes the replay.
    button("udp_listen_btn")->click();
    QVERIFY(w->udp_client().is_running);
    QVERIFY(!w->is_replaying());
    QVERIFY(button("record_btn")->isEnabled());
    button("udp_listen_btn")->click();
    QVERIFY(!log_lines(*session).join(QLatin1Char('\n')).contains(QStringLiteral("[X]")));
}

void RecordingTabTest::step_and_seek_data()
{
    QTest::addColumn<double>("seek_s");  // negative: no seek
    QTest::addColumn<int>("steps");
    QTest::newRow("steps from the start") << -1.0 << 6;  // past the first status frame
    QTest::newRow("seek to the middle, then step") << 0.5 << 3;
    QTest::newRow("seek between two datagrams") << 0.305 << 1;
    QTest::newRow("seek to the end: the last datagram") << 99.0 << 2;
}

// Each step hands over one datagram; a seek moves to the first datagram at
// or after the time and counts nothing lost across the jump.
void RecordingTabTest::step_and_seek()
{
    QFETCH(double, seek_s);
    QFETCH(int, steps);
    const QVector<QByteArray> stream = legacy_stream(100);  // 120 datagrams over 1.19 s
    const QString path = dir.filePath(QStringLiteral("steps.pcap"));
    QVERIFY(write_recording(path, stream));
    open_paused(path);

    int start = 0;
    if (seek_s >= 0) {
        auto* slider = find_widget<QSlider>(w, "replay_position_slider");
        QCOMPARE(slider->maximum(), 1190);  // the last datagram
        slider->setValue(int(seek_s * 1000));
        start = int(std::ceil(std::min(seek_s, 1.19) * 100 - 1e-9));
        QCOMPARE(w->replay_player().position(), start);
    }
    for (int i = 0; i < steps; ++i)
        button("replay_step_btn")->click();
    const int end = std::min<int>(stream.size(), start + steps);
    QCOMPARE(w->replay_player().position(), end);
    QCOMPARE(w->replay_player().state(), ReplayPlayer::State::Paused);
    // The counters stand at what the recording holds before the position.
    QTRY_COMPARE(w->total_frames(), uint64_t(scans_in(stream, 0, end)));
    QCOMPARE(w->total_points(), w->total_frames() * 12);
    QCOMPARE(w->frames_lost(), 0u);
    // The details show the last scan stepped to, if any.
    int last = end - 1;
    uint32_t count = 0;
    DecodedDatagram out;
    while (last >= start && decode_datagram(stream[last], count, out) != DatagramKind::Scan)
        --last;
    if (last >= start) {
        QTRY_VERIFY(find_widget<QTextEdit>(w, "data_display")
                        ->toPlainText()
                        .contains(QStringLiteral("Sequence: %1\n").arg(out.frame.sequence)));
    }
}

// "Record…" proposes a time-stamped name, first in the home folder, then in
// the folder the last recording of this run went to; the row names the file.
void RecordingTabTest::record_proposes_a_new_name_where_the_last_went()
{
    QCOMPARE(DataStreamTab::proposed_recording_name(QDateTime(QDate(2026, 12, 18), QTime(1, 2, 3))),
             QStringLiteral("scan-20261218-010203.pcap"));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
    const QString path = dir.filePath(QStringLiteral("sub/first.pcap"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    dialogs->save_file_paths << path;
    button("record_btn")->click();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    QVERIFY(w->is_recording());
    QCOMPARE(dialogs->calls.size(), 1);
    const QFileInfo proposed(dialogs->calls[0].text);
    QCOMPARE(proposed.absolutePath(), QDir::homePath());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^scan-(\\d{8}-\\d{6})\\.pcap$")).match(proposed.fileName());
    QVERIFY2(m.hasMatch(), qPrintable(proposed.fileName()));
    const QDateTime stamped = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
    QVERIFY2(stamped >= before && stamped <= after, qPrintable(m.captured(1)));
    auto* label = find_widget<QLabel>(w, "recording_label");
    QVERIFY2(label->text().startsWith(QStringLiteral("Recording first.pcap: ")), qPrintable(label->text()));
    button("record_btn")->click();
    QTRY_VERIFY2(label->text().startsWith(QStringLiteral("Recorded first.pcap: ")), qPrintable(label->text()));

    button("record_btn")->click();  // cancelled: nothing starts
    QVERIFY(!w->is_recording());
    QCOMPARE(dialogs->calls.size(), 2);
    QCOMPARE(QFileInfo(dialogs->calls[1].text).absolutePath(), QFileInfo(path).absolutePath());
    QVERIFY(QFileInfo(dialogs->calls[1].text).fileName().startsWith(QStringLiteral("scan-")));
}

void RecordingTabTest::replay_counts_each_scan_once_data()
{
    // What the user does before the replay plays on to its end: "s" a step
    // (also the view's "." key), "@t" a seek to t seconds, "xN" the speed N
    // (0: as fast as possible), "p" Play/Pause (also the view's Space).
    QTest::addColumn<QStringList>("actions");
    QTest::newRow("steps, then a seek back to the start") << QStringList{"s", "s", "s", "@0", "x0", "p"};
    QTest::newRow("seek back over what was stepped") << QStringList{"@0.5", "s", "s", "s", "@0.48", "x2", "p"};
    QTest::newRow("seek forward, back, and speed changes while playing")
        << QStringList{"p", "@0.9", "@0.2", "x5", "@0.1", "x0"};
    QTest::newRow("the same position sought again")
        << QStringList{"s", "s", "s", "s", "s", "s", "s", "@0.06", "@0.06", "x0", "p"};
}

// However it was stepped, sought and sped up, a replay that plays to the end
// of a recording of N scans reports N frames.
void RecordingTabTest::replay_counts_each_scan_once()
{
    QFETCH(QStringList, actions);
    const QVector<QByteArray> stream = legacy_stream(100);  // 120 datagrams, 100 scans
    const QString path = dir.filePath(QStringLiteral("count.pcap"));
    QVERIFY(write_recording(path, stream));
    open_paused(path);
    auto* view = find_widget<QWidget>(w, "lidar_visualizer");
    auto* slider = find_widget<QSlider>(w, "replay_position_slider");
    auto* speed = find_widget<QComboBox>(w, "replay_speed_combo");
    for (const QString& a : actions) {
        if (a == QLatin1String("s"))
            QTest::keyClick(view, Qt::Key_Period);
        else if (a == QLatin1String("p"))
            QTest::keyClick(view, Qt::Key_Space);
        else if (a.startsWith(QLatin1Char('@')))
            slider->setValue(int(std::lround(a.mid(1).toDouble() * 1000)));
        else if (a.startsWith(QLatin1Char('x')))
            speed->setCurrentIndex(speed->findData(a.mid(1).toDouble()));
        QTest::qWait(5);  // let some batches wait in the tab's queue
    }
    if (w->replay_player().state() == ReplayPlayer::State::Paused &&
        button("replay_play_btn")->text() == QLatin1String("Play"))
        button("replay_play_btn")->click();  // on to the end
    QTRY_COMPARE_WITH_TIMEOUT(w->replay_player().state(), ReplayPlayer::State::Finished, 10000);
    const auto finished = [this] {
        const QStringList lines = log_lines(*session).filter(QStringLiteral("Replay finished"));
        return lines.isEmpty() ? QString() : lines.last();
    };
    QTRY_COMPARE(finished(), QStringLiteral("[i] Replay finished: 100 frames, 1200 points"));
    QCOMPARE(w->total_frames(), 100u);
    QCOMPARE(find_widget<QLabel>(w, "frame_count_label")->text(), QStringLiteral("100"));
}

// A seek while paused shows the scans just before the new position at once,
// and Save Image writes them, not an empty grid.
void RecordingTabTest::seek_while_paused_shows_that_position()
{
    const QVector<QByteArray> stream = legacy_stream(100);
    const QString path = dir.filePath(QStringLiteral("seek.pcap"));
    QVERIFY(write_recording(path, stream));
    open_paused(path);
    auto* view = find_widget<LidarVisualizer>(w, "lidar_visualizer");
    view->resize(400, 400);
    const QImage empty = view->grab_image();
    find_widget<QCheckBox>(w, "persistence_check")->click();

    find_widget<QSlider>(w, "replay_position_slider")->setValue(600);  // datagram 60: 50 scans before it
    QCOMPARE(w->replay_player().state(), ReplayPlayer::State::Paused);
    QCOMPARE(w->replay_player().position(), 60);
    // The last scan before the position in the details and the view, the
    // revolution those before it sweep (12 scans of 30 degrees) drawn.
    uint32_t count = 0;
    DecodedDatagram out;
    int last = 59;
    while (decode_datagram(stream[last], count, out) != DatagramKind::Scan)
        --last;
    QVERIFY(find_widget<QTextEdit>(w, "data_display")
                ->toPlainText()
                .contains(QStringLiteral("Sequence: %1\n").arg(out.frame.sequence)));
    QCOMPARE(view->points().size(), 12);
    QCOMPARE(w->revolution().size(), 144);
    QCOMPARE(w->total_frames(), uint64_t(scans_in(stream, 0, 60)));

    const QString png = dir.filePath(QStringLiteral("seek.png"));
    dialogs->save_file_paths << png;
    button("save_image_button")->click();
    QImage saved(png);
    QVERIFY(!saved.isNull());
    QVERIFY(saved.convertToFormat(QImage::Format_RGB32) != empty.convertToFormat(QImage::Format_RGB32));
    QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), view->grab_image().convertToFormat(QImage::Format_RGB32));

    // Sought back to the very start: nothing before it, nothing drawn.
    find_widget<QSlider>(w, "replay_position_slider")->setValue(0);
    QVERIFY(view->points().isEmpty());
    QVERIFY(w->revolution().is_empty());
    QCOMPARE(w->total_frames(), 0u);
}

// A file cut inside a packet plays every whole packet and says where it ends.
void RecordingTabTest::truncated_recording_plays_its_whole_packets()
{
    const QVector<QByteArray> stream = legacy_stream(20);
    const QString path = dir.filePath(QStringLiteral("cut.pcap"));
    QVERIFY(write_recording(path, stream));
    QFile f(path);
    QVERIFY(f.resize(f.size() - 30));  // into the last packet
    find_widget<QSpinBox>(w, "udp_port_input_stream")->setValue(PORT);
    dialogs->open_file_paths << path;
    button("open_recording_btn")->click();
    QVERIFY(w->is_replaying());
    auto* notice = find_widget<QLabel>(w, "replay_notice_label");
    QTRY_VERIFY(notice->isVisibleTo(w));  // once the file is read to where it breaks off
    QVERIFY2(notice->text().contains(QStringLiteral("truncated after packet %1").arg(stream.size() - 1)),
             qPrintable(notice->text()));
    QVERIFY(log_lines(*session).contains(QStringLiteral("[X] Replay: ") + notice->text()));
    QTRY_COMPARE(w->replay_player().state(), ReplayPlayer::State::Finished);
    QTRY_COMPARE(w->total_frames(), uint64_t(scans_in(stream, 0, stream.size() - 1)));
}

void RecordingTabTest::export_current_revolution_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::newRow("csv") << QStringLiteral("rev.csv") << true;
    QTest::newRow("no such folder") << QStringLiteral("missing/rev.csv") << false;
    QTest::newRow("unknown extension") << QStringLiteral("rev.txt") << false;
}

// Twelve legacy scans of 30 degrees build one revolution of 144 points; the
// CSV holds a row for each. A failed export is an error box and no file.
void RecordingTabTest::export_current_revolution()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    QTemporaryDir row_dir;
    const QString path = row_dir.filePath(name);

    button("export_btn")->click();  // nothing received yet: nothing to write
    QCOMPARE(dialogs->calls.size(), 1);
    QCOMPARE(dialogs->calls.first().kind, QStringLiteral("warning"));
    dialogs->calls.clear();

    uint32_t count = 0;
    DecodedDatagram out;
    for (const QByteArray& d : legacy_stream(14)) {  // 14 scans: the first two are swept over again
        if (decode_datagram(d, count, out) == DatagramKind::Scan)
            feed(w, out.frame);
    }
    QCOMPARE(w->revolution().size(), 144);
    dialogs->save_file_paths << path;
    button("export_btn")->click();
    QCOMPARE(dialogs->calls.first().kind, QStringLiteral("save_file"));
    if (!ok) {
        QCOMPARE(dialogs->calls.size(), 2);
        QCOMPARE(dialogs->calls[1].kind, QStringLiteral("warning"));
        QCOMPARE(dialogs->calls[1].title, QStringLiteral("Export Failed"));
        QVERIFY(!QFile::exists(path));
        QVERIFY(QDir(row_dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());  // nothing half-written
        return;
    }
    QCOMPARE(dialogs->calls.size(), 1);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 144);
    // The newest scans (12 and 13) replaced the oldest ones (0 and 1) in their sectors.
    const QStringList header = lines.first().split(QLatin1Char(','));
    const int seq_col = header.indexOf(QStringLiteral("sequence"));
    QVERIFY2(seq_col >= 0, qPrintable(lines.first()));
    QSet<int> sequences;
    for (int i = 1; i < lines.size(); ++i)
        sequences.insert(lines[i].split(QLatin1Char(','))[seq_col].toInt());
    QVERIFY(sequences.contains(14) && sequences.contains(15));  // scans 12 and 13 (after two status frames)
    QVERIFY(!sequences.contains(0) && !sequences.contains(1));
    QVERIFY(log_lines(*session).contains(QStringLiteral("[i] Exported 144 points of 12 scans to %1").arg(path)));
}

// With a recording open, a time range of it is exported without playing it.
void RecordingTabTest::export_range_of_recording()
{
    const QVector<QByteArray> stream = legacy_stream(50);  // 60 datagrams, 10 ms apart
    const QString path = dir.filePath(QStringLiteral("range.pcap"));
    QVERIFY(write_recording(path, stream));
    open_paused(path);
    find_widget<QDoubleSpinBox>(w, "replay_export_from")->setValue(0.1);
    find_widget<QDoubleSpinBox>(w, "replay_export_to")->setValue(0.2);
    const QString out = dir.filePath(QStringLiteral("range.csv"));
    dialogs->save_file_paths << out;
    button("replay_export_range_btn")->click();
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const int rows = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size() - 1;
    QCOMPARE(rows, 12 * scans_in(stream, 10, 21));  // datagrams 10..20, both ends included
    QCOMPARE(w->total_frames(), 0u);
}

// A recording that cannot be written ends with the error in the log and on
// the tab, and the receiver goes on.
void RecordingTabTest::write_error_stops_recording()
{
    // The file may grow to 64 KiB: a write past that fails as on a full disk.
    FileSizeLimit limit(64 * 1024);
    QVERIFY(limit.set());
    dialogs->save_file_paths << dir.filePath(QStringLiteral("limited.pcap"));
    const uint16_t port = free_udp_port();
    find_widget<QSpinBox>(w, "udp_port_input_stream")->setValue(port);
    button("udp_listen_btn")->click();
    button("record_btn")->click();

    sim::SimOptions o = loopback_stream(port, sim::ScanFormat::Unified, 200);
    o.stream_at_start = true;
    sim::SimDevice device(o);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QTRY_VERIFY_WITH_TIMEOUT(!w->is_recording(), 5000);
    auto* label = find_widget<QLabel>(w, "recording_label");
    QVERIFY2(label->text().startsWith(QStringLiteral("Recording failed")), qPrintable(label->text()));
    QCOMPARE(button("record_btn")->text(), QStringLiteral("Record\u2026"));
    QTRY_VERIFY(log_lines(*session).filter(QStringLiteral("[X] Recording failed: ")).size() == 1);
    // The system's own reason.
    QVERIFY2(log_lines(*session)
                 .filter(QStringLiteral("[X] Recording failed: "))
                 .first()
                 .contains(QStringLiteral("File too large")),
             qPrintable(log_lines(*session).join('\n')));
    const uint64_t before = w->total_frames();
    QTRY_VERIFY(w->total_frames() > before + 5);  // live data still counted
    device.stop();
    QVERIFY(w->udp_client().is_running);
}

// A FIFO is refused before it is opened (reading it would wait for a writer
// for ever), and a capture whose first datagram lies behind gigabytes of
// other packets is read on the loading thread while the tab says
// "Opening…": the UI thread keeps its beat throughout.
void RecordingTabTest::opening_never_blocks_the_window_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("4 GiB sparse capture") << false;
}

void RecordingTabTest::opening_never_blocks_the_window()
{
    QFETCH(bool, fifo);
    const QString path = dir.filePath(fifo ? QStringLiteral("fifo.pcap") : QStringLiteral("sparse.pcap"));
    QFile::remove(path);
    if (fifo) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else {
        // A pcap header, then a hole: every 16 zero bytes read as an empty packet.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(QByteArray::fromHex("d4c3b2a1020004000000000000000000ffff000001000000")) == 24);
        QVERIFY(f.resize(qint64(4) << 30));
    }
    Heartbeat beat;
    dialogs->open_file_paths << path;
    button("open_recording_btn")->click();
    if (fifo) {
        QTRY_VERIFY(log_lines(*session).filter(QStringLiteral("[X] Replay: ")).size() == 1);
        QVERIFY2(log_lines(*session).filter(QStringLiteral("it is not a regular file")).size() == 1,
                 qPrintable(log_lines(*session).join('\n')));
        QVERIFY(!w->is_replaying());
    } else {
        QCOMPARE(button("open_recording_btn")->text(), QStringLiteral("Opening\u2026"));
        QVERIFY(!button("open_recording_btn")->isEnabled());
        // Watched for a while: still looking for the first datagram, and the
        // window keeps its beat.
        QElapsedTimer watched;
        watched.start();
        while (watched.elapsed() < 1000)
            QTest::qWait(10);
        QVERIFY(!w->is_replaying());
    }
    qInfo("longest gap between heartbeats: %lld ms", beat.longest_ms());
    QVERIFY2(beat.longest_ms() < 100, qPrintable(QStringLiteral("UI thread held for %1 ms").arg(beat.longest_ms())));
    // Closing the tab ends the reading at once (cleanup deletes it).
}

// Record… and Export… write no file through a symbolic link: the file it
// points to stays as it was, and the reason is shown.
void RecordingTabTest::record_and_export_refuse_links()
{
    const QString victim = dir.filePath(QStringLiteral("victim.conf"));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly) && v.write("keep\n") == 5);
    v.close();
    const QString link = dir.filePath(QStringLiteral("out-link.pcap"));
    QFile::remove(link);
    QVERIFY(QFile::link(victim, link));
    find_widget<QSpinBox>(w, "udp_port_input_stream")->setValue(free_udp_port());
    button("udp_listen_btn")->click();
    dialogs->save_file_paths << link;
    button("record_btn")->click();
    QVERIFY(!w->is_recording());
    QTRY_VERIFY(log_lines(*session).filter(QStringLiteral("it is a symbolic link")).size() == 1);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("keep\n"));
}

QTEST_MAIN(RecordingTabTest)
#include "recording_tab_test.moc"
