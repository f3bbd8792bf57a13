// The communication log at high rates: the pane keeps the newest lines up to
// its limit, the session log file keeps every line (rotated by size, the
// newest files kept), "Clear Log" empties the pane only.

#include "app/communication_log.h"
#include "app/device_session.h"
#include "app/log_pane_layout.h"
#include "core/timings.h"
#include "support/fake_dialogs.h"
#include "window_probe.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>
#include <memory>

namespace {

// The lines of every session log file in `dir`, files in the order they were
// written (their names carry the session's start and the part number).
QStringList file_lines(const QString& dir, QStringList* names = nullptr)
{
    QStringList lines;
    const QStringList files = QDir(dir).entryList({QStringLiteral("session-*.log")}, QDir::Files, QDir::Name);
    if (names)
        *names = files;
    for (const QString& name : files) {
        QFile f(dir + QLatin1Char('/') + name);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll();
        if (!all.isEmpty() && !all.endsWith('\n'))
            lines << QStringLiteral("<unterminated line in %1>").arg(name);
        for (const QByteArray& l : all.split('\n'))
            if (!l.isEmpty())
                lines << QString::fromUtf8(l);
    }
    return lines;
}

PacketInfo packet(uint16_t sequence)
{
    PacketInfo info;
    info.cmd = 0x40;  // VERSION_GET_ALL; a bare session routes it nowhere: the line and the dump
    info.length = 3;
    info.sequence = sequence;
    return info;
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
    void pane_keeps_newest_file_keeps_every_line();
    void files_rotate_and_the_newest_are_kept();
    void clear_log_empties_the_pane_only();
    void unwritable_directory_is_reported_once();
    void pane_gone_first_file_goes_on();
    void stamps_are_local_time_of_day();
    void pane_rows_follow_the_lines_left();

private:
    std::unique_ptr<QTemporaryDir> state;
    QString log_dir() const { return state->path() + QStringLiteral("/lidar-test-tool"); }
    std::unique_ptr<DeviceSession> make_session()
    {
        auto s = std::make_unique<DeviceSession>();
        s->set_dialogs(std::make_unique<FakeDialogs>());
        return s;
    }
};

void CommunicationLogTest::init()
{
    state = std::make_unique<QTemporaryDir>();
    QVERIFY(state->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(state->path()));
    log_limits() = LogLimits();
    timings().log_refresh_ms = Timings().log_refresh_ms;
}

void CommunicationLogTest::cleanup()
{
    log_limits() = LogLimits();
    timings().log_refresh_ms = Timings().log_refresh_ms;
}

// A burst of lines faster than the pane's refresh: the pane (read back at
// once) holds the newest ones up to its limit with their colours; the file
// holds every line, in order, with the same time stamps and texts.
void CommunicationLogTest::pane_keeps_newest_file_keeps_every_line()
{
    log_limits().pane_lines = 40;
    auto session = make_session();
    QCOMPARE(QDir::cleanPath(session_log_directory()), QDir::cleanPath(log_dir()));
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 3)
            session->log_error(QStringLiteral("error %1 <b>").arg(i));
        else if (i % 10 == 7)
            session->on_data_received(QByteArray(3, char(i)), packet(uint16_t(i)));
        else
            session->log_info(QStringLiteral("line %1").arg(i));
    }
    const QVector<LogLine> pane = log_lines(session->log_pane());
    QCOMPARE(pane.size(), 40);
    QCOMPARE(pane.last().text, QStringLiteral("[i] line 99"));
    QCOMPARE(pane.last().color, QStringLiteral("#666666"));
    for (const LogLine& l : pane) {
        QVERIFY(l.stamped);
        if (l.text.startsWith(QStringLiteral("[X] error")))
            QCOMPARE(l.color, QStringLiteral("#cc0000"));
        if (l.text.startsWith(QStringLiteral("← VERSION_GET_ALL")))
            QCOMPARE(l.color, QStringLiteral("#00aa00"));
    }

    // Unread, a line reaches the pane by itself (the next pass of the event
    // loop, or the next refresh under a stream).
    // A long burst goes in a slice per pass until none is left.
    QTextEdit* widget = session->log_pane();
    for (int i = 0; i < 1000; ++i)
        session->log_info(QStringLiteral("burst %1").arg(i));
    session->log_info(QStringLiteral("last"));
    QTRY_VERIFY(widget->document()->lastBlock().text().endsWith(QStringLiteral("] [i] last")));
    QVERIFY(widget->document()->lastBlock().previous().text().endsWith(QStringLiteral("] [i] burst 999")));

    session.reset();  // the file has every line once the session is gone
    const QStringList file = file_lines(log_dir());
    QCOMPARE(file.size(), 80 + 10 + 2 * 10 + 1000 + 1);  // info, error, packet line and dump, burst, "last"
    QCOMPARE(unstamped(file.first()), QStringLiteral("[i] line 0"));
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[X\\] error 3 <b>$")).match(file[3]).hasMatch());
    QCOMPARE(unstamped(file[7]), QStringLiteral("← VERSION_GET_ALL (seq=7, len=3)"));
    QCOMPARE(unstamped(file[8]), QStringLiteral("[i] RX Data (3 bytes): 07 07 07"));
    // The pane's lines are the file's newest lines, time stamps included.
    QStringList pane_texts;
    for (const LogLine& l : pane)
        pane_texts << l.text;
    QStringList tail;
    const int before_burst = 80 + 10 + 2 * 10;
    for (int i = before_burst - pane.size(); i < before_burst; ++i)
        tail << unstamped(file[i]);
    QCOMPARE(pane_texts, tail);
}

// Files are closed at their size limit (never inside a line) and only the
// newest ones stay; together they hold the newest lines without a gap.
void CommunicationLogTest::files_rotate_and_the_newest_are_kept()
{
    log_limits().file_bytes = 1000;
    log_limits().files_kept = 3;
    QVERIFY(QDir().mkpath(log_dir()));
    // An older session's file, which rotation removes in time, and a file
    // that is no session log and is never touched.
    QFile old(log_dir() + QStringLiteral("/session-20000101-000000-000-1-001.log"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("[00:00:00.000] [i] old\n");
    QVERIFY(old.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    old.close();
    QFile other(log_dir() + QStringLiteral("/notes.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();

    {
        CommunicationLog log;
        for (int i = 0; i < 200; ++i)
            log.info(QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')));  // 32 bytes with the line break
    }

    QStringList names;
    const QStringList file = file_lines(log_dir(), &names);
    QCOMPARE(names.size(), 3);
    QVERIFY(!names.contains(QFileInfo(old).fileName()));
    QVERIFY(other.exists());
    for (const QString& name : names)
        QVERIFY(QFileInfo(log_dir() + QLatin1Char('/') + name).size() <= 1000);
    QVERIFY(file.size() > 2 * (1000 / 32));  // two full files and the one being written
    for (int i = 0; i < file.size(); ++i)
        QCOMPARE(unstamped(file[i]), QStringLiteral("[i] line %1").arg(200 - file.size() + i, 3, 10, QLatin1Char('0')));
}

void CommunicationLogTest::clear_log_empties_the_pane_only()
{
    auto session = make_session();
    for (int i = 0; i < 30; ++i)
        session->log_info(QStringLiteral("line %1").arg(i));
    session->clear_log();
    QCOMPARE(log_texts(session->log_pane()), QStringList{QStringLiteral("[i] Log cleared")});
    session->log_info(QStringLiteral("after"));
    QCOMPARE(log_texts(session->log_pane()), QStringList({QStringLiteral("[i] Log cleared"), QStringLiteral("[i] after")}));
    session.reset();
    const QStringList file = file_lines(log_dir());
    QCOMPARE(file.size(), 32);
    QCOMPARE(unstamped(file[29]), QStringLiteral("[i] line 29"));
    QCOMPARE(unstamped(file[30]), QStringLiteral("[i] Log cleared"));
}

// A state directory that cannot be made: the pane says so once, the log goes on.
void CommunicationLogTest::unwritable_directory_is_reported_once()
{
    QFile blocker(log_dir());  // a file where the directory belongs
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CommunicationLog log;
    log.info(QStringLiteral("first"));
    log.flush_file();
    for (int i = 0; i < 5; ++i)
        log.info(QStringLiteral("again"));
    const QStringList texts = log_texts(log.pane());
    QCOMPARE(texts.size(), 7);
    QCOMPARE(texts[0], QStringLiteral("[i] first"));
    QVERIFY2(texts[1].startsWith(QStringLiteral("[X] Session log file not written: ") + log_dir()), qPrintable(texts[1]));
    QCOMPARE(texts.filter(QStringLiteral("Session log")).size(), 1);
    QCOMPARE(texts.last(), QStringLiteral("[i] again"));
}

// The window may delete the pane (with lines still waiting for it) before the
// session goes: the log then writes its file only.
void CommunicationLogTest::pane_gone_first_file_goes_on()
{
    {
        CommunicationLog log;
        QTextEdit* pane = log.pane();
        for (int i = 0; i < 5000; ++i)
            log.info(QStringLiteral("line %1").arg(i));
        QVERIFY(log.pane_behind());  // the command link would hold its frames back now
        delete pane;
        QVERIFY(!log.pane_behind());  // ... but never for a pane that is gone
        log.info(QStringLiteral("after"));
        log.clear();
        QVERIFY(!log.pane());
    }
    const QStringList file = file_lines(log_dir());
    QCOMPARE(file.size(), 5002);
    QCOMPARE(unstamped(file.last()), QStringLiteral("[i] Log cleared"));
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
    const QTime before = QTime::currentTime();
    log.info(QStringLiteral("now"));
    const QTime after = QTime::currentTime();
    const QString line = log.pane()->document()->firstBlock().text();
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
             qPrintable(QStringLiteral("%1 not within %2..%3").arg(line, before.toString("HH:mm:ss.zzz"), after.toString("HH:mm:ss.zzz"))));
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
    QTextEdit* pane = log.pane();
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
