// The stream's figures against a clock the test sets: the rate window, and
// what a jump of the totals (a replay moved) does to rates and losses.
#include "scan/stream_statistics.h"

#include <QtTest>

class StreamStatisticsTest : public QObject {
    Q_OBJECT
private slots:
    void rates_cover_about_the_last_second_data();
    void rates_cover_about_the_last_second();
    void a_jump_starts_rates_and_sequence_afresh();
    void no_rate_while_stopped();
};

// A stream of `per_tick` scans of 10 points every 250 ms from 0 to
// `busy_until_ms`, then silence until `until_ms`; the rates read then.
void StreamStatisticsTest::rates_cover_about_the_last_second_data()
{
    QTest::addColumn<int>("per_tick");
    QTest::addColumn<int>("busy_until_ms");
    QTest::addColumn<int>("until_ms");
    QTest::addColumn<quint64>("frames_per_s");
    QTest::addColumn<quint64>("points_per_s");
    QTest::newRow("steady 100/s over 3 s") << 25 << 3000 << 3000 << quint64(100) << quint64(1000);
    // A burst long ago must not keep a rate up: the window is a second, not
    // the whole run.
    QTest::newRow("burst then 2 s of silence") << 100 << 500 << 2500 << quint64(0) << quint64(0);
    QTest::newRow("burst then a quarter second of silence") << 100 << 1000 << 1250 << quint64(300) << quint64(3000);
}

void StreamStatisticsTest::rates_cover_about_the_last_second()
{
    QFETCH(int, per_tick);
    QFETCH(int, busy_until_ms);
    QFETCH(int, until_ms);
    StreamStatistics s;
    s.reset(0);
    uint16_t seq = 0;
    std::optional<StreamStatistics::Rates> rates;
    for (int t = 250; t <= until_ms; t += 250) {
        if (t <= busy_until_ms)
            for (int i = 0; i < per_tick; ++i)
                s.count_scan(seq++, 10);
        rates = s.sample_rates(t);
    }
    QFETCH(quint64, frames_per_s);
    QFETCH(quint64, points_per_s);
    QVERIFY(rates);
    QCOMPARE(quint64(rates->frames_per_s), frames_per_s);
    QCOMPARE(quint64(rates->points_per_s), points_per_s);
    QCOMPARE(s.lost(), 0u);
}

// A replay sought back: the totals fall. No rate may come out of the
// difference (it would wrap to a huge number), and the first number after
// the jump is no loss.
void StreamStatisticsTest::a_jump_starts_rates_and_sequence_afresh()
{
    StreamStatistics s;
    s.reset(0);
    for (uint16_t seq = 0; seq < 500; ++seq)
        s.count_scan(seq, 10);
    QVERIFY(s.sample_rates(1000));
    s.restart_at(20, 200, 1100);
    QCOMPARE(s.frames(), 20u);
    QCOMPARE(s.points(), 200u);
    s.count_scan(600, 10);  // 100 numbers past the last one before the jump
    QCOMPARE(s.lost(), 0u);
    const auto rates = s.sample_rates(1350);
    QVERIFY(rates);
    QCOMPARE(rates->frames_per_s, 4u);  // one scan in 250 ms
    s.count_scan(605, 10);              // 4 missing after the jump: counted
    QCOMPARE(s.lost(), 4u);
}

void StreamStatisticsTest::no_rate_while_stopped()
{
    StreamStatistics s;
    s.reset(0);
    s.count_scan(0, 10);
    s.stop_rates();
    // The first reading after a stop has nothing to compare with.
    QVERIFY(!s.sample_rates(500));
    s.count_scan(1, 10);
    const auto rates = s.sample_rates(750);
    QVERIFY(rates);
    QCOMPARE(rates->frames_per_s, 4u);
}

QTEST_GUILESS_MAIN(StreamStatisticsTest)
#include "stream_statistics_test.moc"
