#include "station/run_result.h"

#include <QJsonArray>

#include <cmath>

QString verdict_text(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return QStringLiteral("pass");
    case Verdict::Fail: return QStringLiteral("fail");
    case Verdict::Unreachable: return QStringLiteral("unreachable");
    case Verdict::Skipped: return QStringLiteral("skipped");
    case Verdict::Missing: return QStringLiteral("missing");
    case Verdict::Interrupted: return QStringLiteral("interrupted");
    case Verdict::Error: return QStringLiteral("error");
    case Verdict::Timeout: return QStringLiteral("timeout");
    }
    return {};
}

std::optional<Verdict> verdict_from_text(const QString& text)
{
    for (Verdict v : {Verdict::Pass, Verdict::Fail, Verdict::Unreachable, Verdict::Skipped, Verdict::Missing,
                      Verdict::Interrupted, Verdict::Error, Verdict::Timeout})
        if (text == verdict_text(v))
            return v;
    return std::nullopt;
}

Verdict BoardRun::verdict() const
{
    // A try that a later try of the same step followed counts for nothing:
    // the step is what its last try was.
    std::vector<const StepResult*> kept;
    for (const StepResult& s : steps) {
        bool retried = false;
        for (const StepResult& t : steps)
            retried = retried || (t.name == s.name && t.attempt > s.attempt);
        if (!retried)
            kept.push_back(&s);
    }
    // The worst outcome among the steps, in this order; skipped counts for nothing.
    static const Verdict order[] = {Verdict::Interrupted, Verdict::Missing, Verdict::Unreachable,
                                    Verdict::Error,       Verdict::Timeout, Verdict::Fail};
    bool any = false;
    for (const StepResult* s : kept)
        any = any || s->verdict != Verdict::Skipped;
    for (Verdict worst : order)
        for (const StepResult* s : kept)
            if (s->verdict == worst)
                return worst;
    return any ? Verdict::Pass : Verdict::Skipped;
}

QString station_time_text(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime station_time_from_text(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// A number, or null where there is none (no limit; a value not measured).
static QJsonValue number_json(std::optional<double> v)
{
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue();
}

QJsonObject to_json(const Measurement& m)
{
    return QJsonObject{
        {QStringLiteral("name"), m.name},
        {QStringLiteral("value"), number_json(m.value)},
        {QStringLiteral("unit"), m.unit},
        {QStringLiteral("low"), number_json(m.low)},
        {QStringLiteral("high"), number_json(m.high)},
        {QStringLiteral("outcome"), verdict_text(m.outcome)},
    };
}

// A value the run did not learn is null, as everywhere in lidarctl's JSON; a
// key is absent only where it does not apply (the id of a run not recorded).
static QJsonValue known(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonObject to_json(const StepResult& step)
{
    QJsonArray measurements;
    for (const Measurement& m : step.measurements)
        measurements.append(to_json(m));
    return QJsonObject{
        {QStringLiteral("name"), step.name},
        {QStringLiteral("verdict"), verdict_text(step.verdict)},
        {QStringLiteral("message"), step.message},
        {QStringLiteral("figures"), step.figures},
        {QStringLiteral("started"), known(station_time_text(step.started))},
        {QStringLiteral("ended"), known(station_time_text(step.ended))},
        {QStringLiteral("attempt"), step.attempt},
        {QStringLiteral("measurements"), measurements},
    };
}

QJsonObject to_json(const BoardRun& run)
{
    QJsonArray steps;
    for (const StepResult& s : run.steps)
        steps.append(to_json(s));
    QJsonObject o{
        {QStringLiteral("target"), run.target},
        {QStringLiteral("ip"), known(run.ip)},
        {QStringLiteral("mac"), known(run.mac)},
        {QStringLiteral("serial"), known(run.serial)},
        {QStringLiteral("firmware_before"), known(run.firmware_before)},
        {QStringLiteral("firmware_after"), known(run.firmware_after)},
        {QStringLiteral("started"), known(station_time_text(run.started))},
        {QStringLiteral("ended"), known(station_time_text(run.ended))},
        {QStringLiteral("station_host"), known(run.station_host)},
        {QStringLiteral("plan_name"), run.plan_name},
        {QStringLiteral("plan_hash"), run.plan_hash},
        {QStringLiteral("verdict"), verdict_text(run.verdict())},
        {QStringLiteral("operator"), known(run.operator_name)},
        {QStringLiteral("fixture"), known(run.fixture)},
        {QStringLiteral("slot"), run.slot > 0 ? QJsonValue(run.slot) : QJsonValue()},
        {QStringLiteral("steps"), steps},
    };
    if (run.id > 0)
        o.insert(QStringLiteral("id"), run.id);
    return o;
}
