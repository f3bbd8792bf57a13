/*
 * Turns the results of board runs into one XML report and replaces the target file only once the
 * whole text has been written. write_junit() first totals the steps of all runs, because the
 * root's attributes must come before its children, then has write_suite() emit each run as
 * attributes, properties and cases. Text taken from a run passes through xml_safe() on its way
 * out, mostly by way of attr(). The verdicts are sorted twice, by Counts for the totals and by the
 * switch in write_suite() for the elements, and the two must agree. junit_writable() tries the
 * same kind of file beforehand and gives it up.
 */
#include "station/junit.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>
#include <QXmlStreamWriter>

#include <algorithm>

namespace {

// XML 1.0 cannot carry most control characters, and a text from a board may
// hold any: those become U+FFFD, so the file always parses.
QString xml_safe(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (int i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        const ushort u = c.unicode();
        // A proper pair is copied whole and the inner ++i steps over its second half: D83D DE00
        // stays as it is, while D83D alone falls to the next branch and becomes U+FFFD.
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out += c;
            out += s.at(++i);
        } else if (c.isSurrogate() || (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || u == 0xFFFE || u == 0xFFFF) {
            out += QChar(0xFFFD);
        } else {
            out += c;
        }
    }
    return out;
}

QString seconds_between(const QDateTime& a, const QDateTime& b)
{
    // A missing or reversed time gives zero, so the attribute is always a number and never
    // negative. 1500 ms apart gives "1.500".
    if (!a.isValid() || !b.isValid() || b < a)
        return QStringLiteral("0.000");
    return QString::number(a.msecsTo(b) / 1000.0, 'f', 3);
}

// A board that could not be judged (not reached, not found, the run
// stopped) is an error; a board that answered wrongly is a failure.
bool is_error(Verdict v)
{
    // Keep this list equal to the cases that write an error element in write_suite(), or the
    // counts contradict the elements.
    return v == Verdict::Unreachable || v == Verdict::Missing || v == Verdict::Interrupted || v == Verdict::Error ||
           v == Verdict::Timeout;
}

struct Counts {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    void add(Verdict v)
    {
        // Every step counts as a test and as at most one of the other three; a pass adds to tests
        // alone. The comparisons add 0 or 1.
        ++tests;
        failures += v == Verdict::Fail;
        errors += is_error(v);
        skipped += v == Verdict::Skipped;
    }
};

// The strict schema knows `skipped` on a suite only, never on <testsuites>.
void write_counts(QXmlStreamWriter& w, const Counts& c, bool with_skipped)
{
    w.writeAttribute(QStringLiteral("tests"), QString::number(c.tests));
    w.writeAttribute(QStringLiteral("failures"), QString::number(c.failures));
    w.writeAttribute(QStringLiteral("errors"), QString::number(c.errors));
    if (with_skipped)
        w.writeAttribute(QStringLiteral("skipped"), QString::number(c.skipped));
}

void attr(QXmlStreamWriter& w, const char* name, const QString& value)
{
    // Works only right after a start element, before any text or child is written, since the
    // writer is still inside the opening tag then.
    w.writeAttribute(QLatin1String(name), xml_safe(value));
}

void property(QXmlStreamWriter& w, const QString& name, const QString& value)
{
    w.writeStartElement(QStringLiteral("property"));
    attr(w, "name", name);
    attr(w, "value", value);
    w.writeEndElement();
}

QString number_text(double v)
{
    // Twelve significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3.
    return QString::number(v, 'g', 12);
}

// A run's suite is named by the board's serial, its MAC when the serial was
// never read, its target when neither was.
QString suite_name(const BoardRun& run)
{
    return !run.serial.isEmpty() ? run.serial : !run.mac.isEmpty() ? run.mac : run.target;
}

// The name of a step's case: a step tried more than once names each try.
QString case_name(const BoardRun& run, const StepResult& s)
{
    // Looks at all steps of the run, so the first try is renamed too once a later one exists:
    // "stream (try 1)" and "stream (try 2)", but plain "stream" when it ran once.
    const bool retried = std::any_of(run.steps.begin(), run.steps.end(),
                                     [&s](const StepResult& o) { return o.name == s.name && o.attempt > 1; });
    return retried ? QStringLiteral("%1 (try %2)").arg(s.name).arg(s.attempt) : s.name;
}

// "speed_error_hz = 0.12 Hz (limits -0.5 to 0.5): pass"
QString measurement_line(const Measurement& m)
{
    // trimmed() removes the space left by an empty unit. The arg() with several texts fills all
    // places in one pass, so a "%2" inside a name stays as it is.
    QString line = QStringLiteral("%1 = %2 %3").arg(m.name, number_text(m.value), m.unit).trimmed();
    // These test whether a limit is present, not its value, so a limit of 0 is printed.
    if (m.low && m.high)
        line += QStringLiteral(" (limits %1 to %2)").arg(number_text(*m.low), number_text(*m.high));
    else if (m.low)
        line += QStringLiteral(" (at least %1)").arg(number_text(*m.low));
    else if (m.high)
        line += QStringLiteral(" (at most %1)").arg(number_text(*m.high));
    return line + QStringLiteral(": ") + verdict_text(m.outcome);
}

void write_suite(QXmlStreamWriter& w, const BoardRun& run, int id)
{
    const QString suite = suite_name(run);
    // Counted before the element starts, since the totals are attributes and have to precede the
    // properties and cases.
    Counts c;
    for (const StepResult& s : run.steps)
        c.add(s.verdict);
    w.writeStartElement(QStringLiteral("testsuite"));
    attr(w, "name", suite);
    write_counts(w, c, true);
    // A run without a valid start or end gets 0.000. In the timestamp that follows, chopped(1)
    // cuts the Z that Qt appends to a UTC time: "2024-05-01T08:00:00Z" loses its last character.
    attr(w, "time", seconds_between(run.started, run.ended));
    // A missing board has no start of its own; the schema wants a time all the same.
    attr(w, "timestamp",
         run.started.isValid() ? run.started.toUTC().toString(Qt::ISODate).chopped(1)
                               : QStringLiteral("1970-01-01T00:00:00"));
    attr(w, "hostname", run.station_host.isEmpty() ? QStringLiteral("localhost") : run.station_host);
    attr(w, "id", QString::number(id));
    attr(w, "package", run.plan_name);

    w.writeStartElement(QStringLiteral("properties"));
    // An empty value is still written as a property, so each suite has the same set of names; a
    // slot of 0 or less becomes an empty text.
    const std::pair<const char*, QString> props[] = {
        {"target", run.target},
        {"ip", run.ip},
        {"mac", run.mac},
        {"serial", run.serial},
        {"slot", run.slot > 0 ? QString::number(run.slot) : QString()},
        {"operator", run.operator_name},
        {"fixture", run.fixture},
        {"firmware_before", run.firmware_before},
        {"firmware_after", run.firmware_after},
        {"plan_name", run.plan_name},
        {"plan_hash", run.plan_hash},
        {"verdict", verdict_text(run.verdict())},
    };
    for (const auto& p : props)
        property(w, QLatin1String(p.first), p.second);
    // Each measurement as five properties under its case's name, so that a
    // reader needs no parsing: "motor_test.speed_error_hz" = "0.12", and
    // ".unit", ".low", ".high" (where the plan sets them) and ".outcome".
    for (const StepResult& s : run.steps) {
        // Using the case name keeps the tries apart: without it, two tries of one step would write
        // properties of the same name.
        const QString prefix = case_name(run, s) + QLatin1Char('.');
        for (const Measurement& m : s.measurements) {
            property(w, prefix + m.name, number_text(m.value));
            property(w, prefix + m.name + QStringLiteral(".unit"), m.unit);
            if (m.low)
                property(w, prefix + m.name + QStringLiteral(".low"), number_text(*m.low));
            if (m.high)
                property(w, prefix + m.name + QStringLiteral(".high"), number_text(*m.high));
            property(w, prefix + m.name + QStringLiteral(".outcome"), verdict_text(m.outcome));
        }
    }
    w.writeEndElement();

    for (const StepResult& s : run.steps) {
        w.writeStartElement(QStringLiteral("testcase"));
        attr(w, "name", case_name(run, s));
        attr(w, "classname", suite);
        attr(w, "time", seconds_between(s.started, s.ended));
        // An empty object would print as "{}"; the empty text lets the tests below leave it out.
        const QString figures = s.figures.isEmpty()
                                    ? QString()
                                    : QString::fromUtf8(QJsonDocument(s.figures).toJson(QJsonDocument::Compact));
        switch (s.verdict) {
        // A case without a child element is how JUnit shows a pass.
        case Verdict::Pass: break;
        case Verdict::Fail:
        case Verdict::Unreachable:
        case Verdict::Missing:
        case Verdict::Interrupted:
        case Verdict::Error:
        case Verdict::Timeout:
            // Five verdicts share the error element, so the type attribute is what tells them
            // apart.
            w.writeStartElement(s.verdict == Verdict::Fail ? QStringLiteral("failure") : QStringLiteral("error"));
            attr(w, "message", s.message);
            attr(w, "type", verdict_text(s.verdict));
            if (!figures.isEmpty())
                w.writeCharacters(xml_safe(figures));
            w.writeEndElement();
            break;
        case Verdict::Skipped:
            w.writeStartElement(QStringLiteral("skipped"));
            if (!s.message.isEmpty())
                attr(w, "message", s.message);
            w.writeEndElement();
            break;
        }
        // Measurements are listed for every verdict. The message and figures are added only for a
        // pass or a skip, because a failure or error element has already carried them.
        QStringList out;
        if ((s.verdict == Verdict::Pass || s.verdict == Verdict::Skipped) && !s.message.isEmpty())
            out << s.message;
        for (const Measurement& m : s.measurements)
            out << measurement_line(m);
        if ((s.verdict == Verdict::Pass || s.verdict == Verdict::Skipped) && !figures.isEmpty())
            out << figures;
        if (!out.isEmpty())
            w.writeTextElement(QStringLiteral("system-out"), xml_safe(out.join(QLatin1Char('\n'))));
        w.writeEndElement();
    }
    w.writeEndElement();
}

}  // namespace

bool junit_writable(const QString& path, QString* error)
{
    // `error` may be null here and in write_junit(); the result alone then tells of the failure.
    const QFileInfo fi(path);
    if (fi.isDir()) {
        if (error)
            *error = QStringLiteral("cannot write %1: it is a folder").arg(path);
        return false;
    }
    // The very file the report is written through, opened and given up:
    // it makes its temporary file in the folder, and refuses a file there
    // that may not be replaced.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Without a commit the temporary file is dropped and an existing report keeps its content.
    file.cancelWriting();
    return true;
}

bool write_junit(const QString& path, const std::vector<BoardRun>& runs, QString* error)
{
    // Writes go to a temporary file. Any return before commit() leaves the target untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    QXmlStreamWriter w(&file);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("testsuites"));
    attr(w, "name", QStringLiteral("lidarctl station"));
    Counts all;
    QDateTime first, last;
    for (const BoardRun& run : runs) {
        for (const StepResult& s : run.steps)
            all.add(s.verdict);
        // The total time spans the earliest start to the latest end and is no sum: boards run from
        // 10:00 to 10:02 and from 10:01 to 10:05 give 300.000. Invalid times are passed over, so a
        // board that never started does not spoil the span.
        if (run.started.isValid() && (!first.isValid() || run.started < first))
            first = run.started;
        if (run.ended.isValid() && (!last.isValid() || run.ended > last))
            last = run.ended;
    }
    write_counts(w, all, false);
    attr(w, "time", seconds_between(first, last));
    for (size_t i = 0; i < runs.size(); ++i)
        write_suite(w, runs[i], int(i));
    w.writeEndElement();
    w.writeEndDocument();
    // The writer remembers an error from any earlier call, so one test at the end is enough, but
    // it must come before commit() or a broken report would replace a good one.
    if (w.hasError()) {
        file.cancelWriting();
        if (error)
            *error = QStringLiteral("cannot write %1: the XML could not be encoded").arg(path);
        return false;
    }
    // Only here does the report take the target's place; a write that failed earlier also shows up
    // as a failed commit.
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
