// The last revolution of a scan stream: points kept at wire resolution (a
// hundredth of a degree), the arc the sensor swept emptied, a whole
// revolution built from partial frames, angles wrapping at 360 degrees, when a
// revolution is complete, the scans' fields carried for export, the age of
// each point for fading, a batch fed only from its newest turn, and a buffer
// that keeps the counts alone.

#include "scan/revolution_buffer.h"

#include <QtTest>
#include <cmath>

namespace {

// "a:d a:d ..." -> points with angle a and distance d.
QVector<ScanPoint> frame(const QString& text)
{
    QVector<ScanPoint> out;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        ScanPoint p;
        p.angle = parts[0] == QLatin1String("nan") ? std::nan("") : parts[0].toDouble();
        p.distance = uint16_t(parts[1].toUInt());
        out.append(p);
    }
    return out;
}

QString text_of(const QVector<ScanPoint>& points)
{
    QStringList out;
    for (const ScanPoint& p : points)
        out << QStringLiteral("%1:%2").arg(p.angle).arg(p.distance);
    return out.join(QLatin1Char(' '));
}

// A legacy frame as the decoder gives it: 12 points 2.5 degrees apart from
// `start` degrees (a frame starting at 350 runs on to 377.5).
QString legacy_frame(double start, int distance)
{
    QStringList pts;
    for (int i = 0; i < 12; ++i)
        pts << QStringLiteral("%1:%2").arg(start + i * 2.5).arg(distance);
    return pts.join(QLatin1Char(' '));
}

// Legacy frames 30 degrees apart, from frame number `first_frame` on.
QStringList legacy_frames(int first_frame, int count, int distance)
{
    QStringList frames;
    for (int f = first_frame; f < first_frame + count; ++f)
        frames << legacy_frame((f % 12) * 30, distance);
    return frames;
}

// A unified frame that goes all the way round: 24 points 15 degrees apart.
QString full_circle(double start, int distance)
{
    QStringList pts;
    for (int i = 0; i < 24; ++i)
        pts << QStringLiteral("%1:%2").arg(std::fmod(start + i * 15.0, 360.0)).arg(distance);
    return pts.join(QLatin1Char(' '));
}

// Every point at multiples of 2.5 degrees, distance chosen per point.
template <typename F>
QString turn_of_points(F distance_of)
{
    QStringList out;
    for (int i = 0; i < 144; ++i)
        if (const int d = distance_of(i); d >= 0)
            out << QStringLiteral("%1:%2").arg(i * 2.5).arg(d);
    return out.join(QLatin1Char(' '));
}

}  // namespace

class RevolutionBufferTest : public QObject {
    Q_OBJECT
private slots:
    void contents_data();
    void contents();
    void complete_after_one_turn_data();
    void complete_after_one_turn();
    void frames_carry_their_scans();
    void ages_follow_the_sweep();
    void clear_empties();
    void newest_turn_of_a_batch_is_enough_data();
    void newest_turn_of_a_batch_is_enough();
};

void RevolutionBufferTest::contents_data()
{
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QString>("expected");  // the kept points in angle order

    QTest::newRow("one frame, kept in angle order") << QStringList{"20:1 10:2"} << "10:2 20:1";
    // Wire resolution: two angles a hundredth apart are two points, whether
    // in one frame or in consecutive ones.
    QTest::newRow("distinct hundredths kept apart") << QStringList{"10:1 10.01:2 10.02:3"} << "10:1 10.01:2 10.02:3";
    QTest::newRow("the sensor moved on half a degree") << QStringList{"10.2:1", "10.7:2"} << "10.2:1 10.7:2";
    QTest::newRow("same angle: the newer point replaces") << QStringList{"10:1", "10:2"} << "10:2";
    QTest::newRow("same hundredth: the newer point replaces") << QStringList{"10.001:1", "10.004:2"} << "10.004:2";
    QTest::newRow("no return replaces a point too") << QStringList{"10:5", "10:0"} << "10:0";
    QTest::newRow("empty frame changes nothing") << QStringList{"10:1", ""} << "10:1";
    QTest::newRow("a point with no angle is left out") << QStringList{"nan:1 10:2"} << "10:2";
    // The last frame carries on from 358 across 0 to 8: the points the sensor
    // passed on the way (0 and 5) are gone, 10 is still ahead of it.
    QTest::newRow("swept arc emptied across 0")
        << QStringList{"0:1 5:1 10:1", "100:1 105:1", "200:1", "300:1 358:1", "2:2 8:2"}
        << "2:2 8:2 10:1 100:1 105:1 200:1 300:1 358:1";
    QTest::newRow("frame across 0") << QStringList{"355:1 357.5:1 0:1 2.5:1"} << "0:1 2.5:1 355:1 357.5:1";
    QTest::newRow("386.5 lies where 26.5 does") << QStringList{"384:1 386.5:2", "26.5:3"} << "384:1 26.5:3";
    QTest::newRow("negative angle") << QStringList{"-10:1"} << "-10:1";
    // A gap of more than half a turn is a jump (frames lost, or the sensor
    // restarted): only the frame's own arc is replaced.
    QTest::newRow("jump: only the frame's own arc") << QStringList{"0:1 10:1", "200:1 210:1"} << "0:1 10:1 200:1 210:1";
    QTest::newRow("sensor turning the other way")
        << QStringList{"50:1 40:1 30:1", "28:2 18:2"} << "18:2 28:2 30:1 40:1 50:1";

    const QStringList one_turn = legacy_frames(0, 12, 1);
    QTest::newRow("a whole revolution from 12 frames of 27.5 deg") << one_turn << turn_of_points([](int) { return 1; });
    QTest::newRow("the next revolution replaces it")
        << one_turn + legacy_frames(12, 12, 2) << turn_of_points([](int) { return 2; });
    QTest::newRow("half of the next revolution")
        << one_turn + legacy_frames(12, 6, 2) << turn_of_points([](int i) { return i < 72 ? 2 : 1; });
    // The next turn starts 5 degrees on: the sensor passed 0 and 2.5 on the
    // way there without a return, so the old points there are gone too.
    QTest::newRow("next turn 5 deg on: the arc passed is emptied")
        << one_turn + QStringList{legacy_frame(5, 2)} << turn_of_points([](int i) {
               return i < 2 ? -1 : i < 14 ? 2 : 1;
           });
    // After a jump back to 350, a frame across 360 replaces its own arc on
    // both sides of 0 and nothing else.
    {
        QStringList expected;
        for (int i = 0; i < 144; ++i) {
            const double a = i * 2.5;
            expected << (a <= 17.5 ? QStringLiteral("%1:3").arg(a + 360)
                                   : QStringLiteral("%1:%2").arg(a).arg(a >= 350 ? 3 : 1));
        }
        QTest::newRow("a jump across 360 replaces both sides of 0")
            << one_turn + QStringList{legacy_frame(350, 3)} << expected.join(QLatin1Char(' '));
    }
    QTest::newRow("a scan all the way round replaces everything")
        << one_turn + QStringList{full_circle(0, 4)} << full_circle(0, 4);
    {
        QStringList expected;
        for (int k = 0; k < 24; ++k)
            expected << QStringLiteral("%1:5").arg(1.25 + 15 * k);
        QTest::newRow("then one turned a little replaces it")
            << QStringList{full_circle(0, 4), full_circle(1.25, 5)} << expected.join(QLatin1Char(' '));
    }
}

void RevolutionBufferTest::contents()
{
    QFETCH(QStringList, frames);
    QFETCH(QString, expected);
    RevolutionBuffer buffer;
    // Kept for its counts only: the same counts after every frame, no points.
    RevolutionBuffer counting(RevolutionBuffer::Keep::Count);
    for (const QString& f : frames) {
        buffer.add(frame(f));
        counting.add(frame(f));
        QCOMPARE(counting.size(), buffer.size());
        QCOMPARE(counting.complete(), buffer.complete());
    }
    QVERIFY(counting.points().isEmpty());
    QVERIFY(counting.frames().isEmpty());
    for (const ScanPoint& p : buffer.points())
        QVERIFY(!counting.at(RevolutionBuffer::slot_of(p.angle)));
    QCOMPARE(text_of(buffer.points()), expected);
    QCOMPARE(buffer.size(), buffer.points().size());
    // The frames hold the same points, in the same order.
    QVector<ScanPoint> grouped;
    for (const ScanFrame& f : buffer.frames())
        grouped += f.points;
    QCOMPARE(text_of(grouped), expected);
}

void RevolutionBufferTest::complete_after_one_turn_data()
{
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<int>("complete_from");  // frames it takes; 0: never
    QTest::addColumn<int>("points");         // held then

    QTest::newRow("12 legacy frames") << legacy_frames(0, 14, 1) << 12 << 144;
    QTest::newRow("11 legacy frames are not a turn") << legacy_frames(0, 11, 1) << 0 << 132;
    QTest::newRow("legacy frames starting mid-turn") << legacy_frames(7, 13, 1) << 12 << 144;
    QTest::newRow("one frame all the way round") << QStringList{full_circle(0, 1)} << 1 << 24;
    QTest::newRow("one point at a time, 2.5 deg apart") << [] {
        QStringList f;
        for (int i = 0; i < 150; ++i)
            f << QStringLiteral("%1:1").arg(std::fmod(i * 2.5, 360.0));
        return f;
    }() << 145 << 144;
}

// lidarctl's points per revolution: the count when the scans added since the
// last clear have swept the circle, and for the tab's batches what a scan on
// its own sweeps.
void RevolutionBufferTest::complete_after_one_turn()
{
    QFETCH(QStringList, frames);
    QFETCH(int, complete_from);
    QFETCH(int, points);
    RevolutionBuffer buffer;
    int64_t swept = 0;
    for (int i = 0; i < frames.size(); ++i) {
        const QVector<ScanPoint> pts = frame(frames[i]);
        buffer.add(pts);
        swept += RevolutionBuffer::sweep_of(pts.constData(), pts.size());
        QCOMPARE(buffer.complete(), complete_from > 0 && i + 1 >= complete_from);
        if (i + 1 == complete_from)
            QCOMPARE(buffer.size(), points);
        // Scans whose own sweeps add up to a turn have swept the circle (so
        // the tab may leave out what came before them).
        if (swept >= RevolutionBuffer::FULL_CIRCLE)
            QVERIFY(buffer.complete());
    }
    if (complete_from == 0)
        QCOMPARE(buffer.size(), points);
    buffer.clear();
    QVERIFY(!buffer.complete());
    // A single point or none sweeps nothing of its own.
    const QVector<ScanPoint> one = frame("10:1");
    QCOMPARE(RevolutionBuffer::sweep_of(one.constData(), 1), int64_t(0));
    QCOMPARE(RevolutionBuffer::sweep_of(nullptr, 0), int64_t(0));
}

// Export writes each point with the timestamp, sequence and frame timestamp
// of its scan, grouped in runs of one scan in angle order.
void RevolutionBufferTest::frames_carry_their_scans()
{
    RevolutionBuffer buffer;
    auto add = [&](const QString& points, uint32_t ts, uint16_t seq, uint32_t frame_ts) {
        ScanFrame f;
        f.timestamp = ts;
        f.sequence = seq;
        f.frame_timestamp = frame_ts;
        f.points = frame(points);
        buffer.add(f);
    };
    for (int i = 0; i < 12; ++i)
        add(legacy_frame(i * 30, 1000), 1000 + i, uint16_t(i), 5000 + i);
    QVector<ScanFrame> frames = buffer.frames();
    QCOMPARE(frames.size(), 12);
    for (int i = 0; i < 12; ++i) {
        QCOMPARE(frames[i].sequence, uint16_t(i));
        QCOMPARE(frames[i].timestamp, uint32_t(1000 + i));
        QCOMPARE(frames[i].frame_timestamp, uint32_t(5000 + i));
        QCOMPARE(frames[i].points.size(), 12);
        QCOMPARE(frames[i].points.first().angle, i * 30.0);
    }

    // A scan across 360 (after a jump) is two runs, one at each end, with
    // the same fields; the scans whose points it replaced lose them.
    add(legacy_frame(350, 2000), 77, 100, 88);
    frames = buffer.frames();
    QCOMPARE(frames.first().sequence, uint16_t(100));
    QCOMPARE(frames.first().points.size(), 8);             // 360 .. 377.5
    QCOMPARE(frames.first().points.first().angle, 360.0);  // as decoded
    QCOMPARE(frames.last().sequence, uint16_t(100));
    QCOMPARE(frames.last().frame_timestamp, uint32_t(88));
    QCOMPARE(frames.last().points.size(), 4);  // 350 .. 357.5
    QCOMPARE(frames[1].sequence, uint16_t(0));
    QCOMPARE(frames[1].points.size(), 4);  // 20 .. 27.5 of the first scan are left

    // Two scans with the same numbers (a device that repeats them) stay apart.
    buffer.clear();
    add("10:1 20:1", 5, 5, 5);
    add("20.5:2 30:2", 5, 5, 5);
    add("30.5:3 40:3", 5, 5, 5);
    QCOMPARE(buffer.frames().size(), 3);
}

// Going round, the point just measured is new and the one the sensor is about
// to reach again is nearly a turn old.
void RevolutionBufferTest::ages_follow_the_sweep()
{
    RevolutionBuffer buffer;
    for (const QString& f : legacy_frames(0, 14, 1))  // ends at 57.5 deg, second time round
        buffer.add(frame(f));
    QCOMPARE(buffer.size(), 144);
    auto age = [&](double angle) { return buffer.age(RevolutionBuffer::slot_of(angle)); };
    QCOMPARE(age(57.5), 0.0);
    QVERIFY(age(30.0) < 0.1);
    QVERIFY(age(60.0) > 0.95);
    QVERIFY(age(60.0) <= 1.0);
    // Older the further behind the sensor.
    QVERIFY(age(90.0) > age(270.0));
    QVERIFY(age(270.0) > age(0.0));
    QVERIFY(age(0.0) > age(30.0));
    // for_each walks the points in angle order with those ages.
    QVector<double> seen;
    buffer.for_each([&](const ScanPoint& p, double a) {
        QCOMPARE(a, age(p.angle));
        seen.append(p.angle);
    });
    QCOMPARE(seen.size(), 144);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
}

void RevolutionBufferTest::clear_empties()
{
    RevolutionBuffer buffer;
    buffer.add(frame("10:1 20:1"));
    buffer.clear();
    QVERIFY(buffer.is_empty());
    QVERIFY(buffer.points().isEmpty());
    QVERIFY(buffer.frames().isEmpty());
    QCOMPARE(buffer.at(RevolutionBuffer::slot_of(10)), nullptr);
    // After a clear the next frame starts afresh (no arc from before the clear).
    buffer.add(frame("30:2"));
    QCOMPARE(text_of(buffer.points()), QStringLiteral("30:2"));
    QCOMPARE(buffer.at(RevolutionBuffer::slot_of(390))->distance, uint16_t(2));
}

void RevolutionBufferTest::newest_turn_of_a_batch_is_enough_data()
{
    QTest::addColumn<QStringList>("stream");
    QTest::addColumn<int>("batch");  // scans per batch
    QStringList legacy;
    for (int i = 0; i < 40; ++i)
        legacy << legacy_frame((i % 12) * 30, 1000 + i);
    QStringList unified;
    for (int i = 0; i < 10; ++i)
        unified << full_circle(i * 1.25, 1000 + i);
    QTest::newRow("legacy, 20 a batch") << legacy << 20;
    QTest::newRow("legacy, 5 a batch (all fed)") << legacy << 5;
    QTest::newRow("unified, all the way round") << unified << 4;
}

// The Data Stream tab feeds a batch only from its newest scans that together
// sweep a turn (RevolutionBuffer::sweep_of): the revolution comes out the
// same as from every scan.
void RevolutionBufferTest::newest_turn_of_a_batch_is_enough()
{
    QFETCH(QStringList, stream);
    QFETCH(int, batch);
    QVector<QVector<ScanPoint>> scans;
    for (const QString& s : stream)
        scans.append(frame(s));
    RevolutionBuffer every, newest;
    for (const QVector<ScanPoint>& s : scans)
        every.add(s);
    int fed = 0;
    for (int start = 0; start < scans.size(); start += batch) {
        const int end = std::min<int>(start + batch, scans.size());
        int first = end;
        int64_t swept = 0;
        while (first > start && swept < RevolutionBuffer::FULL_CIRCLE) {
            --first;
            swept += RevolutionBuffer::sweep_of(scans[first].constData(), scans[first].size());
        }
        for (int i = first; i < end; ++i, ++fed)
            newest.add(scans[i]);
    }
    QVERIFY(batch < 12 || fed < scans.size());  // the large batches were cut short
    QCOMPARE(text_of(newest.points()), text_of(every.points()));
    QCOMPARE(newest.frames().size(), every.frames().size());
}

QTEST_APPLESS_MAIN(RevolutionBufferTest)
#include "revolution_buffer_test.moc"
