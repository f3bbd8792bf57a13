// liblidar inside a Qt program: the program's own QCoreApplication runs, and
// the library runs its objects on a thread of its own beside it; a blocking
// call from the program's thread neither needs nor disturbs its event loop.

#include "lidar/lidar.h"
#include "sim_process.h"

#include <QTimer>
#include <QtTest>

class LiblidarQtTest : public QObject {
    Q_OBJECT

private slots:
    void calls_from_a_qt_program();
};

void LiblidarQtTest::calls_from_a_qt_program()
{
    SimProcess sim({"--rate", "400"});
    lidar::BoardOptions quick;
    quick.reply_timeout_s = 0.5;
    lidar::Board board("127.0.0.1", sim.command_port, quick);
    QCOMPARE(QString::fromStdString(board.info().serial), QStringLiteral("KRL2612150001"));

    lidar::ScanStream stream(sim.scan_port);
    board.scan_start();
    const std::optional<lidar::Scan> frame = stream.next(5.0);
    QVERIFY(frame.has_value());
    QVERIFY(frame->size() > 0);
    board.scan_stop();

    // The program's own loop still runs its timers.
    bool fired = false;
    QTimer::singleShot(0, this, [&fired] { fired = true; });
    QTRY_VERIFY(fired);
}

QTEST_GUILESS_MAIN(LiblidarQtTest)
#include "liblidar_qt_test.moc"
