// The communication log at high rates: the pane keeps the newest lines up to
// its limit, "Clear Log" empties it, and saving writes exactly the lines the
// pane holds.

#include "app/log_pane.h"
#include "app/log_pane_layout.h"
#include "core/timings.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "support/fake_dialogs.h"
#include "support/window_probe.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>
#include <memory>

namespace {

// The lines of a saved log file; a last line without its line break is marked.
QStringList file_lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<cannot read %1>").arg(path)};
    const QByteArray all = f.readAll();
    QStringList lines;
    if (all.isEmpty())
        return lines;
    if (!all.endsWith('\n'))
        lines << QStringLiteral("<unterminated last line>");
    for (const QByteArray& l : all.left(all.size() - 1).split('\n'))
        lines << QString::fromUtf8(l);
    return lines;
}

// The pane's lines as it shows them, time stamps included.
QStringList pane_lines(QTextEdit* pane)
{
    QStringList out;
    if (pane->document()->isEmpty())
        return out;
    for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

PacketInfo packet(uint16_t sequence)
{
    PacketInfo info;
    info.cmd = 0x40;  // VERSION_GET_ALL; a bare session routes it nowhere: the line and the dump
    info.length = 3;
    info.sequence = sequence;
    return info;
}

// The pane with every line logged so far in it.
QTextEdit* shown(LogPane& pane, CommunicationLog& log)
{
    log.flush();
    return &pane;
}

QString unstamped(const QString& line)
{
    return line.mid(QStringLiteral("[00:00:00.000] ").size());
}

}  // namespace

class CommunicationLogTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pane_keeps_newest_and_saving_writes_them();
    void clear_log_empties_the_pane();
    void failed_save_keeps_every_line_data();
    void failed_save_keeps_every_line();
    void pane_gone_first_log_goes_on();
    void stamps_are_local_time_of_day();
    void each_level_keeps_its_marker_data();
    void each_level_keeps_its_marker();
    void pane_rows_follow_the_lines_left();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DeviceSession> make_session()
    {
        auto s = std::make_unique<DeviceSession>();
        s->set_dialogs(std::make_unique<FakeDialogs>());
        return s;
    }
};

void CommunicationLogTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    log_limits() = LogLimits();
    timings().log_refresh_ms = Timings().log_refresh_ms;
}

void CommunicationLogTest::cleanup()
{
    log_limits() = LogLimits();
    timings().log_refresh_ms = Timings().log_refresh_ms;
}

// A burst of lines faster than the pane's refresh: the pane (read back at
// once) holds the newest ones up to its limit with their colours; a saved
// file holds exactly those lines, time stamps included, lines still waiting
// for the pane as well.
void CommunicationLogTest::pane_keeps_newest_and_saving_writes_them()
{
    log_limits().pane_lines = 40;
    auto session = make_session();
    LogPane pane(session->log());
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 3)
            session->log_error(QStringLiteral("error %1 <b>").arg(i));
        else if (i % 10 == 7)
            session->on_data_received(QByteArray(3, char(i)), packet(uint16_t(i)));
        else
            session->log_info(QStringLiteral("line %1").arg(i));
    }
    const QVector<PaneLine> held = log_lines(shown(pane, session->log()));
    QCOMPARE(held.size(), 40);
    QCOMPARE(held.last().text, QStringLiteral("[i] line 99"));
    QCOMPARE(held.last().color, QStringLiteral("#666666"));
    for (const PaneLine& l : held) {
        QVERIFY(l.stamped);
        if (l.text.startsWith(QStringLiteral("[X] error")))
            QCOMPARE(l.color, QStringLiteral("#cc0000"));
        if (l.text.startsWith(QStringLiteral("← VERSION_GET_ALL")))
            QCOMPARE(l.color, QStringLiteral("#00aa00"));
    }

    // Unread, a line reaches the pane by itself (the next pass of the event
    // loop, or the next refresh under a stream).
    // A long burst goes in a slice per pass until none is left.
    QTextEdit* widget = &pane;
    for (int i = 0; i < 1000; ++i)
        session->log_info(QStringLiteral("burst %1").arg(i));
    session->log_info(QStringLiteral("last"));
    QTRY_VERIFY(widget->document()->lastBlock().text().endsWith(QStringLiteral("] [i] last")));
    QVERIFY(widget->document()->lastBlock().previous().text().endsWith(QStringLiteral("] [i] burst 999")));

    // Saved: the pane's lines, in order, as shown; also those that have not
    // reached the pane yet.
    for (int i = 0; i < 30; ++i)
        session->log_info(QStringLiteral("waiting %1 <i>").arg(i));
    const QString path = dir->filePath(QStringLiteral("saved.log"));
    QString error;
    QCOMPARE(pane.save(path, &error), 40);
    QVERIFY(error.isEmpty());
    const QStringList saved = file_lines(path);
    QCOMPARE(saved, pane_lines(shown(pane, session->log())));
    QCOMPARE(saved.size(), 40);
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[i\\] waiting 29 <i>$"))
                .match(saved.last())
                .hasMatch());
    QCOMPARE(unstamped(saved[8]), QStringLiteral("[i] burst 999"));
    QCOMPARE(unstamped(saved[9]), QStringLiteral("[i] last"));

    // Saving again over the file replaces it.
    session->clear_log();
    QCOMPARE(pane.save(path, &error), 1);
    QCOMPARE(file_lines(path).size(), 1);
    QCOMPARE(unstamped(file_lines(path).first()), QStringLiteral("[i] Log cleared"));
}

void CommunicationLogTest::clear_log_empties_the_pane()
{
    auto session = make_session();
    LogPane pane(session->log());
    for (int i = 0; i < 30; ++i)
        session->log_info(QStringLiteral("line %1").arg(i));
    session->clear_log();
    QCOMPARE(log_texts(shown(pane, session->log())), QStringList{QStringLiteral("[i] Log cleared")});
    session->log_info(QStringLiteral("after"));
    QCOMPARE(log_texts(shown(pane, session->log())),
             QStringList({QStringLiteral("[i] Log cleared"), QStringLiteral("[i] after")}));
}

// A file that cannot be written: the reason comes back, the pane keeps
// every line, and a file already at that place is left as it was.
void CommunicationLogTest::failed_save_keeps_every_line_data()
{
    QTest::addColumn<QString>("path");  // below the test's directory
    QTest::newRow("no such directory") << QStringLiteral("missing/saved.log");
    QTest::newRow("a directory") << QStringLiteral("folder");
    QTest::newRow("below a file") << QStringLiteral("plain.txt/saved.log");
}

void CommunicationLogTest::failed_save_keeps_every_line()
{
    QFETCH(QString, path);
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("folder")));
    QFile plain(dir->filePath(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("kept\n");
    plain.close();

    CommunicationLog log;
    LogPane pane(log);
    for (int i = 0; i < 20; ++i)
        log.info(QStringLiteral("line %1").arg(i));
    const QStringList before = pane_lines(shown(pane, log));
    QString error;
    QCOMPARE(pane.save(dir->filePath(path), &error), -1);
    QVERIFY(!error.isEmpty());
    QCOMPARE(pane_lines(shown(pane, log)), before);
    QCOMPARE(file_lines(plain.fileName()), QStringList{QStringLiteral("kept")});
    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("folder"))).isDir());
}

// The window may delete the pane (with lines still waiting for it) before the
// session goes: the log then takes lines without a view, as in a program
// without a window, and still reports every line.
void CommunicationLogTest::pane_gone_first_log_goes_on()
{
    CommunicationLog log;
    int reported = 0;
    QObject::connect(&log, &CommunicationLog::line_added, [&reported] { ++reported; });
    auto* pane = new LogPane(log);
    for (int i = 0; i < 5000; ++i)
        log.info(QStringLiteral("line %1").arg(i));
    QVERIFY(log.view_behind());  // the command link would hold its frames back now
    delete pane;
    QVERIFY(!log.view_behind());  // ... but never for a pane that is gone
    log.info(QStringLiteral("after"));
    log.clear();
    log.flush();
    QCOMPARE(log.shown_lines(), 0);
    QCOMPARE(reported, 5000 + 1 + 1);  // "after" and "Log cleared"
}

// The stamp is the local time of day, also in a zone half an hour off UTC,
// cut (never rounded) to milliseconds: between the clock read before and after.
void CommunicationLogTest::stamps_are_local_time_of_day()
{
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "XST-5:30");
    tzset();
    // The log looks the zone up once a second: start in a fresh second.
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    while (QDateTime::currentMSecsSinceEpoch() / 1000 == second)
        QThread::msleep(5);
    CommunicationLog log;
    LogPane pane(log);
    const QTime before = QTime::currentTime();
    log.info(QStringLiteral("now"));
    const QTime after = QTime::currentTime();
    const QString line = shown(pane, log)->document()->firstBlock().text();
    if (old_tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old_tz);
    tzset();
    const QTime stamp = QTime::fromString(line.mid(1, 12), QStringLiteral("HH:mm:ss.zzz"));
    QVERIFY2(stamp.isValid(), qPrintable(line));
    if (after < before)
        QSKIP("midnight passed during the test");
    QVERIFY2(before <= stamp && stamp <= after,
             qPrintable(QStringLiteral("%1 not within %2..%3")
                            .arg(line, before.toString("HH:mm:ss.zzz"), after.toString("HH:mm:ss.zzz"))));
}

void CommunicationLogTest::each_level_keeps_its_marker_data()
{
    QTest::addColumn<Level>("level");
    QTest::addColumn<QString>("shown");
    QTest::newRow("info") << Level::Info << "[i] PASS: Motor stopped";
    QTest::newRow("warning") << Level::Warning << "[!] PASS: Motor stopped";
    QTest::newRow("error") << Level::Error << "[X] PASS: Motor stopped";
    QTest::newRow("success") << Level::Success << "PASS: Motor stopped";
}

// A line keeps its level from whoever made it (a codec, a flow) to the view:
// the marker and the colour follow it.
void CommunicationLogTest::each_level_keeps_its_marker()
{
    QFETCH(Level, level);
    QFETCH(QString, shown);
    CommunicationLog log;
    QList<LogLine> added;
    connect(&log, &CommunicationLog::line_added, this, [&added](const LogLine& l) { added << l; });
    log.append(LogLine{level, QStringLiteral("PASS: Motor\nstopped")});
    QCOMPARE(added.size(), 1);
    QCOMPARE(added[0].level, level);
    QCOMPARE(unstamped(added[0].text), shown);
}

QTEST_MAIN(CommunicationLogTest)
#include "communication_log_test.moc"

// The pane lays out only the rows it paints: after the oldest lines left, a
// row's place, what a click there hits, the scroll range and a mouse
// selection still follow the lines now in the pane.
void CommunicationLogTest::pane_rows_follow_the_lines_left()
{
    log_limits().pane_lines = 500;
    timings().log_refresh_ms = 0;
    CommunicationLog log;
    LogPane log_view(log);
    QTextEdit* pane = &log_view;
    pane->setMaximumHeight(QWIDGETSIZE_MAX);
    pane->resize(600, 300);
    pane->show();
    QVERIFY(QTest::qWaitForWindowExposed(pane));
    for (int i = 0; i < 1300; ++i)
        log.info(QStringLiteral("line %1").arg(i, 4, 10, QLatin1Char('0')));
    QCoreApplication::processEvents();
    QTextDocument* doc = pane->document();
    QCOMPARE(doc->blockCount(), 500);
    auto* layout = qobject_cast<LogPaneLayout*>(doc->documentLayout());
    QVERIFY(layout);
    const qreal row = layout->row_height();
    const qreal margin = doc->documentMargin();
    QCOMPARE(layout->documentSize().height(), 2 * margin + 500 * row);

    // The view ends at the newest line, and the row at each place is the line
    // with that number, whatever left above it.
    QScrollBar* bar = pane->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    for (int n : {0, 1, 250, 499}) {
        const QTextBlock b = doc->findBlockByNumber(n);
        QCOMPARE(layout->blockBoundingRect(b).top(), margin + n * row);
        const int hit = layout->hitTest(QPointF(margin + 1, margin + n * row + row / 2), Qt::FuzzyHit);
        QCOMPARE(doc->findBlock(hit).blockNumber(), n);
    }
    QCOMPARE(layout->hitTest(QPointF(margin + 1, margin + 500 * row + 1), Qt::ExactHit), -1);
    QVERIFY(doc->lastBlock().text().endsWith(QStringLiteral("line 1299")));

    // A drag across the top visible row selects that row's text.
    bar->setValue(0);
    QCoreApplication::processEvents();
    QWidget* view = pane->viewport();
    const int y = int(margin + row / 2);
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(int(margin) + 1, y));
    QMouseEvent drag(QEvent::MouseMove, QPointF(view->width() - 2, y), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &drag);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(view->width() - 2, y));
    QVERIFY2(pane->textCursor().selectedText().endsWith(QStringLiteral("[i] line 0800")),
             qPrintable(pane->textCursor().selectedText()));

    // Painting the first and the last rows lays out only what it shows.
    QImage image(pane->viewport()->size(), QImage::Format_ARGB32);
    pane->viewport()->render(&image);
    int laid_out = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        laid_out += b.layout() && b.layout()->lineCount() > 0;
    QVERIFY2(laid_out < 60, qPrintable(QString::number(laid_out)));

    // A line far wider than the pane: once painted the pane scrolls sideways,
    // and still shows the newest line from its time stamp on, in full.
    log.info(QString(400, QLatin1Char('x')));
    pane->viewport()->render(&image);
    QCoreApplication::processEvents();
    QVERIFY(pane->horizontalScrollBar()->maximum() > 0);
    QCOMPARE(pane->horizontalScrollBar()->value(), 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Cleared, the pane keeps its layout and starts at the top again.
    log.clear();
    QCOMPARE(qobject_cast<LogPaneLayout*>(doc->documentLayout()), layout);
    QCOMPARE(log_texts(pane), QStringList{QStringLiteral("[i] Log cleared")});
    QCOMPARE(layout->documentSize().height(), 2 * margin + row);
}
