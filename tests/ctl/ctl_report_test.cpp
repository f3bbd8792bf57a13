// lidarctl report end to end: a database of recorded runs written as one HTML
// file, which headless Chromium (blocked from any network) then renders: no
// error on the page or its console, and every chart drawn with its data.
// Serials and messages that carry markup stay text. The screenshot of the
// rendered report is kept in the working directory (report-screenshot.png;
// docs/report.png is one).

#include "ctl_runner.h"
#include "station/results_db.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Records 90 made-up runs, has lidarctl turn them into an HTML report, and loads the page in
// headless Chromium to check what a reader would see. Data goes from fill_line through the
// database to the report command; chromium then returns the DOM as it stands after the scripts
// ran, and renders_offline searches it for the error count, the charts' data attributes and the
// escaped texts. An empty database takes the same path. A second test covers calls that must be
// refused. The hostile texts would change the page title if they ran, which makes a failure to
// escape them visible.
const QString HOSTILE_SERIAL = QStringLiteral("KRL</script><script>document.title='owned'</script>");
const QString HOSTILE_MESSAGE = QStringLiteral("step 3 failed: <img src=x onerror=\"document.title='owned'\"> & more");

// A line's three days: two plans, boards that pass, fail the motor test or the
// stream, or cannot be reached, each with its measurements.
bool fill_line(const QString& url, QString* error)
{
    auto db = ResultsDb::open(url, error);
    if (!db)
        return false;
    // The fixed seed gives the same data on every run. The unsigned product wraps at 32 bits, and
    // the upper half is used because the low bits of such a generator repeat quickly. The first
    // draw is 52332, so next(300) gives 132 and the first board starts at 07:02:12.
    quint32 seed = 7;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % quint32(n));
    };
    const QDateTime start(QDate(2026, 12, 14), QTime(7, 0), Qt::UTC);
    for (int i = 0; i < 90; ++i) {
        BoardRun r;
        r.target = QStringLiteral("10.10.10.%1:6000").arg(101 + i % 8);
        // Base 16 padded to two digits: i = 26 ends in 1A once upper-cased. With 90 runs the fifth
        // byte stays 00.
        r.mac = QStringLiteral("02:4C:49:44:%1:%2")
                    .arg(i / 256, 2, 16, QChar('0'))
                    .arg(i % 256, 2, 16, QChar('0'))
                    .toUpper();
        r.serial = i == 5 ? HOSTILE_SERIAL : QStringLiteral("KRL26121500%1").arg(i, 2, 10, QChar('0'));
        r.plan_name = i % 3 == 0 ? QStringLiteral("upgrade") : QStringLiteral("factory");
        r.firmware_before = r.firmware_after = QStringLiteral("v1.2.0.7");
        // Thirty boards a day, ten minutes apart, with up to 299 s of jitter: i = 31 falls on the
        // second day between 07:10:00 and 07:14:59. The jitter is shorter than a slot, so starts
        // stay in order.
        r.started = start.addSecs((i / 30) * 86400 + (i % 30) * 600 + next(300));
        r.ended = r.started.addSecs(12);
        // Board 5 takes no draw here, so changing which board is special also shifts the numbers
        // of the boards after it.
        const int fate = i == 5 ? 1 : next(10);  // 0-6 pass, 7-8 motor or stream fails, 9 unreachable
        if (fate == 9) {
            StepResult c;
            c.name = QStringLiteral("connect");
            c.verdict = Verdict::Unreachable;
            c.message = QStringLiteral("Connection refused");
            r.steps = {c};
        } else {
            StepResult motor, stream;
            motor.name = QStringLiteral("motor_test");
            // The plain error runs from -0.25 to 0.2475 Hz, inside the limits. Adding 0.6 moves it
            // to 0.35 to 0.8475, and the outcome is then judged from the number itself, not from
            // fate.
            const double error_hz = (next(200) - 100) / 400.0 + (fate == 7 || i == 5 ? 0.6 : 0.0);
            motor.measurements = {Measurement{QStringLiteral("speed_error_hz"), error_hz, QStringLiteral("Hz"), -0.5,
                                              0.5, std::abs(error_hz) <= 0.5 ? Verdict::Pass : Verdict::Fail}};
            motor.verdict = motor.measurements[0].outcome;
            if (i == 5)
                motor.message = HOSTILE_MESSAGE;
            stream.name = QStringLiteral("stream");
            // Fate 8 gives 7.5 to 8.4 frames/s, under the limit of 9.0; the others get 9.5 to
            // 10.4. The missing upper limit means that faster is never a failure.
            const double fps = fate == 8 ? 7.5 + next(10) / 10.0 : 9.5 + next(10) / 10.0;
            stream.measurements = {Measurement{QStringLiteral("frames_per_s"), fps, QStringLiteral("frames/s"), 9.0,
                                               std::nullopt, fps >= 9.0 ? Verdict::Pass : Verdict::Fail}};
            stream.verdict = stream.measurements[0].outcome;
            r.steps = {motor, stream};
        }
        if (!db->record(r, error))
            return false;
    }
    return true;
}

// The code stays -1 unless the browser ended within its time, so a check for 0 also catches a
// timeout.
struct Rendered {
    int code = -1;
    QString dom;
    QString err;
};

// Runs the browser to its end and returns both of its streams; args choose the product, a DOM dump
// or a screenshot. The profile folder keeps the run away from the user's own browser data.
Rendered chromium(const QString& exe, const QStringList& args, const QString& html, const QString& profile)
{
    QProcess p;
    p.start(exe, QStringList{"--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars",
                             "--user-data-dir=" + profile,
                             // Any name the page might look up goes nowhere.
                             "--host-resolver-rules=MAP * ~NOTFOUND"} +
                     args + QStringList{QUrl::fromLocalFile(html).toString()});
    Rendered r;
    if (!p.waitForFinished(90000)) {
        p.kill();
        // Waits for the killed process to be gone, because destroying a QProcess that is still
        // running is an error in Qt.
        p.waitForFinished();
        r.err = "chromium did not end within 90 s";
        return r;
    }
    r.code = p.exitCode();
    r.dom = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

}  // namespace

class CtlReportTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void renders_offline_data()
    {
        QTest::addColumn<bool>("filled");
        QTest::newRow("three days of a line") << true;
        QTest::newRow("no runs") << false;
    }

    void renders_offline()
    {
        QFETCH(bool, filled);
        const QString exe = QStandardPaths::findExecutable("chromium");
        if (exe.isEmpty())
            QSKIP("chromium is not installed (scripts/lib/deps.sh installs it)");
        QVERIFY(_dir.isValid());
        const QString db = "sqlite:" + _dir.filePath(filled ? "line.sqlite" : "empty.sqlite");
        QString error;
        // Opening alone is enough for the empty row: it leaves a database that the report command
        // can read, with no runs in it.
        QVERIFY2(filled ? fill_line(db, &error) : bool(ResultsDb::open(db, &error)), qPrintable(error));

        const QString html = _dir.filePath(filled ? "line.html" : "empty.html");
        const CtlRun made = run_ctl({"report", "--db", db, "--html", html});
        QVERIFY2(made.code == 0, qPrintable(made.out + made.err));
        QVERIFY2(made.out.startsWith("report written to " + html + (filled ? ": 90 runs" : ": 0 runs")),
                 qPrintable(made.out));
        QFile file(html);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString page = QString::fromUtf8(file.readAll());
        // The markup in a serial stays inside its JSON string.
        QVERIFY(!page.contains("document.title='owned'</script>"));

        const Rendered r = chromium(exe, {"--dump-dom"}, html, _dir.filePath("profile"));
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The page counts its own errors in an attribute. On failure the start of its error block
        // is printed as the reason.
        QVERIFY2(r.dom.contains("data-errors=\"0\""),
                 qPrintable(r.dom.section("<pre id=\"report-errors\">", 1).left(2000)));
        QVERIFY2(!r.dom.contains("<title>owned</title>"), "a serial's markup ran");
        // Captures the chart's id, its number of points and its painted count, in that attribute
        // order; [^>]* keeps a match inside one tag.
        static const QRegularExpression canvas_re(
            "<canvas id=\"(chart-[a-z]+)\"[^>]*data-points=\"(\\d+)\"[^>]*data-painted=\"(\\d+)\"");
        QStringList drawn;
        for (auto it = canvas_re.globalMatch(r.dom); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            QVERIFY2(m.captured(3).toInt() > 0, qPrintable(m.captured(1) + " has not been drawn"));
            // Painting is required in both rows, but points only with data: an empty database must
            // still give drawn charts, each with 0 points.
            QVERIFY2((m.captured(2).toInt() > 0) == filled,
                     qPrintable(m.captured(1) + ": " + m.captured(2) + " points"));
            drawn << m.captured(1);
        }
        // Fixes the set of charts and their order, and fails too if the pattern matched nothing
        // and the loop never ran.
        QCOMPARE(drawn,
                 (QStringList{"chart-day", "chart-plan", "chart-pareto", "chart-hour", "chart-speed", "chart-fps"}));
        if (filled) {
            // The failures table shows the board's texts as text.
            QVERIFY2(r.dom.contains("<td>KRL&lt;/script&gt;&lt;script&gt;document.title='owned'&lt;/script&gt;</td>"),
                     qPrintable(r.dom.section("<tbody>", 1).left(3000)));
            // Quotes need no escaping in a text node, so the DOM dump keeps them while the angle
            // brackets and the ampersand become entities.
            QVERIFY(r.dom.contains("step 3 failed: &lt;img src=x onerror=\"document.title='owned'\"&gt; &amp; more"));
            QVERIFY(!r.dom.contains("<img"));

            const QString shot = QDir::current().filePath("report-screenshot.png");
            // An earlier run's picture would satisfy the size check below, so it is removed first.
            QFile::remove(shot);
            const Rendered s =
                chromium(exe, {"--screenshot=" + shot, "--window-size=1280,1500"}, html, _dir.filePath("profile"));
            QVERIFY2(s.code == 0 && QFileInfo(shot).size() > 10000, qPrintable(s.err));
        }
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("no --html") << QStringList{} << 2 << "--html FILE is needed";
        QTest::newRow("bad --since") << QStringList{"--since", "last week", "--html", "x.html"} << 2
                                     << "--since: expected an ISO 8601 time";
        QTest::newRow("folder missing") << QStringList{"--html", "/nonexistent-dir/r.html"} << 4
                                        << "cannot write the report /nonexistent-dir/r.html: ";
    }
    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QVERIFY(_dir.isValid());
        const QString db = "sqlite:" + _dir.filePath("refused.sqlite");
        QString error;
        QVERIFY2(ResultsDb::open(db, &error), qPrintable(error));
        // Runs inside the temporary folder, so a relative x.html would land where the last check
        // looks for it.
        const CtlRun r = run_ctl(QStringList{"report", "--db", db} + args, 30000, _dir.path());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QVERIFY(!QFile::exists(_dir.filePath("x.html")));
    }
};

QTEST_GUILESS_MAIN(CtlReportTest)
#include "ctl_report_test.moc"
