// The limiter that sums up reports which repeat.

#include "core/report_limiter.h"

#include <QtTest>

// Replays small scripts of timed steps against a fresh ReportLimiter and compares everything that
// comes out, in order. Reports go through admit, which tells whether the text goes out as it is;
// due and flush return the summary lines for those held back. Time is passed in as a number, so no
// row waits for a clock.
class ReportLimiterTest : public QObject {
    Q_OBJECT
private slots:
    void repeated_reports_data();
    void repeated_reports();
};

// Reports that repeat: steps "T@ms" (a report of text T; "T@msxN" N times),
// "due@ms" (intervals that ended are summed up) and "flush"; interval 1000 ms,
// the first 5 of an interval as they are. `lines` is what goes out, in order.
void ReportLimiterTest::repeated_reports_data()
{
    QTest::addColumn<int>("max_texts");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("lines");
    const QString a = QStringLiteral("A");
    // Builds the expected line with the limiter's own function, so rows using it check counts and
    // order; the wording is pinned by the literals.
    auto more = [](const QString& t, int n) { return ReportLimiter::summary(t, uint64_t(n)); };
    const QStringList five_a{a, a, a, a, a};
    // Of seven reports five go out and two are held. At 999 the interval is still open; at 1000 it
    // has ended.
    QTest::newRow("the first five, then a summary when the interval ends")
        << 16 << QStringList{"A@0x7", "due@999", "due@1000"}
        << five_a + QStringList{QString::fromUtf8("A … and 2 more like it")};
    // An interval that follows a summary has no new allowance of five: all three reports at 1500
    // are held until 2000, and the one at 2500 until 3000.
    QTest::newRow("while they keep coming: one summary per interval")
        << 16 << QStringList{"A@0x6", "due@1000", "A@1500x3", "due@1999", "due@2000", "A@2500", "due@3000"}
        << five_a + QStringList{more(a, 1), more(a, 3), more(a, 1)};
    // Nothing arrives between 1000 and 2000, so that interval ends without a line and the text is
    // forgotten. Both reports at 2100 go out again.
    QTest::newRow("a quiet interval starts afresh")
        << 16 << QStringList{"A@0x6", "due@1000", "due@2000", "A@2100x2"} << five_a + QStringList{more(a, 1), a, a};
    // Five reports just use up the allowance, so no summary is due at 1000 and the next report
    // goes out as well.
    QTest::newRow("slow repeats all go out")
        << 16 << QStringList{"A@0", "A@300", "A@600", "A@900", "A@990", "due@1000", "A@1200", "due@2200"}
        << QStringList{a, a, a, a, a, a};
    QTest::newRow("texts are counted apart")
        << 16 << QStringList{"A@0x6", "B@0x2", "due@1000"} << five_a + QStringList{"B", "B", more(a, 1)};
    // The flush reports the three held and also clears the count: the report at 10 goes out
    // although the first interval would still be running.
    QTest::newRow("flush sums up what is open")
        << 16 << QStringList{"A@0x8", "flush", "A@10"} << five_a + QStringList{more(a, 3), a};
    // A and B take both places; two of C and one of D make the 3 in the shared line.
    QTest::newRow("texts beyond the limit are only counted")
        << 2 << QStringList{"A@0", "B@0", "C@0x2", "D@0", "due@1000"}
        << QStringList{a, "B", QString::fromUtf8("… and 3 more reports of other kinds")};
}

void ReportLimiterTest::repeated_reports()
{
    QFETCH(int, max_texts);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, lines);
    ReportLimiter limiter(5, 1000, max_texts);
    QStringList out;
    for (const QString& step : steps) {
        if (step == QLatin1String("flush")) {
            out += limiter.flush();
            continue;
        }
        // "A@0x7" splits into text "A", time 0 and 7 repeats; the x is a separator, not a hex
        // prefix. A report cannot have the text "due", which is taken as a command below.
        const QString what = step.section(QLatin1Char('@'), 0, 0);
        const QString when = step.section(QLatin1Char('@'), 1);
        const int64_t ms = when.section(QLatin1Char('x'), 0, 0).toLongLong();
        if (what == QLatin1String("due")) {
            out += limiter.due(ms);
            continue;
        }
        const int times = when.contains(QLatin1Char('x')) ? when.section(QLatin1Char('x'), 1).toInt() : 1;
        // All repeats of a step carry the same time.
        for (int i = 0; i < times; ++i) {
            if (limiter.admit(what, ms))
                out << what;
        }
    }
    QCOMPARE(out, lines);
}

QTEST_APPLESS_MAIN(ReportLimiterTest)
#include "report_limiter_test.moc"
