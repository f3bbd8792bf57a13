// The station's rule book on a step's outcome: which figures become
// measurements, with which unit and which of the plan's limits, and whether
// each measurement's own outcome agrees with the step's verdict at the edges.

#include "ctl/step_judge.h"

#include <QJsonArray>
#include <QtTest>
#include <cmath>

namespace {

// Wraps one check in an otherwise default step, so the tests exercise judge_step() without loading
// a plan.
PlanStep step_of(StepCheck check)
{
    PlanStep s;
    s.check = std::move(check);
    return s;
}

// Returns null if the step has no measurement of that name. The pointer refers into the result's
// own list, so the StepResult must be a named object that outlives it.
const Measurement* find(const StepResult& r, const QString& name)
{
    for (const Measurement& m : r.measurements)
        if (m.name == name)
            return &m;
    return nullptr;
}

// Writes a missing limit as "none", so that it cannot be mistaken for a limit of zero.
QString limit_text(const std::optional<double>& v)
{
    return v ? QString::number(*v) : QStringLiteral("none");
}

}  // namespace

class StepJudgeTest : public QObject {
    Q_OBJECT
private slots:
    void measurements_data()
    {
        // 0 motor test (tolerance 0.5 Hz), 1 stream (min 8 fps, max 2 lost, 360 points), 2 info; replies within 2 s
        QTest::addColumn<int>("kind");
        QTest::addColumn<QJsonObject>("figures");
        QTest::addColumn<QString>("name");
        // An empty text means that the measurement must not exist at all.
        QTest::addColumn<QString>("expected");  // "value unit low high outcome"
        QTest::addColumn<QString>("verdict");   // the step's
        // The motor test sets 8.0 Hz; an error at or over the tolerance fails.
        QTest::newRow("speed within") << 0 << QJsonObject{{"speed_hz", 8.3}} << "speed_error_hz"
                                      << "0.3 Hz -0.5 0.5 pass"
                                      << "pass";
        // 7.5 - 8.0 gives -0.5, which is exact in binary, so the edge is really hit. The sign is
        // kept, and reaching either limit already fails.
        QTest::newRow("speed at the tolerance") << 0 << QJsonObject{{"speed_hz", 7.5}} << "speed_error_hz"
                                                << "-0.5 Hz -0.5 0.5 fail"
                                                << "fail";
        // An unread speed yields no measurement, and on its own it does not fail a step whose job
        // passed.
        QTest::newRow("speed unread") << 0 << QJsonObject{{"speed_hz", QJsonValue()}} << "speed_error_hz"
                                      << ""
                                      << "pass";
        // The minimum is inclusive: 8 against 8 passes, unlike the motor tolerance, which fails
        // when reached.
        QTest::newRow("fps at the minimum")
            << 1 << QJsonObject{{"frames_per_s", 8.0}, {"lost", 0}, {"points_per_rev", 360}} << "frames_per_s"
            << "8 frames/s 8 none pass"
            << "pass";
        QTest::newRow("fps under") << 1 << QJsonObject{{"frames_per_s", 7.9}, {"lost", 0}, {"points_per_rev", 360}}
                                   << "frames_per_s"
                                   << "7.9 frames/s 8 none fail"
                                   << "fail";
        // The job is reported as passed in this row, so the failure comes from judge_step()
        // comparing 3 lost frames with the limit of 2.
        QTest::newRow("lost over") << 1 << QJsonObject{{"frames_per_s", 9.0}, {"lost", 3}, {"points_per_rev", 360}}
                                   << "lost_frames"
                                   << "3 frames none 2 fail"
                                   << "fail";
        // An exact requirement is recorded as equal low and high limits, so one point fewer, as in
        // the next row, falls below the low one.
        QTest::newRow("points per revolution exact")
            << 1 << QJsonObject{{"frames_per_s", 9.0}, {"lost", 0}, {"points_per_rev", 360}} << "points_per_rev"
            << "360 points 360 360 pass"
            << "pass";
        QTest::newRow("points per revolution off")
            << 1 << QJsonObject{{"frames_per_s", 9.0}, {"lost", 0}, {"points_per_rev", 359}} << "points_per_rev"
            << "359 points 360 360 fail"
            << "fail";
        // With no limit on either side the figure is still recorded, and its own outcome is pass.
        QTest::newRow("a figure without a limit")
            << 1 << QJsonObject{{"frames_per_s", 9.0}, {"points_per_s", 3240.0}, {"lost", 0}, {"points_per_rev", 360}}
            << "points_per_s"
            << "3240 points/s none none pass"
            << "pass";
        // The slowest reply counts; the limit is the plan's reply time limit.
        QTest::newRow("replies within") << 2 << QJsonObject{{"reply_ms", QJsonArray{3.5, 12.25}}} << "reply_ms_max"
                                        << "12.25 ms none 2000 pass"
                                        << "pass";
        // This limit is inclusive too. The 2.0 seconds given to judge_step() appear as 2000
        // because the measurement is in milliseconds.
        QTest::newRow("reply at the limit") << 2 << QJsonObject{{"reply_ms", QJsonArray{2000.0}}} << "reply_ms_max"
                                            << "2000 ms none 2000 pass"
                                            << "pass";
        QTest::newRow("reply over") << 2 << QJsonObject{{"reply_ms", QJsonArray{1.0, 2000.5}}} << "reply_ms_max"
                                    << "2000.5 ms none 2000 fail"
                                    << "fail";
        QTest::newRow("no reply time") << 2 << QJsonObject{{"firmware", "v1.2.0.7"}} << "reply_ms_max"
                                       << ""
                                       << "pass";
    }

    void measurements()
    {
        QFETCH(int, kind);
        QFETCH(QJsonObject, figures);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QFETCH(QString, verdict);
        StreamCheck stream;
        stream.seconds = 1;
        stream.min_fps = 8.0;
        stream.max_lost = 2;
        stream.points_per_rev = 360;
        const PlanStep step = kind == 0 ? step_of(MotorCheck{0.5}) : kind == 1 ? step_of(stream) : step_of(InfoCheck{});
        // The motor test's job judges the tolerance itself, as here.
        const double speed = figures.value("speed_hz").toDouble(8.0);
        // Only the motor rows can arrive as failed jobs. For stream and info the job always
        // passes, so a failing verdict there is the judge's own.
        const bool job_failed = kind == 0 && std::fabs(speed - 8.0) >= 0.5;
        const StepResult r = judge_step(
            step, JobOutcome{job_failed ? ExitCode::CheckFailed : ExitCode::Passed, figures, QString()}, 2.0);
        QCOMPARE(verdict_text(r.verdict), verdict);
        QCOMPARE(r.figures, figures);  // the figures stay as the job gave them
        const Measurement* m = find(r, name);
        // The step's verdict and figures have been checked by now, so a row without a measurement
        // can end here.
        if (expected.isEmpty()) {
            QVERIFY(!m);
            return;
        }
        QVERIFY(m);
        // Everything is compared as one text, so a mismatch shows all five parts together.
        // QString::number() keeps six significant digits, which turns the inexact 8.3 - 8.0 into
        // "0.3".
        QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(QString::number(m->value), m->unit, limit_text(m->low), limit_text(m->high),
                          verdict_text(m->outcome)),
                 expected);
    }

    // A step that failed in its job still records what it measured.
    void failed_step_keeps_its_measurements()
    {
        // Here the outcome carries an error message as well as figures. The measured 9.0 Hz
        // against the set 8.0 Hz must still give an error of 1.0, outside the tolerance of 0.5.
        const StepResult r = judge_step(step_of(MotorCheck{0.5}),
                                        JobOutcome::failed(ExitCode::CheckFailed,
                                                           "speed error 1.0 Hz is at or over the "
                                                           "tolerance of 0.5 Hz",
                                                           QJsonObject{{"speed_hz", 9.0}}),
                                        2.0);
        QCOMPARE(r.verdict, Verdict::Fail);
        const Measurement* m = find(r, "speed_error_hz");
        QVERIFY(m);
        QCOMPARE(m->value, 1.0);
        QCOMPARE(m->outcome, Verdict::Fail);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(StepJudgeTest)
#include "step_judge_test.moc"
