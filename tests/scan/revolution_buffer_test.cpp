// The scan view's revolution table: points replaced by angle bin, the arc the
// sensor swept emptied, a whole revolution built from partial frames, angles
// wrapping at 360 degrees, and the age of each point for fading.

#include "scan/revolution_buffer.h"

#include <QtTest>

namespace {

// "a:d a:d ..." -> points with angle a and distance d.
QVector<ScanPoint> frame(const QString& text)
{
    QVector<ScanPoint> out;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        ScanPoint p;
        p.angle = parts[0].toDouble();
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

// Frames of the legacy format: 12 points 2.5 degrees apart, each frame
// starting 30 degrees after the one before, from `first_frame` on.
QStringList legacy_frames(int first_frame, int count, int distance)
{
    QStringList frames;
    for (int f = first_frame; f < first_frame + count; ++f) {
        QStringList pts;
        for (int i = 0; i < 12; ++i)
            pts << QStringLiteral("%1:%2").arg((f % 12) * 30 + i * 2.5).arg(distance);
        frames << pts.join(QLatin1Char(' '));
    }
    return frames;
}

}  // namespace

class RevolutionBufferTest : public QObject {
    Q_OBJECT
private slots:
    void contents_data();
    void contents();
    void ages_follow_the_sweep();
    void clear_empties();
};

void RevolutionBufferTest::contents_data()
{
    QTest::addColumn<int>("bins");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QString>("expected");  // the kept points in angle order

    QTest::newRow("one frame, kept in angle order") << 360 << QStringList{"20:1 10:2"} << "10:2 20:1";
    QTest::newRow("same bin: the newer point replaces") << 360 << QStringList{"10.2:1", "10.7:2"} << "10.7:2";
    QTest::newRow("no return replaces a point too") << 360 << QStringList{"10:5", "10:0"} << "10:0";
    QTest::newRow("empty frame changes nothing") << 360 << QStringList{"10:1", ""} << "10:1";
    QTest::newRow("finer bins keep neighbours apart") << 1440 << QStringList{"10.2:1", "10.7:2"} << "10.2:1 10.7:2";
    // The last frame carries on from 358 across 0 to 8: the points the sensor
    // passed on the way (0 and 5) are gone, 10 is still ahead of it.
    QTest::newRow("swept arc emptied across 0")
        << 360 << QStringList{"0:1 5:1 10:1", "100:1 105:1", "200:1", "300:1 358:1", "2:2 8:2"}
        << "2:2 8:2 10:1 100:1 105:1 200:1 300:1 358:1";
    QTest::newRow("frame across 0") << 360 << QStringList{"355:1 357.5:1 0:1 2.5:1"} << "0:1 2.5:1 355:1 357.5:1";
    QTest::newRow("386.5 lies where 26.5 does") << 360 << QStringList{"384:1 386.5:2", "26.5:3"} << "384:1 26.5:3";
    QTest::newRow("negative angle") << 360 << QStringList{"-10:1"} << "-10:1";
    // A gap of more than half a turn is a jump (frames lost, or the sensor
    // restarted): only the frame's own arc is replaced.
    QTest::newRow("jump: only the frame's own arc") << 360 << QStringList{"0:1 10:1", "200:1 210:1"}
                                                    << "0:1 10:1 200:1 210:1";
    QTest::newRow("sensor turning the other way")
        << 360 << QStringList{"50:1 40:1 30:1", "28:2 18:2"} << "18:2 28:2 30:1 40:1 50:1";

    const QStringList one_turn = legacy_frames(0, 12, 1);
    QString all_1, all_2, half;
    {
        QStringList a, b, h;
        for (int i = 0; i < 144; ++i) {
            a << QStringLiteral("%1:1").arg(i * 2.5);
            b << QStringLiteral("%1:2").arg(i * 2.5);
            h << QStringLiteral("%1:%2").arg(i * 2.5).arg(i < 72 ? 2 : 1);
        }
        all_1 = a.join(' ');
        all_2 = b.join(' ');
        half = h.join(' ');
    }
    QTest::newRow("a whole revolution from 12 frames of 27.5 deg") << 1440 << one_turn << all_1;
    QTest::newRow("the next revolution replaces it") << 1440 << one_turn + legacy_frames(12, 12, 2) << all_2;
    QTest::newRow("half of the next revolution") << 1440 << one_turn + legacy_frames(12, 6, 2) << half;
}

void RevolutionBufferTest::contents()
{
    QFETCH(int, bins);
    QFETCH(QStringList, frames);
    QFETCH(QString, expected);
    RevolutionBuffer buffer(bins);
    for (const QString& f : frames)
        buffer.add(frame(f));
    QCOMPARE(text_of(buffer.points()), expected);
    QCOMPARE(buffer.size(), buffer.points().size());
}

// Going round, the point just measured is new and the one the sensor is about
// to reach again is nearly a turn old.
void RevolutionBufferTest::ages_follow_the_sweep()
{
    RevolutionBuffer buffer;
    for (const QString& f : legacy_frames(0, 14, 1))  // ends at 57.5 deg, second time round
        buffer.add(frame(f));
    QCOMPARE(buffer.size(), 144);
    QCOMPARE(buffer.age(buffer.bin_of(57.5)), 0.0);
    QVERIFY(buffer.age(buffer.bin_of(30.0)) < 0.1);
    QVERIFY(buffer.age(buffer.bin_of(60.0)) > 0.95);
    QVERIFY(buffer.age(buffer.bin_of(60.0)) <= 1.0);
    // Older the further behind the sensor.
    QVERIFY(buffer.age(buffer.bin_of(90.0)) > buffer.age(buffer.bin_of(270.0)));
    QVERIFY(buffer.age(buffer.bin_of(270.0)) > buffer.age(buffer.bin_of(0.0)));
    QVERIFY(buffer.age(buffer.bin_of(0.0)) > buffer.age(buffer.bin_of(30.0)));
}

void RevolutionBufferTest::clear_empties()
{
    RevolutionBuffer buffer(360);
    buffer.add(frame("10:1 20:1"));
    buffer.clear();
    QVERIFY(buffer.is_empty());
    QVERIFY(buffer.points().isEmpty());
    QCOMPARE(buffer.at(10), nullptr);
    // After a clear the next frame starts afresh (no arc from before the clear).
    buffer.add(frame("30:2"));
    QCOMPARE(text_of(buffer.points()), QStringLiteral("30:2"));
}

QTEST_APPLESS_MAIN(RevolutionBufferTest)
#include "revolution_buffer_test.moc"
