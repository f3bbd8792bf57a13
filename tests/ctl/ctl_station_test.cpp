// lidarctl station and results end to end: the real program against a line
// of simulated boards on loopback, its results in SQLite (and in PostgreSQL
// when the test script started a server), and the way each kind of trouble
// (a faulty board, an unreachable one, a bad plan, a database that cannot
// take the run) shows in the exit code and in what is recorded.

#include "ctl_runner.h"
#include "link/tcp_command.h"
#include "station/results_db.h"
#include "support/free_ports.h"
#include "support/junit_schema.h"
#include "support/sim_line.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* PG_ENV = "LIDAR_TEST_PG_URL";

// A short plan: every check but the upgrade, the motor test's pauses shortened
// by the station's test options, half a second of stream.
QByteArray short_plan(const QString& name, const QString& firmware)
{
    return QStringLiteral("name = \"%1\"\n"
                          "[limits]\n"
                          "reply_timeout_s = 0.5\n"
                          "connect_timeout_s = 1.0\n"
                          "board_time_limit_s = 30\n"
                          "[info]\n"
                          "firmware = \"%2\"\n"
                          "[config]\n"
                          "mask = \"255.255.255.0\"\n"
                          "[motor_test]\n"
                          "tolerance_hz = 1.0\n"
                          "[stream]\n"
                          "seconds = 0.5\n"
                          "min_fps = 5\n")
        .arg(name, firmware)
        .toUtf8();
}

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

QString target_of(const SimLine& line, int i)
{
    const SimLine::Board b = line.board(i);
    return QStringLiteral("%1:%2").arg(QString::fromStdString(b.host)).arg(b.command_port);
}

// A line whose motors settle within the shortened pause.
void quick_motors(SimLine& line)
{
    for (int i = 0; i < line.size(); ++i)
        line.options(i).motor_time_constant_s = 0.02;
}

QString firmware_of(SimLine& line)
{
    const std::array<uint8_t, 4> v = line.device(0).firmware_version();
    return QStringLiteral("v%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

QStringList short_timing_args(uint16_t scan_port)
{
    return {QStringLiteral("--scan-port"),         QString::number(scan_port),
            QStringLiteral("--motor-settle"),      QStringLiteral("0.2"),
            QStringLiteral("--motor-stop-settle"), QStringLiteral("0.05")};
}

QMap<QString, QString> step_verdicts(const QJsonObject& run)
{
    QMap<QString, QString> v;
    for (const QJsonValue& s : run.value(QStringLiteral("steps")).toArray())
        v.insert(s[QStringLiteral("name")].toString(), s[QStringLiteral("verdict")].toString());
    return v;
}

// lidarctl run on a pseudo-terminal of 120 × 40, as an operator runs it:
// what it drew (carriage returns dropped) and its exit code.
CtlRun run_ctl_on_terminal(const QStringList& args, bool no_color, int timeout_ms)
{
    // Everything the child needs is made before the fork.
    std::vector<QByteArray> argv_bytes{QByteArray(LIDARCTL)};
    for (const QString& a : args)
        argv_bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argv_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env_bytes;
    for (const QString& e : QProcess::systemEnvironment())
        if (!e.startsWith(QLatin1String("NO_COLOR=")) && !e.startsWith(QLatin1String("TERM=")))
            env_bytes.push_back(e.toLocal8Bit());
    env_bytes.push_back("TERM=xterm");
    if (no_color)
        env_bytes.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (QByteArray& e : env_bytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    CtlRun r;
    int master = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return r;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QByteArray out;
    QElapsedTimer t;
    t.start();
    int status = 0;
    bool ended = false;
    while (t.elapsed() < timeout_ms) {
        QTest::qWait(10);  // the simulated boards answer meanwhile
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            out.append(buf, int(n));
        if (ended)
            break;  // read once more after the end: the last of it
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.err = QStringLiteral("<lidarctl did not end within %1 ms>").arg(timeout_ms);
    }
    ::close(master);
    r.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = QString::fromUtf8(out).remove(QLatin1Char('\r'));
    return r;
}

QString without_colour(QString text)
{
    static const QRegularExpression sgr(QStringLiteral("\033\\[[0-9;]*m"));
    return text.remove(sgr);
}

int count_rows(const QString& sqlite_file, const QString& table)
{
    const QString name = QStringLiteral("count-") + QUuid::createUuid().toString();
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(sqlite_file);
        QSqlQuery q(db);
        if (db.open() && q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) && q.next())
            n = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    return n;
}

// A TCP relay to a server that can go silent: frozen, it keeps every
// connection open and passes nothing on in either direction (a dropped Wi-Fi
// link, a failover), and new connections are accepted and left unanswered.
class FreezingProxy : public QObject {
public:
    bool frozen = false;

    FreezingProxy(const QString& host, quint16 port) : host_(host), port_(port) {}
    bool listen()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = server_.nextPendingConnection()) {
                auto* out = new QTcpSocket(in);
                out->connectToHost(host_, port_);
                auto relay = [this](QTcpSocket* from, QTcpSocket* to) {
                    if (!frozen && to->state() == QAbstractSocket::ConnectedState)
                        to->write(from->readAll());
                };
                QObject::connect(in, &QTcpSocket::readyRead, out, [=] { relay(in, out); });
                QObject::connect(out, &QTcpSocket::readyRead, in, [=] { relay(out, in); });
                QObject::connect(out, &QTcpSocket::connected, in, [=] { relay(in, out); });
                QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            }
        });
        return server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    QString host_;
    quint16 port_;
};

}  // namespace

class CtlStationTest : public QObject {
    Q_OBJECT

private slots:
    void line_with_one_faulty_board_data();
    void line_with_one_faulty_board();
    void unreachable_board_data();
    void unreachable_board();
    void board_short_of_the_line_data();
    void board_short_of_the_line();
    void bad_plan_touches_no_board_data();
    void bad_plan_touches_no_board();
    void results_that_cannot_be_recorded_data();
    void results_that_cannot_be_recorded();
    void frozen_database_link_data();
    void frozen_database_link();
    void damaged_frames_fail_the_board_data();
    void damaged_frames_fail_the_board();
    void failing_step_data();
    void failing_step();
    void reply_times_data();
    void reply_times();
    void junit_path_checked_first();
    void board_table_data();
    void board_table();
    void operator_loop();
    void loop_starts_when_the_fixture_is_full();
};

void CtlStationTest::line_with_one_faulty_board_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("discover");
    QTest::newRow("sqlite, boards named") << "sqlite" << false;
    QTest::newRow("sqlite, boards discovered") << "sqlite" << true;
    QTest::newRow("postgresql, boards named") << "postgresql" << false;
}

// Four boards at once, named or found by one discovery exchange, the third
// refusing the motor's speed command: its motor test fails and is recorded so,
// the other three pass, the run exits 1, and `results` lists the four rows.
void CtlStationTest::line_with_one_faulty_board()
{
    QFETCH(QString, backend);
    QFETCH(bool, discover);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString db_url;
    if (backend == QLatin1String("postgresql")) {
        db_url = qEnvironmentVariable(PG_ENV);
        if (db_url.isEmpty())
            QSKIP("LIDAR_TEST_PG_URL is not set: no PostgreSQL server to test against (scripts/test starts one)");
    } else {
        db_url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("results.sqlite"));
    }
    constexpr int FAULTY = 2;
    const uint16_t scan_port = free_udp_port();
    SimLine line(4, scan_port);
    quick_motors(line);
    line.options(FAULTY).faults.nack_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM};
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());

    // A plan name of its own keeps this run's rows apart on a shared server.
    const QString plan_name = QStringLiteral("line-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), short_plan(plan_name, firmware_of(line)));
    QVERIFY(!plan.isEmpty());
    const QString junit = dir.filePath(QStringLiteral("report.xml"));
    const QString since = QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODateWithMs);

    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     db_url,
                     QStringLiteral("--parallel"),
                     QStringLiteral("4"),
                     QStringLiteral("--junit"),
                     junit,
                     QStringLiteral("--json")};
    args << short_timing_args(scan_port);
    if (discover) {
        args << QStringLiteral("--discover") << QStringLiteral("--discover-target")
             << QString::fromLatin1(SimLine::DISCOVERY_BROADCAST) << QStringLiteral("--discover-port")
             << QString::number(line.discovery_port()) << QStringLiteral("--discover-local-port") << QStringLiteral("0")
             << QStringLiteral("--discover-timeout") << QStringLiteral("0.5");
    } else {
        for (int i = 0; i < line.size(); ++i)
            args << target_of(line, i);
    }
    const CtlRun r = run_ctl(args, 60000);
    QVERIFY2(r.code == 1, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    const QVector<QJsonObject> rows = r.json();
    QCOMPARE(rows.size(), 4);
    for (const QJsonObject& row : rows) {
        int i = -1;
        for (int k = 0; k < line.size(); ++k)
            if (row[QStringLiteral("board")].toString() == target_of(line, k))
                i = k;
        QVERIFY2(i >= 0, qPrintable(row[QStringLiteral("board")].toString()));
        QVERIFY(row[QStringLiteral("recorded")].toBool());
        QCOMPARE(row[QStringLiteral("mac")].toString(), QString::fromStdString(line.board(i).mac));
        QCOMPARE(row[QStringLiteral("serial")].toString(), QString::fromStdString(line.board(i).serial));
        QCOMPARE(row[QStringLiteral("firmware_before")].toString(), firmware_of(line));
        QCOMPARE(row[QStringLiteral("plan_name")].toString(), plan_name);
        const QMap<QString, QString> steps = step_verdicts(row);
        QCOMPARE(steps.keys(), (QStringList{"config", "info", "motor_test", "stream"}));
        QCOMPARE(steps.value("motor_test"), QString(i == FAULTY ? "fail" : "pass"));
        QCOMPARE(row[QStringLiteral("ok")].toBool(), i != FAULTY);
        QCOMPARE(row[QStringLiteral("verdict")].toString(), QString(i == FAULTY ? "fail" : "pass"));
        // The faulty board's refusal did not hold the others back: their
        // streams were measured in full.
        if (i != FAULTY)
            QCOMPARE(steps.value("stream"), QStringLiteral("pass"));
    }
    QVERIFY2(r.err.contains(target_of(line, FAULTY) + QStringLiteral(": motor_test:")), qPrintable(r.err));

    QFile report(junit);
    QVERIFY(report.open(QIODevice::ReadOnly));
    QCOMPARE(report.readAll().count("<failure"), 1);

    // results: the four rows, newest first; one board by its MAC.
    const CtlRun all = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db_url, QStringLiteral("--since"),
                                since, QStringLiteral("--json")});
    QCOMPARE(all.code, 0);
    int ours = 0;
    QString previous_start = QStringLiteral("9999");
    for (const QJsonObject& row : all.json()) {
        if (row[QStringLiteral("plan_name")].toString() != plan_name)
            continue;  // another station on the same server
        ++ours;
        QVERIFY(row[QStringLiteral("started")].toString() <= previous_start);
        previous_start = row[QStringLiteral("started")].toString();
    }
    QCOMPARE(ours, 4);
    const QString faulty_mac = QString::fromStdString(line.board(FAULTY).mac);
    const CtlRun one = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db_url, QStringLiteral("--mac"),
                                faulty_mac.toLower(), QStringLiteral("--limit"), QStringLiteral("1")});
    QCOMPARE(one.code, 0);
    const QStringList lines = one.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);  // a header, then the run
    QVERIFY2(lines[0].startsWith(QLatin1String("ID ")) && lines[0].contains(QLatin1String("VERDICT")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].contains(faulty_mac) && lines[1].contains(QStringLiteral("FAIL")) &&
                 lines[1].contains(QStringLiteral("motor_test=fail")) && lines[1].contains(plan_name),
             qPrintable(lines[1]));
}

void CtlStationTest::unreachable_board_data()
{
    QTest::addColumn<bool>("refuse_connection");
    QTest::addColumn<QString>("failed_step");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("skipped");
    QTest::newRow("nothing listens") << true << "connect"
                                     << "unreachable" << QStringList{"info", "config", "motor_test", "stream"};
    QTest::newRow("silent to the motor test") << false << "motor_test"
                                              << "error" << QStringList{"stream"};
}

// A board that cannot be reached is unreachable; one that stops answering
// half-way is an error. Either way the steps it never reached are skipped,
// the board beside it still passes, and the station exits 3.
void CtlStationTest::unreachable_board()
{
    QFETCH(bool, refuse_connection);
    QFETCH(QString, failed_step);
    QFETCH(QString, verdict);
    QFETCH(QStringList, skipped);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(2, scan_port);
    quick_motors(line);
    if (!refuse_connection)
        line.options(1).faults.silent_codes = {TcpCommand::LIDAR_GET_MOTOR_STATUS, TcpCommand::LIDAR_SET_MOTOR_PWM};
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString dead = refuse_connection ? QStringLiteral("127.0.0.1:%1").arg(free_tcp_port()) : target_of(line, 1);

    const QString db = dir.filePath(QStringLiteral("results.sqlite"));
    const QString plan =
        write_file(dir, QStringLiteral("plan.toml"), short_plan(QStringLiteral("reach"), firmware_of(line)));
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     db,
                     QStringLiteral("--parallel"),
                     QStringLiteral("2"),
                     QStringLiteral("--json")};
    args << short_timing_args(scan_port) << target_of(line, 0) << dead;
    const CtlRun r = run_ctl(args, 60000);
    QVERIFY2(r.code == 3, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(r.json().size(), 2);
    for (const QJsonObject& row : r.json()) {
        if (row[QStringLiteral("board")].toString() != dead) {
            QCOMPARE(row[QStringLiteral("verdict")].toString(), QStringLiteral("pass"));
            continue;
        }
        QCOMPARE(row[QStringLiteral("verdict")].toString(), verdict);
        QVERIFY(row[QStringLiteral("recorded")].toBool());
        const QMap<QString, QString> steps = step_verdicts(row);
        QCOMPARE(steps.value(failed_step), verdict);
        for (const QString& s : skipped)
            QCOMPARE(steps.value(s), QStringLiteral("skipped"));
        // Each skipped step names the cause, not a vaguer echo of it.
        for (const QJsonValue& s : row.value(QStringLiteral("steps")).toArray()) {
            if (s[QStringLiteral("verdict")].toString() == QLatin1String("skipped") && refuse_connection)
                QVERIFY2(s[QStringLiteral("message")].toString().contains(QStringLiteral("Connection refused")),
                         qPrintable(s[QStringLiteral("message")].toString()));
        }
    }
    QVERIFY2(r.err.contains(dead + QStringLiteral(": ") + failed_step), qPrintable(r.err));

    // Recorded as such.
    const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db, QStringLiteral("--json")});
    QCOMPARE(listed.code, 0);
    QCOMPARE(listed.json().size(), 2);
    int not_passed = 0;
    for (const QJsonObject& row : listed.json())
        not_passed += row[QStringLiteral("verdict")].toString() == verdict;
    QCOMPARE(not_passed, 1);
}

void CtlStationTest::board_short_of_the_line_data()
{
    QTest::addColumn<QString>("expect");   // --expect N; empty: none
    QTest::addColumn<QByteArray>("line");  // the plan's [line] table; %1..%3 stand for the boards' addresses
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("missing");  // the missing run's board; empty: none
    QTest::newRow("--expect 3") << "3" << QByteArray() << 3 << "slot 3";
    QTest::newRow("[line] boards = 3") << "" << QByteArray("[line]\nboards = 3\n") << 3 << "slot 3";
    QTest::newRow("[line] slots name the silent one")
        << "" << QByteArray("[line]\nslots = [\"%1\", \"%2\", \"%3\"]\n") << 3 << "%2:6000";
    QTest::newRow("no size given: the count is said") << "" << QByteArray() << 0 << "";
}

// Three boards, the middle one silent to discovery: with the line's size
// known, it is a run of its own (verdict missing) in the output, the database
// and JUnit, and the station exits 3; without, the station says what it found.
void CtlStationTest::board_short_of_the_line()
{
    QFETCH(QString, expect);
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QFETCH(QString, missing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimLine boards(3, free_udp_port());
    boards.options(1).discovery_enabled = false;
    std::string err;
    QVERIFY2(boards.start(&err), err.c_str());
    QString table = QString::fromUtf8(line);
    for (int i = 0; i < 3; ++i) {
        table.replace(QStringLiteral("%%1").arg(i + 1), QString::fromStdString(boards.board(i).host));
        missing.replace(QStringLiteral("%%1").arg(i + 1), QString::fromStdString(boards.board(i).host));
    }
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), "[info]\n" + table.toUtf8());
    const QString db = dir.filePath(QStringLiteral("results.sqlite"));
    const QString junit = dir.filePath(QStringLiteral("report.xml"));
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     db,
                     QStringLiteral("--junit"),
                     junit,
                     QStringLiteral("--json"),
                     QStringLiteral("--discover"),
                     QStringLiteral("--discover-target"),
                     QString::fromLatin1(SimLine::DISCOVERY_BROADCAST),
                     QStringLiteral("--discover-port"),
                     QString::number(boards.discovery_port()),
                     QStringLiteral("--discover-local-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--discover-timeout"),
                     QStringLiteral("0.5")};
    if (!expect.isEmpty())
        args << QStringLiteral("--expect") << expect;
    const CtlRun r = run_ctl(args, 60000);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    const QVector<QJsonObject> rows = r.json();
    QCOMPARE(rows.size(), missing.isEmpty() ? 2 : 3);
    QFile report(junit);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray xml = report.readAll();
    if (missing.isEmpty()) {
        QVERIFY2(r.err.contains(QStringLiteral("discovery found 2 boards")), qPrintable(r.err));
        QVERIFY(!xml.contains("<error"));
        return;
    }
    int found = 0;
    for (const QJsonObject& row : rows) {
        if (row[QStringLiteral("verdict")].toString() != QLatin1String("missing")) {
            QCOMPARE(row[QStringLiteral("verdict")].toString(), QStringLiteral("pass"));
            continue;
        }
        ++found;
        QCOMPARE(row[QStringLiteral("board")].toString(), missing);
        QVERIFY(row[QStringLiteral("recorded")].toBool());
        QCOMPARE(step_verdicts(row).value(QStringLiteral("discover")), QStringLiteral("missing"));
    }
    QCOMPARE(found, 1);
    QVERIFY2(r.err.contains(missing + QStringLiteral(": discover: ")), qPrintable(r.err));
    QCOMPARE(xml.count("<error"), 1);
    QVERIFY(xml.contains("type=\"missing\""));
    const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db, QStringLiteral("--json")});
    int recorded_missing = 0;
    for (const QJsonObject& row : listed.json())
        recorded_missing += row[QStringLiteral("verdict")].toString() == QLatin1String("missing");
    QCOMPARE(recorded_missing, 1);
}

void CtlStationTest::bad_plan_touches_no_board_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QString>("error");
    QTest::newRow("tolerance not above 0")
        << QByteArray("[info]\n[motor_test]\ntolerance_hz = 0\n") << "plan.toml:3: motor_test.tolerance_hz";
    QTest::newRow("unknown key") << QByteArray("[stream]\nseconds = 1\nmin_fsp = 3\n") << "plan.toml:3: stream.min_fsp";
    QTest::newRow("TOML syntax") << QByteArray("[info\n") << "plan.toml:1";
    // The TOML parser would recurse once per part and run out of stack.
    QTest::newRow("40 000-part key") << QByteArray("[info]\nk" + QByteArray(40000, '.').replace(".", ".k") + " = 1\n")
                                     << "plan.toml:2: a key of more than 16 dotted parts";
    QTest::newRow("line slots not addresses")
        << QByteArray("[info]\n[line]\nslots = [\"a.b\"]\n") << "plan.toml:3: line.slots";
    QTest::newRow("line size disagrees") << QByteArray("[info]\n[line]\nboards = 3\nslots = [\"10.0.0.1\"]\n")
                                         << "plan.toml:4: line.slots: 1 slots, but boards = 3";
}

// A malformed plan: exit 2 with the line and the key, before any board is
// connected to and before any database is made.
void CtlStationTest::bad_plan_touches_no_board()
{
    QFETCH(QByteArray, plan);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimLine line(1, free_udp_port());
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString path = write_file(dir, QStringLiteral("plan.toml"), plan);
    const QString db = dir.filePath(QStringLiteral("results.sqlite"));
    const CtlRun r = run_ctl(
        {QStringLiteral("station"), QStringLiteral("--plan"), path, QStringLiteral("--db"), db, target_of(line, 0)});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains(error), qPrintable(r.err));
    QCOMPARE(r.out, QString());
    QCOMPARE(line.device(0).connections_accepted(), uint64_t(0));
    QVERIFY(!QFile::exists(db));
}

void CtlStationTest::results_that_cannot_be_recorded_data()
{
    QTest::addColumn<QString>("breakage");  // SQL run on the fresh database; empty: no folder for it
    QTest::addColumn<bool>("touched");      // the boards were tested before the database failed
    QTest::addColumn<QString>("reason");
    QTest::newRow("database cannot be opened") << QString() << false << "cannot open the results database";
    // A file that takes no write (read-only, a full disk) shows in the
    // write check, before the line's boards are tested.
    QTest::newRow("database takes no write")
        << "CREATE TRIGGER no_room BEFORE INSERT ON station_run BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
        << false << "cannot write to the results database";
    QTest::newRow("run cannot be written")
        << "CREATE TRIGGER no_room BEFORE INSERT ON station_step WHEN NEW.name = 'info' "
           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
        << true << "not recorded:";
}

// A database that cannot take the runs: exit 4, with the database's own
// reason. One that cannot be opened or written stops the station before any
// board is touched; one that fails the run's write leaves nothing of the run
// behind, and the run is reported as not recorded.
void CtlStationTest::results_that_cannot_be_recorded()
{
    QFETCH(QString, breakage);
    QFETCH(bool, touched);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(1, scan_port);
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    QString db = dir.filePath(QStringLiteral("no-such-folder/results.sqlite"));
    if (!breakage.isEmpty()) {
        db = dir.filePath(QStringLiteral("results.sqlite"));
        QString why;
        QVERIFY2(ResultsDb::open(db, &why), qPrintable(why));
        {
            QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("break"));
            c.setDatabaseName(db);
            QVERIFY(c.open());
            QVERIFY(QSqlQuery(c).exec(breakage));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("break"));
    }
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), QByteArray("[info]\n"));
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second run says the same
        const CtlRun r = run_ctl({QStringLiteral("station"), QStringLiteral("--plan"), plan, QStringLiteral("--db"), db,
                                  QStringLiteral("--scan-port"), QString::number(scan_port), target_of(line, 0)});
        QCOMPARE(r.code, 4);
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
        if (!breakage.isEmpty())
            QVERIFY2(r.err.contains(QStringLiteral("database or disk is full")), qPrintable(r.err));
        if (!touched) {
            QCOMPARE(line.device(0).connections_accepted(), uint64_t(0));
            continue;
        }
        QVERIFY2(r.out.contains(QStringLiteral("PASS")) && r.out.contains(QStringLiteral("NOT RECORDED")),
                 qPrintable(r.out));
        // The plan has no config step; the board's MAC was read all the same.
        QVERIFY2(r.out.contains(QString::fromStdString(line.board(0).mac)), qPrintable(r.out));
        QVERIFY2(r.err.contains(target_of(line, 0) + QStringLiteral(": not recorded:")), qPrintable(r.err));
        QCOMPARE(count_rows(db, QStringLiteral("station_run")), 0);
    }
}

void CtlStationTest::frozen_database_link_data()
{
    QTest::addColumn<bool>("freeze_at_once");
    QTest::newRow("silent from the start") << true;
    QTest::newRow("silent once the boards are tested") << false;
}

// A PostgreSQL link that goes silent (the connection stays open, nothing
// answers): the station never hangs. Silent from the start, it stops before
// any board is touched; silent later, each board's line is printed as NOT
// RECORDED within the database's time limit, and the station exits 4.
// Nowhere is the password printed.
void CtlStationTest::frozen_database_link()
{
    QFETCH(bool, freeze_at_once);
    const QString pg = qEnvironmentVariable(PG_ENV);
    if (pg.isEmpty())
        QSKIP("LIDAR_TEST_PG_URL is not set: no PostgreSQL server to test against (scripts/test starts one)");
    QUrl server(pg);
    FreezingProxy proxy(server.host(), quint16(server.port()));
    QVERIFY(proxy.listen());
    QUrl via_proxy = server;
    via_proxy.setPort(proxy.port());
    proxy.frozen = freeze_at_once;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(2, scan_port);
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    // Silent once a board is being tested: the database was opened and
    // checked by then.
    QTimer freezer;
    QObject::connect(&freezer, &QTimer::timeout, [&] {
        if (line.device(0).connections_accepted() > 0 || line.device(1).connections_accepted() > 0)
            proxy.frozen = true;
    });
    freezer.start(1);
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), QByteArray("[info]\n"));
    QElapsedTimer took;
    took.start();
    const CtlRun r =
        run_ctl({QStringLiteral("station"), QStringLiteral("--plan"), plan, QStringLiteral("--db"),
                 via_proxy.toString(), QStringLiteral("--db-timeout"), QStringLiteral("2"),
                 QStringLiteral("--scan-port"), QString::number(scan_port), target_of(line, 0), target_of(line, 1)},
                30000);
    QVERIFY2(r.code == 4, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QVERIFY2(r.err.contains(QStringLiteral("did not answer within 2 s")), qPrintable(r.err));
    if (!server.password().isEmpty()) {
        QVERIFY(!r.out.contains(server.password()));
        QVERIFY(!r.err.contains(server.password()));
    }
    if (freeze_at_once) {
        QCOMPARE(r.out, QString());
        QCOMPARE(line.device(0).connections_accepted() + line.device(1).connections_accepted(), uint64_t(0));
        // Listing the results holds no longer either.
        const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), via_proxy.toString(),
                                       QStringLiteral("--db-timeout"), QStringLiteral("1")},
                                      20000);
        QCOMPARE(listed.code, 4);
        QVERIFY2(listed.err.contains(QStringLiteral("did not answer within 1 s")), qPrintable(listed.err));
        QVERIFY(server.password().isEmpty() || !listed.err.contains(server.password()));
        return;
    }
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (const QString& l : lines.mid(0, 2))
        QVERIFY2(l.contains(QStringLiteral("PASS")) && l.endsWith(QStringLiteral("NOT RECORDED")), qPrintable(l));
    QVERIFY2(lines[2].startsWith(
                 QStringLiteral("2 boards: 2 passed, 0 failed, 0 missing, 0 interrupted, 2 not recorded in ")),
             qPrintable(lines[2]));
}

void CtlStationTest::damaged_frames_fail_the_board_data()
{
    QTest::addColumn<QByteArray>("limits");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("link_verdict");
    QTest::newRow("by default") << QByteArray() << 1 << "fail";
    QTest::newRow("allowed by the plan") << QByteArray("[limits]\nmax_crc_mismatches = 1000\nmax_resyncs = 1000\n") << 0
                                         << "pass";
}

// A board whose every reply has a wrong CRC-16 and junk before it answers
// every check "right": it fails on its link, counted in the text, the JSON,
// the database and the JUnit report; the board beside it passes as before.
void CtlStationTest::damaged_frames_fail_the_board()
{
    QFETCH(QByteArray, limits);
    QFETCH(int, code);
    QFETCH(QString, link_verdict);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(2, scan_port);
    line.options(1).faults.bad_crc = true;
    line.options(1).faults.garbage_bytes = 5;
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString db = dir.filePath(QStringLiteral("results.sqlite"));
    const QString junit = dir.filePath(QStringLiteral("report.xml"));
    const QString plan = write_file(dir, QStringLiteral("plan.toml"),
                                    limits + "[info]\nfirmware = \"" + firmware_of(line).toUtf8() + "\"\n");
    const CtlRun r = run_ctl({QStringLiteral("station"), QStringLiteral("--plan"), plan, QStringLiteral("--db"), db,
                              QStringLiteral("--junit"), junit, QStringLiteral("--json"), QStringLiteral("--scan-port"),
                              QString::number(scan_port), target_of(line, 0), target_of(line, 1)});
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(r.json().size(), 2);
    for (const QJsonObject& row : r.json()) {
        const QMap<QString, QString> steps = step_verdicts(row);
        QCOMPARE(steps.value(QStringLiteral("info")), QStringLiteral("pass"));
        if (row[QStringLiteral("board")].toString() == target_of(line, 0)) {
            QVERIFY(!steps.contains(QStringLiteral("link")));
            QCOMPARE(row[QStringLiteral("verdict")].toString(), QStringLiteral("pass"));
            continue;
        }
        QCOMPARE(steps.value(QStringLiteral("link")), link_verdict);
        QCOMPARE(row[QStringLiteral("verdict")].toString(), link_verdict);
        for (const QJsonValue& s : row.value(QStringLiteral("steps")).toArray()) {
            if (s[QStringLiteral("name")].toString() != QLatin1String("link"))
                continue;
            const QJsonObject figures = s[QStringLiteral("figures")].toObject();
            QVERIFY(figures[QStringLiteral("crc_mismatches")].toInt() >= 2);
            QVERIFY(figures[QStringLiteral("resyncs")].toInt() >= 2);
        }
    }
    QFile report(junit);
    QVERIFY(report.open(QIODevice::ReadOnly));
    QCOMPARE(report.readAll().count("<failure"), code == 0 ? 0 : 1);
    const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db});
    QCOMPARE(listed.code, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("link=") + link_verdict), qPrintable(listed.out));
    if (code != 0)
        QVERIFY2(listed.out.contains(QStringLiteral("failed their CRC-16")), qPrintable(listed.out));
}

void CtlStationTest::failing_step_data()
{
    QTest::addColumn<QByteArray>("checks");
    QTest::addColumn<QStringList>("steps");  // name=verdict of each recorded step, in order
    QTest::addColumn<int>("code");
    // Each row goes on from inside the plan's [limits] table.
    const QByteArray wrong_mask = "[config]\nmask = \"255.255.0.0\"\n";
    QTest::newRow("stop after the last try")
        << wrong_mask + "retries = 2\nretry_delay_s = 0.1\n[info]\n"
        << QStringList{"config=fail", "config=fail", "config=fail", "info=skipped"} << 1;
    QTest::newRow("continue") << wrong_mask + "on_fail = \"continue\"\n[info]\n"
                              << QStringList{"config=fail", "info=pass"} << 1;
    QTest::newRow("stop by default") << wrong_mask + "[info]\n" << QStringList{"config=fail", "info=skipped"} << 1;
    QTest::newRow("time limit") << QByteArray("board_time_limit_s = 1\n[info]\n[stream]\nseconds = 30\n")
                                << QStringList{"info=pass", "stream=timeout"} << 3;
}

// What a failing step means, as the plan says: each try recorded (the retry
// delay kept between them), the rest skipped or run on, a board whose time
// ran out a timeout. The JUnit report of it passes the strict schema, with
// each try a case and the operator and fixture among the board's properties.
void CtlStationTest::failing_step()
{
    QFETCH(QByteArray, checks);
    QFETCH(QStringList, steps);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(1, scan_port);
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString plan = write_file(dir, QStringLiteral("plan.toml"),
                                    "[limits]\nreply_timeout_s = 0.5\nconnect_timeout_s = 1\n" + checks);
    const QString junit = dir.filePath(QStringLiteral("report.xml"));
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     dir.filePath(QStringLiteral("r.sqlite")),
                     QStringLiteral("--junit"),
                     junit,
                     QStringLiteral("--json"),
                     QStringLiteral("--operator"),
                     QStringLiteral("Ana"),
                     QStringLiteral("--fixture"),
                     QStringLiteral("F-2")};
    args << short_timing_args(scan_port) << target_of(line, 0);
    const CtlRun r = run_ctl(args, 60000);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(r.json().size(), 1);
    QStringList got;
    QDateTime last_end;
    for (const QJsonValue& s : r.json()[0].value(QStringLiteral("steps")).toArray()) {
        got << s[QStringLiteral("name")].toString() + QLatin1Char('=') + s[QStringLiteral("verdict")].toString();
        const QDateTime started = station_time_from_text(s[QStringLiteral("started")].toString());
        if (got.size() > 1 && got.last() == got[got.size() - 2] && got.last().endsWith(QLatin1String("=fail")))
            QVERIFY2(last_end.msecsTo(started) >= 90, qPrintable(r.out));  // the retry delay was kept
        last_end = station_time_from_text(s[QStringLiteral("ended")].toString());
    }
    QCOMPARE(got, steps);

    const QString invalid = junit_schema_errors(junit);
    QVERIFY2(invalid.isEmpty(), qPrintable(invalid));
    QFile report(junit);
    QVERIFY(report.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&report);
    QStringList cases;
    QMap<QString, QString> props;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("testcase"))
            cases << xml.attributes().value(QStringLiteral("name")).toString();
        else if (xml.name() == QLatin1String("property"))
            props.insert(xml.attributes().value(QStringLiteral("name")).toString(),
                         xml.attributes().value(QStringLiteral("value")).toString());
    }
    QCOMPARE(cases.size(), steps.size());
    if (steps.count(QStringLiteral("config=fail")) == 3)
        QCOMPARE(cases.mid(0, 3), (QStringList{"config (try 1)", "config (try 2)", "config (try 3)"}));
    QCOMPARE(props.value(QStringLiteral("operator")), QStringLiteral("Ana"));
    QCOMPARE(props.value(QStringLiteral("fixture")), QStringLiteral("F-2"));
    QCOMPARE(props.value(QStringLiteral("serial")), QString::fromStdString(line.board(0).serial));
}

void CtlStationTest::reply_times_data()
{
    QTest::addColumn<int>("delay_ms");     // before every reply of the board
    QTest::addColumn<double>("limit_s");   // the plan's reply time limit
    QTest::addColumn<QString>("verdict");  // the info step's
    QTest::newRow("within the limit") << 100 << 0.5 << "pass";
    // A reply later than the limit answers nothing: no time to record, the
    // board stopped answering.
    QTest::newRow("over the limit") << 300 << 0.2 << "error";
}

// The command replies' times are the step's measurement, limited by the
// plan's reply time limit.
void CtlStationTest::reply_times()
{
    QFETCH(int, delay_ms);
    QFETCH(double, limit_s);
    QFETCH(QString, verdict);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(1, scan_port);
    line.options(0).faults.reply_delay_ms = delay_ms;
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString plan = write_file(
        dir, QStringLiteral("plan.toml"),
        QStringLiteral("[limits]\nreply_timeout_s = %1\nconnect_timeout_s = 1\n[info]\n").arg(limit_s).toUtf8());
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     dir.filePath(QStringLiteral("r.sqlite")),
                     QStringLiteral("--json")};
    args << short_timing_args(scan_port) << target_of(line, 0);
    const CtlRun r = run_ctl(args, 60000);
    QVERIFY2(r.json().size() == 1, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));
    QCOMPARE(step_verdicts(r.json()[0]).value(QStringLiteral("info")), verdict);
    QJsonObject reply;
    for (const QJsonValue& s : r.json()[0].value(QStringLiteral("steps")).toArray())
        for (const QJsonValue& m : s[QStringLiteral("measurements")].toArray())
            if (s[QStringLiteral("name")].toString() == QLatin1String("info") &&
                m[QStringLiteral("name")].toString() == QLatin1String("reply_ms_max"))
                reply = m.toObject();
    if (verdict != QLatin1String("pass")) {
        QVERIFY2(reply.isEmpty(), qPrintable(r.out));
        return;
    }
    QCOMPARE(reply.value(QStringLiteral("unit")).toString(), QStringLiteral("ms"));
    QCOMPARE(reply.value(QStringLiteral("high")).toDouble(), limit_s * 1000);
    QCOMPARE(reply.value(QStringLiteral("outcome")).toString(), QStringLiteral("pass"));
    const double ms = reply.value(QStringLiteral("value")).toDouble();
    QVERIFY2(ms >= delay_ms && ms <= limit_s * 1000, qPrintable(QString::number(ms)));
}

// A JUnit path that cannot take the report stops the station before any
// board is touched or any database made: exit 4, with the reason.
void CtlStationTest::junit_path_checked_first()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimLine line(1, free_udp_port());
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), QByteArray("[info]\n"));
    const QString db = dir.filePath(QStringLiteral("results.sqlite"));
    for (const QString& junit : {dir.filePath(QStringLiteral("no-such-folder/report.xml")), dir.path()}) {
        const CtlRun r = run_ctl({QStringLiteral("station"), QStringLiteral("--plan"), plan, QStringLiteral("--db"), db,
                                  QStringLiteral("--junit"), junit, target_of(line, 0)});
        QCOMPARE(r.code, 4);
        QVERIFY2(r.err.contains(QStringLiteral("JUnit report: cannot write ") + junit), qPrintable(r.err));
        QCOMPARE(line.device(0).connections_accepted(), uint64_t(0));
        QVERIFY(!QFile::exists(db));
    }
}

void CtlStationTest::board_table_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("no_color");
    QTest::newRow("terminal") << true << false;
    QTest::newRow("terminal, NO_COLOR") << true << true;
    QTest::newRow("piped") << false << false;
}

// Three boards named in reverse, the plan's slots in order, the second board
// refusing the motor's speed. On a terminal one row per board is redrawn in
// place and ends as slot, address, serial, where it ended, time and verdict, in
// slot order; piped, nothing is redrawn and the lines come in slot order. Then
// the summary and the failure with its step and reason, coloured on a
// terminal unless NO_COLOR is set.
void CtlStationTest::board_table()
{
    QFETCH(bool, terminal);
    QFETCH(bool, no_color);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(3, scan_port);
    quick_motors(line);
    line.options(1).faults.nack_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM};
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    QStringList slot_hosts;
    for (int i = 0; i < line.size(); ++i)
        slot_hosts << QStringLiteral("\"%1\"").arg(QString::fromStdString(line.board(i).host));
    const QString plan = write_file(dir, QStringLiteral("plan.toml"),
                                    QStringLiteral("[limits]\nreply_timeout_s = 0.5\n[line]\nslots = [%1]\n[info]\n"
                                                   "[motor_test]\ntolerance_hz = 1.0\n")
                                        .arg(slot_hosts.join(QStringLiteral(", ")))
                                        .toUtf8());
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     dir.filePath(QStringLiteral("r.sqlite")),
                     QStringLiteral("--parallel"),
                     QStringLiteral("3")};
    args << short_timing_args(scan_port) << target_of(line, 2) << target_of(line, 1) << target_of(line, 0);
    const CtlRun r = terminal ? run_ctl_on_terminal(args, no_color, 60000) : run_ctl(args, 60000);
    QVERIFY2(r.code == 1, qPrintable(QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err)));

    // On a terminal the table's last drawing follows its last move back up.
    const QString redraw = QStringLiteral("\033[3A\033[J");
    QCOMPARE(r.out.contains(redraw), terminal);
    QCOMPARE(r.out.contains(QStringLiteral("\033[")), terminal);
    QCOMPARE(r.out.contains(QStringLiteral("\033[1;31m3 boards:")), terminal && !no_color);
    const QString shown = terminal ? r.out.mid(r.out.lastIndexOf(redraw) + redraw.size()) : r.out;
    const QStringList lines = without_colour(shown).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 5, qPrintable(r.out));
    for (int i = 0; i < 3; ++i) {
        const QString verdict = i == 1 ? QStringLiteral("FAIL") : QStringLiteral("PASS");
        const QString serial = QString::fromStdString(line.board(i).serial);
        if (terminal) {
            const QRegularExpression row(QStringLiteral("^slot %1 %2 +%3 +%4 +[0-9.]+ s  %5$")
                                             .arg(i + 1)
                                             .arg(QRegularExpression::escape(target_of(line, i)), serial,
                                                  i == 1 ? QStringLiteral("motor_test") : QStringLiteral("done"),
                                                  verdict));
            QVERIFY2(row.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        } else {
            QVERIFY2(lines[i].startsWith(target_of(line, i) + QLatin1Char(' ')) &&
                         lines[i].contains(serial + QLatin1Char(' ') + verdict),
                     qPrintable(lines[i]));
        }
    }
    QVERIFY2(lines[3].startsWith(QStringLiteral("3 boards: 2 passed, 1 failed, 0 missing, 0 interrupted in ")) &&
                 lines[3].endsWith(QStringLiteral(" s")),
             qPrintable(lines[3]));
    QVERIFY2(lines[4].startsWith(QStringLiteral("FAIL slot 2 %1 %2: motor_test: ")
                                     .arg(target_of(line, 1), QString::fromStdString(line.board(1).serial))),
             qPrintable(lines[4]));
}

// `station --loop`: a batch for each line on stdin, each with its summary,
// until stdin ends; the exit code is the last batch's. The first batch has a
// board that fails, the second (the board mended between them) passes.
void CtlStationTest::operator_loop()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(2, scan_port);
    quick_motors(line);
    line.options(1).faults.nack_codes = {TcpCommand::LIDAR_SET_MOTOR_PWM};
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString db = dir.filePath(QStringLiteral("r.sqlite"));
    const QString plan = write_file(dir, QStringLiteral("plan.toml"),
                                    QByteArray("[limits]\nreply_timeout_s = 0.5\n[motor_test]\ntolerance_hz = 1.0\n"));
    QStringList args{QStringLiteral("station"),    QStringLiteral("--loop"),
                     QStringLiteral("--plan"),     plan,
                     QStringLiteral("--db"),       db,
                     QStringLiteral("--parallel"), QStringLiteral("2")};
    args << short_timing_args(scan_port) << target_of(line, 0) << target_of(line, 1);
    QProcess p;
    p.start(QStringLiteral(LIDARCTL), args);
    QVERIFY(p.waitForStarted(5000));
    QString out;
    auto read = [&] {
        out += QString::fromUtf8(p.readAllStandardOutput());
        return out;
    };
    // Nothing runs before the operator says so.
    QTest::qWait(300);
    QCOMPARE(line.device(0).connections_accepted(), uint64_t(0));
    p.write("\n");
    QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("2 boards: 1 passed, 1 failed")), 30000);
    line.options(1).faults.nack_codes.clear();
    QVERIFY2(line.restart(1, &err), err.c_str());
    p.write("\n");
    QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("2 boards: 2 passed, 0 failed")), 30000);
    p.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 10000);
    const QString errors = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, qPrintable(read() + errors));
    QCOMPARE(errors.count(QStringLiteral("put the boards in the fixture and press Enter")), 3);
    const CtlRun listed = run_ctl({QStringLiteral("results"), QStringLiteral("--db"), db, QStringLiteral("--json")});
    QCOMPARE(listed.json().size(), 4);
}

// `station --loop --discover` with the line's size: a batch starts once every
// board of the line answers, without Enter; the same boards still in the
// fixture start no second batch, and the end of stdin ends the loop.
void CtlStationTest::loop_starts_when_the_fixture_is_full()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint16_t scan_port = free_udp_port();
    SimLine line(2, scan_port);
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const QString plan = write_file(dir, QStringLiteral("plan.toml"), QByteArray("[line]\nboards = 2\n[info]\n"));
    QStringList args{QStringLiteral("station"),
                     QStringLiteral("--loop"),
                     QStringLiteral("--plan"),
                     plan,
                     QStringLiteral("--db"),
                     dir.filePath(QStringLiteral("r.sqlite")),
                     QStringLiteral("--discover"),
                     QStringLiteral("--discover-target"),
                     QString::fromLatin1(SimLine::DISCOVERY_BROADCAST),
                     QStringLiteral("--discover-port"),
                     QString::number(line.discovery_port()),
                     QStringLiteral("--discover-local-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--discover-timeout"),
                     QStringLiteral("0.5")};
    QProcess p;
    p.start(QStringLiteral(LIDARCTL), args);
    QVERIFY(p.waitForStarted(5000));
    QString out;
    auto read = [&] {
        out += QString::fromUtf8(p.readAllStandardOutput());
        return out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(read().contains(QStringLiteral("2 boards: 2 passed")), 30000);
    // A few more looks at the fixture: the same two boards answer each.
    const uint64_t asked = line.device(0).connections_accepted();
    QTest::qWait(1500);
    QCOMPARE(line.device(0).connections_accepted(), asked);
    p.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 10000);
    QCOMPARE(read().count(QStringLiteral("2 boards:")), 1);
    QCOMPARE(p.exitCode(), 0);
}

QTEST_GUILESS_MAIN(CtlStationTest)
#include "ctl_station_test.moc"
