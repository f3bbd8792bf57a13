#include "station/junit.h"

#include <QJsonDocument>
#include <QSaveFile>
#include <QXmlStreamWriter>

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
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out += c;
            out += s.at(++i);
        } else if (c.isSurrogate() || (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || u == 0xFFFE ||
                   u == 0xFFFF) {
            out += QChar(0xFFFD);
        } else {
            out += c;
        }
    }
    return out;
}

QString seconds_between(const QDateTime& a, const QDateTime& b)
{
    if (!a.isValid() || !b.isValid() || b < a)
        return QStringLiteral("0.000");
    return QString::number(a.msecsTo(b) / 1000.0, 'f', 3);
}

// A board that could not be judged (not reached, not found, the run
// stopped) is an error; a board that answered wrongly is a failure.
bool is_error(Verdict v)
{
    return v == Verdict::Unreachable || v == Verdict::Missing || v == Verdict::Interrupted;
}

struct Counts {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    void add(Verdict v)
    {
        ++tests;
        failures += v == Verdict::Fail;
        errors += is_error(v);
        skipped += v == Verdict::Skipped;
    }
};

void write_counts(QXmlStreamWriter& w, const Counts& c)
{
    w.writeAttribute(QStringLiteral("tests"), QString::number(c.tests));
    w.writeAttribute(QStringLiteral("failures"), QString::number(c.failures));
    w.writeAttribute(QStringLiteral("errors"), QString::number(c.errors));
    w.writeAttribute(QStringLiteral("skipped"), QString::number(c.skipped));
}

void attr(QXmlStreamWriter& w, const char* name, const QString& value)
{
    w.writeAttribute(QLatin1String(name), xml_safe(value));
}

}  // namespace

bool write_junit(const QString& path, const std::vector<BoardRun>& runs, QString* error)
{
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
    for (const BoardRun& run : runs)
        for (const StepResult& s : run.steps)
            all.add(s.verdict);
    write_counts(w, all);

    for (const BoardRun& run : runs) {
        const QString suite = run.mac.isEmpty() ? run.target : run.mac;
        Counts c;
        for (const StepResult& s : run.steps)
            c.add(s.verdict);
        w.writeStartElement(QStringLiteral("testsuite"));
        attr(w, "name", suite);
        write_counts(w, c);
        attr(w, "timestamp", station_time_text(run.started));
        attr(w, "time", seconds_between(run.started, run.ended));
        attr(w, "hostname", run.station_host);

        w.writeStartElement(QStringLiteral("properties"));
        const std::pair<const char*, QString> props[] = {
            {"target", run.target},
            {"ip", run.ip},
            {"mac", run.mac},
            {"serial", run.serial},
            {"firmware_before", run.firmware_before},
            {"firmware_after", run.firmware_after},
            {"plan_name", run.plan_name},
            {"plan_hash", run.plan_hash},
            {"verdict", verdict_text(run.verdict())},
        };
        for (const auto& p : props) {
            w.writeStartElement(QStringLiteral("property"));
            attr(w, "name", QLatin1String(p.first));
            attr(w, "value", p.second);
            w.writeEndElement();
        }
        w.writeEndElement();

        for (const StepResult& s : run.steps) {
            w.writeStartElement(QStringLiteral("testcase"));
            attr(w, "classname", suite);
            attr(w, "name", s.name);
            attr(w, "time", seconds_between(s.started, s.ended));
            const QString figures = s.figures.isEmpty()
                                        ? QString()
                                        : QString::fromUtf8(QJsonDocument(s.figures).toJson(QJsonDocument::Compact));
            switch (s.verdict) {
            case Verdict::Pass: break;
            case Verdict::Fail:
            case Verdict::Unreachable:
            case Verdict::Missing:
            case Verdict::Interrupted:
            case Verdict::Error:
            case Verdict::Timeout:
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
            if (s.verdict == Verdict::Pass || s.verdict == Verdict::Skipped) {
                const QString out = s.message.isEmpty() ? figures
                                                        : (figures.isEmpty() ? s.message : s.message + QLatin1Char('\n') + figures);
                if (!out.isEmpty())
                    w.writeTextElement(QStringLiteral("system-out"), xml_safe(out));
            }
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    if (w.hasError()) {
        file.cancelWriting();
        if (error)
            *error = QStringLiteral("cannot write %1: the XML could not be encoded").arg(path);
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
