/*
 * Turns what a job reported for one step into a recorded result. The figures become measurements
 * first, whatever the outcome, so a failed step keeps what it measured. An outcome that did not
 * pass then takes its verdict straight from its exit code; only a passed one is held against the
 * plan's expectations. Those checks each return a list of complaints, and an empty list means the
 * step passes. No state is kept between calls.
 */
#include "ctl/step_judge.h"

#include "lidar/lidar_codec.h"

#include <QJsonArray>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {

// Numbers go through QString::number with its default six significant digits, so a port such as
// 65535 prints whole but 1234567 would read 1.23457e+06.
QString value_text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(v.toDouble());
    // Null and missing values would convert to empty text, leaving a gap in the message where the
    // board's value belongs.
    if (v.isUndefined() || v.isNull())
        return QStringLiteral("nothing");
    return v.toVariant().toString();
}

// Adds "key VALUE, expected EXPECTED" to `wrong` when the board's value differs.
void expect_text(const QJsonObject& data, const char* key, const std::optional<QString>& expected,
                 Qt::CaseSensitivity cs, QStringList& wrong)
{
    // An expectation the plan leaves unset is met by anything, even by a key the data lacks.
    if (!expected)
        return;
    const QJsonValue v = data.value(QLatin1String(key));
    // A missing key yields an undefined value, which is not a string, so it fails and is reported
    // as "nothing". A JSON number fails too, even if its digits match the expected text.
    if (!v.isString() || v.toString().compare(*expected, cs) != 0)
        wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1String(key), value_text(v), *expected);
}

void expect_int(const QJsonObject& data, const char* key, const std::optional<int>& expected, QStringList& wrong)
{
    if (!expected)
        return;
    const QJsonValue v = data.value(QLatin1String(key));
    // The type is tested first because toInt() gives 0 for a missing key, which would match an
    // expected 0.
    if (!v.isDouble() || v.toInt() != *expected)
        wrong << QStringLiteral("%1 %2, expected %3").arg(QLatin1String(key), value_text(v)).arg(*expected);
}

QStringList check_info(const InfoCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "firmware", c.firmware, Qt::CaseInsensitive, wrong);
    expect_text(d, "hardware", c.hardware, Qt::CaseInsensitive, wrong);
    return wrong;
}

// Network addresses must match character for character; the MAC is compared without case, so aa:0b
// equals AA:0B.
QStringList check_config(const ConfigCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "ip", c.ip, Qt::CaseSensitive, wrong);
    expect_text(d, "mask", c.mask, Qt::CaseSensitive, wrong);
    expect_text(d, "gateway", c.gateway, Qt::CaseSensitive, wrong);
    expect_int(d, "tcp_port", c.tcp_port, wrong);
    expect_text(d, "remote_ip", c.remote_ip, Qt::CaseSensitive, wrong);
    expect_int(d, "remote_port", c.remote_port, wrong);
    expect_text(d, "mac", c.mac, Qt::CaseInsensitive, wrong);
    return wrong;
}

QStringList check_stream(const StreamCheck& c, const QJsonObject& d)
{
    QStringList wrong;
    const double fps = d.value(QStringLiteral("frames_per_s")).toDouble();
    // A missing rate reads as 0 and so misses any positive minimum. The negated comparison also
    // makes a NaN fail, where a plain "less than" would let it through.
    if (c.min_fps && !(fps >= *c.min_fps))
        wrong << QStringLiteral("%1 frames/s, expected at least %2").arg(fps, 0, 'f', 1).arg(*c.min_fps);
    const qint64 lost = qint64(d.value(QStringLiteral("lost")).toDouble());
    if (c.max_lost && lost > *c.max_lost)
        wrong << QStringLiteral("%1 lost, expected at most %2").arg(lost).arg(*c.max_lost);
    const qint64 per_rev = qint64(d.value(QStringLiteral("points_per_rev")).toDouble());
    // This is an exact count: one point too many fails just as one too few does.
    if (c.points_per_rev && per_rev != *c.points_per_rev)
        wrong << QStringLiteral("%1 points per revolution, expected %2").arg(per_rev).arg(*c.points_per_rev);
    return wrong;
}

QStringList check_upgrade(const UpgradeStep& u, const QJsonObject& d)
{
    QStringList wrong;
    expect_text(d, "firmware_after", u.expect_version, Qt::CaseInsensitive, wrong);
    return wrong;
}

}  // namespace

Measurement measurement(const QString& name, double value, const QString& unit, std::optional<double> low,
                        std::optional<double> high)
{
    Measurement m;
    m.name = name;
    m.value = value;
    m.unit = unit;
    m.low = low;
    m.high = high;
    // An unset limit does not constrain that side, and the ends count as within: 5 with limits 5
    // and 5 passes. A value that is not finite fails even with no limits.
    const bool within = std::isfinite(value) && (!low || value >= *low) && (!high || value <= *high);
    m.outcome = within ? Verdict::Pass : Verdict::Fail;
    return m;
}

std::vector<Measurement> step_measurements(const PlanStep& step, const QJsonObject& figures, double reply_timeout_s)
{
    std::vector<Measurement> out;
    // An absent or non-numeric figure gives no value, so its measurement is left out instead of
    // being recorded as a 0 the board never reported.
    auto figure = [&figures](const char* key) -> std::optional<double> {
        const QJsonValue v = figures.value(QLatin1String(key));
        return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
    };
    if (const MotorCheck* c = step.motor()) {
        if (const auto speed = figure("speed_hz")) {
            // The test sets a fixed speed; an error at or over the tolerance
            // fails it, so the limits' ends themselves fail here.
            const double error = std::round((*speed - MOTOR_TEST_SPEED_HZ) * 1000.0) / 1000.0;
            Measurement m = measurement(QStringLiteral("speed_error_hz"), error, QStringLiteral("Hz"), -c->tolerance_hz,
                                        c->tolerance_hz);
            // measurement() accepts its ends, so the strict rule is applied on top. With a
            // tolerance of 0.5, an error of 0.4996 rounds to 0.5, passes measurement() and is
            // turned into a failure here.
            if (!(std::fabs(error) < c->tolerance_hz))
                m.outcome = Verdict::Fail;
            out.push_back(m);
            // Recorded for reading only: without limits a finite speed passes, and the error above
            // carries the judgement.
            out.push_back(measurement(QStringLiteral("speed_hz"), *speed, QStringLiteral("Hz"), {}, {}));
        }
    } else if (const StreamCheck* c = step.stream()) {
        if (const auto fps = figure("frames_per_s"))
            out.push_back(
                measurement(QStringLiteral("frames_per_s"), *fps, QStringLiteral("frames/s"), c->min_fps, {}));
        if (const auto pps = figure("points_per_s"))
            out.push_back(measurement(QStringLiteral("points_per_s"), *pps, QStringLiteral("points/s"), {}, {}));
        if (const auto lost = figure("lost")) {
            std::optional<double> high;
            // Left unset when the plan sets no maximum, so the count is recorded without an upper
            // limit.
            if (c->max_lost)
                high = *c->max_lost;
            out.push_back(measurement(QStringLiteral("lost_frames"), *lost, QStringLiteral("frames"), {}, high));
        }
        if (const auto dropped = figure("dropped"))
            out.push_back(
                measurement(QStringLiteral("dropped_datagrams"), *dropped, QStringLiteral("datagrams"), {}, {}));
        if (const auto per_rev = figure("points_per_rev")) {
            std::optional<double> exact;
            // The same number serves as low and high limit, which turns the inclusive range into
            // an exact match.
            if (c->points_per_rev)
                exact = *c->points_per_rev;
            out.push_back(
                measurement(QStringLiteral("points_per_rev"), *per_rev, QStringLiteral("points"), exact, exact));
        }
    } else if (step.upgrade()) {
        if (const auto size = figure("size"))
            out.push_back(measurement(QStringLiteral("image_size"), *size, QStringLiteral("bytes"), {}, {}));
    }
    // The slowest of the replies the step got; one that never came is the
    // step's own failure, not a time.
    const QJsonArray replies = figures.value(QStringLiteral("reply_ms")).toArray();
    // Without this test a step with no reply times would be recorded with a slowest reply of 0 ms.
    if (!replies.isEmpty()) {
        double slowest = 0;
        for (const QJsonValue& v : replies)
            slowest = std::max(slowest, v.toDouble());
        // The limit is given in seconds and compared in milliseconds: with 2.0 s, a reply of 2000
        // ms passes and one of 2001 ms fails.
        out.push_back(
            measurement(QStringLiteral("reply_ms_max"), slowest, QStringLiteral("ms"), {}, reply_timeout_s * 1000.0));
    }
    return out;
}

StepResult judge_step(const PlanStep& step, const JobOutcome& outcome, double reply_timeout_s)
{
    StepResult r;
    r.name = step_kind_name(step.kind());
    r.figures = outcome.data;
    r.measurements = step_measurements(step, outcome.data, reply_timeout_s);
    // Every code but Passed returns from inside the switch, so the plan's expectations are never
    // applied to a job that stopped early and its own message is kept.
    switch (outcome.code) {
    case ExitCode::Passed: break;
    case ExitCode::Interrupted:
        // What the job put back on the board (the verdict already says it was interrupted).
        r.verdict = Verdict::Interrupted;
        r.message = outcome.data.value(QStringLiteral("undone")).toString();
        // Falls back on the job's error text when the data does not say what was undone.
        if (r.message.isEmpty())
            r.message = outcome.error;
        return r;
    case ExitCode::Unreachable:
        r.verdict = Verdict::Unreachable;
        r.message = outcome.error;
        return r;
    default:
        // A refusal, a failed check inside the job, or an image that could
        // not be read: the board did not pass this step.
        r.verdict = Verdict::Fail;
        r.message = outcome.error;
        return r;
    }
    QStringList wrong;
    // At most one of these applies; a step of another kind leaves the list empty and can fail
    // below only through its reply time.
    if (const InfoCheck* c = step.info())
        wrong = check_info(*c, outcome.data);
    else if (const ConfigCheck* c = step.config())
        wrong = check_config(*c, outcome.data);
    else if (const StreamCheck* c = step.stream())
        wrong = check_stream(*c, outcome.data);
    else if (const UpgradeStep* u = step.upgrade())
        wrong = check_upgrade(*u, outcome.data);
    // Only the reply time is taken from the measurements. The stream's limits were already checked
    // by check_stream(), so adding every failed measurement would report the same shortfall twice.
    // Reading m.high is sound because step_measurements() gives this one an upper limit every
    // time.
    for (const Measurement& m : r.measurements)
        if (m.name == QLatin1String("reply_ms_max") && m.outcome == Verdict::Fail)
            wrong << QStringLiteral("a reply took %1 ms, expected at most %2 ms").arg(m.value).arg(*m.high);
    // The motor test's job applied the plan's tolerance itself.
    r.verdict = wrong.isEmpty() ? Verdict::Pass : Verdict::Fail;
    // All complaints are kept, so one run shows everything that differed; on a pass the text is
    // empty.
    r.message = wrong.join(QStringLiteral("; "));
    return r;
}
