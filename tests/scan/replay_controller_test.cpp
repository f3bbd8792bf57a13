// The course of a replay without a window: the player held while the tab
// is behind (and shown as playing all the while), the finish reported once
// the tab has taken every batch, and the totals a seek puts the counters at.
#include "scan/record/replay_controller.h"
#include "support/scan_fixtures.h"

#include <QTemporaryDir>
#include <QtTest>
#include <optional>

using namespace scanfx;

namespace {
constexpr uint16_t PORT = 7000;
constexpr int SCANS = 60;

// SCANS legacy scans of 12 points to PORT, 10 ms apart, and a datagram no
// decoder takes after every tenth.
bool write_recording(const QString& path)
{
    QVector<QByteArray> stream;
    for (int i = 0; i < SCANS; ++i) {
        stream.append(legacy_scan(uint16_t((i * 3000) % 36000), {}, 0, uint32_t(1000 + i), uint16_t(i)));
        if (i % 10 == 9)
            stream.append(QByteArrayLiteral("junk"));
    }
    return record_stream(path, stream);
}
}  // namespace

class ReplayControllerTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void held_while_the_tab_is_behind();
    void a_press_during_a_hold_pauses();
    void seek_puts_the_totals_where_the_recording_is();

private:
    // A controller whose tab takes batches only when told to.
    void open(ReplayController& c);

    QTemporaryDir dir;
    QString path;
    int waiting = 0;  // batches handed over and not taken
    int batches = 0;
    uint64_t frames = 0;
    QVector<bool> shown;  // playing_changed, in order
    int finished = 0;
};

void ReplayControllerTest::init()
{
    path = dir.filePath(QStringLiteral("replay.pcap"));
    QVERIFY(write_recording(path));
    waiting = batches = finished = 0;
    frames = 0;
    shown.clear();
}

void ReplayControllerTest::open(ReplayController& c)
{
    connect(&c, &ReplayController::ready, &c,
            [&c](auto recording, const QString& p, int port) { c.start(recording, p, port); });
    connect(&c, &ReplayController::batch_ready, this, [this](const ScanBatch& b) {
        ++waiting;
        ++batches;
        frames += uint64_t(b.frames.size());
    });
    connect(&c, &ReplayController::playing_changed, this, [this](bool on) { shown.append(on); });
    connect(&c, &ReplayController::finished, this, [this] { ++finished; });
    c.set_speed(0);  // as fast as possible
    c.open(path, PORT);
    QTRY_VERIFY(c.is_active());
}

// Played faster than the tab takes it, the player waits for the tab; the
// user never sees that as a pause. The end is reported once, after the last
// batch was taken.
void ReplayControllerTest::held_while_the_tab_is_behind()
{
    ReplayController c([this] { return waiting > 0; });
    open(c);
    QTRY_VERIFY(waiting > 0);
    QCOMPARE(c.player().state(), ReplayPlayer::State::Paused);
    // The tab takes one batch at a time until the player has played out;
    // a hold at the very end finishes the replay instead of starting it over.
    for (;;) {
        QTRY_VERIFY(waiting > 0 || c.player().state() == ReplayPlayer::State::Finished);
        if (c.player().state() == ReplayPlayer::State::Finished)
            break;
        QCOMPARE(finished, 0);  // batches still wait: the end is not reported yet
        QVERIFY2(frames <= uint64_t(SCANS), "played from the start again");
        waiting = 0;
        c.caught_up();
    }
    QCOMPARE(frames, uint64_t(SCANS));
    // From the start of play on, one pause is shown: the finish.
    const QVector<bool> played = shown.mid(shown.indexOf(true));
    QVERIFY(!played.isEmpty());
    QCOMPARE(played.count(false), 1);
    QCOMPARE(played.last(), false);
    QTRY_COMPARE(finished, 1);
}

// Play/Pause pressed while the player is held: the user pauses, and the tab
// catching up must not start it again.
void ReplayControllerTest::a_press_during_a_hold_pauses()
{
    ReplayController c([this] { return waiting > 0; });
    open(c);
    QTRY_VERIFY(waiting > 0);
    QCOMPARE(shown.last(), true);  // the hold is not shown
    c.play_pause();
    QCOMPARE(shown.last(), false);
    waiting = 0;
    c.caught_up();
    QCOMPARE(c.player().state(), ReplayPlayer::State::Paused);
    QCOMPARE(finished, 0);
}

// A seek reports the scans before the new position (junk datagrams count
// for nothing) and the last of them to draw from; a replay played on from
// there reaches the recording's total exactly.
void ReplayControllerTest::seek_puts_the_totals_where_the_recording_is()
{
    ReplayController c([this] { return waiting > 0; });
    open(c);
    QTRY_VERIFY(waiting > 0);
    c.play_pause();  // paused by the user
    std::optional<ReplayController::Position> moved;
    connect(&c, &ReplayController::moved, this, [&moved](const ReplayController::Position& p) { moved = p; });
    // 0.3 s: datagrams 0..29 are before it (10 ms apart), two of them junk.
    c.seek(0.3);
    QVERIFY(moved);
    QCOMPARE(moved->totals.frames, 28u);
    QCOMPARE(moved->totals.points, 28u * 12);
    QCOMPARE(moved->before.frames.size(), 28);
    QCOMPARE(moved->before.frames.last().sequence, uint16_t(27));
    c.seek(0.0);
    QCOMPARE(moved->totals.frames, 0u);
    QVERIFY(moved->before.empty());
}

QTEST_GUILESS_MAIN(ReplayControllerTest)
#include "replay_controller_test.moc"
