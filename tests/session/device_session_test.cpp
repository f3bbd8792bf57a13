// The session's reply path without a window: each code to its one owner,
// answers-only owners that take a reply only to a request still pending,
// NACK/ERROR lines, and an interpreter that throws.
#include "core/bytes.h"
#include "link/tcp_command.h"
#include "session/device_session.h"
#include "support/log_capture.h"
#include "support/session_rig.h"

#include <QSignalSpy>
#include <QtTest>
#include <stdexcept>

namespace {
// A NACK payload: result 1, error code 4 (an unknown command).
const QByteArray NACK_PAYLOAD = QByteArray::fromHex("010400");
}  // namespace

class DeviceSessionTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void each_code_has_one_owner();
    void answers_only_owner_takes_only_answers();
    void nack_is_logged_never_routed_data();
    void nack_is_logged_never_routed();
    void throwing_interpreter_is_contained();

private:
    bool link() { return rig->link(); }

    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<SessionRig> rig;
};

void DeviceSessionTest::init()
{
    session = std::make_unique<DeviceSession>();
    install_dialogs(*session);
    log = std::make_unique<LogCapture>(*session);
    rig = std::make_unique<SessionRig>(*session);
}

void DeviceSessionTest::cleanup()
{
    if (session)
        session->disconnect_from_device();
    rig.reset();
    log.reset();
    session.reset();
}

void DeviceSessionTest::each_code_has_one_owner()
{
    QList<int> taken;
    session->route({200, 201}, [&](int cmd, const QByteArray& payload) { taken << cmd << payload.size(); });
    session->on_data_received(QByteArray(3, 'x'), reply_info(201, 3));
    session->on_data_received(QByteArray(5, 'x'), reply_info(202, 5));  // no owner: logged only
    QCOMPARE(taken, (QList<int>{201, 3}));
    QCOMPARE(log->texts().size(), 4);  // a packet line and a dump each
    QVERIFY_EXCEPTION_THROWN(session->route({201}, [](int, const QByteArray&) {}), std::logic_error);
    QVERIFY_EXCEPTION_THROWN(session->route_answers({200}, [](int, const QByteArray&) {}), std::logic_error);
}

// A reply that changes state is taken only as the answer to its request;
// the same code unasked for is one log line and changes nothing.
void DeviceSessionTest::answers_only_owner_takes_only_answers()
{
    int taken = 0;
    session->route_answers({TcpCommand::NET_CONFIG_SET}, [&](int, const QByteArray&) { ++taken; });
    QSignalSpy answered(session.get(), &DeviceSession::request_answered);
    session->on_data_received(QByteArray(1, 0), reply_info(TcpCommand::NET_CONFIG_SET, 1));
    QCOMPARE(taken, 0);
    QCOMPARE(
        log->texts().last(),
        QStringLiteral("[i] [!] Unexpected %1 reply ignored").arg(TcpCommand::get_name(TcpCommand::NET_CONFIG_SET)));

    QVERIFY(link());
    uint64_t id = 0;
    QVERIFY(session->send(TcpCommand::NET_CONFIG_SET, QByteArray(1, 0), &id));
    rig->peer->send(device_frame(TcpCommand::NET_CONFIG_SET, QByteArray(1, 0)));
    QTRY_COMPARE(taken, 1);
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.at(0).at(0).toULongLong(), quint64(id));
    QVERIFY(log->texts().filter(QStringLiteral("Unexpected")).size() == 1);  // the one unasked for
}

void DeviceSessionTest::nack_is_logged_never_routed_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("asked");
    QTest::newRow("NACK unasked for") << int(TcpCommand::NACK) << false;
    QTest::newRow("ERROR unasked for") << int(TcpCommand::ERROR) << false;
    QTest::newRow("NACK answering a request") << int(TcpCommand::NACK) << true;
}

// A NACK or ERROR is one error line, whoever owns the code it came under;
// it answers the request pending (with its own code as the reply's), and
// one more line says so when none was pending.
void DeviceSessionTest::nack_is_logged_never_routed()
{
    QFETCH(int, code);
    QFETCH(bool, asked);
    int routed = 0;
    session->route({TcpCommand::VERSION_GET_ALL}, [&](int, const QByteArray&) { ++routed; });
    QSignalSpy answered(session.get(), &DeviceSession::request_answered);
    const QString nack = QString::fromUtf8("[X] [NACK] result=1, error=0x0004: UNKNOWN_COMMAND — 未知命令");
    if (asked) {
        QVERIFY(link());
        QVERIFY(session->send(TcpCommand::VERSION_GET_ALL));
        log->clear();
        rig->peer->send(device_frame(code, NACK_PAYLOAD));
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(answered.at(0).at(1).toInt(), int(TcpCommand::VERSION_GET_ALL));
        QCOMPARE(answered.at(0).at(2).toInt(), code);
        QCOMPARE(log->texts().last(), nack);
    } else {
        session->on_data_received(NACK_PAYLOAD, reply_info(code, NACK_PAYLOAD.size()));
        QCOMPARE(answered.size(), 0);
        const QStringList lines = log->texts();
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[2], nack);
        QCOMPARE(lines[3], QStringLiteral("[i] [!] Unexpected %1 reply ignored").arg(TcpCommand::get_name(code)));
    }
    QCOMPARE(routed, 0);
}

// An interpreter that throws costs its frame one error line; the session
// goes on and routes the next frame.
void DeviceSessionTest::throwing_interpreter_is_contained()
{
    int later = 0;
    session->route({200}, [](int, const QByteArray&) { throw std::runtime_error("cannot read u16 at offset 3"); });
    session->route({201}, [&](int, const QByteArray&) { ++later; });
    session->on_data_received(QByteArray(), reply_info(200, 0));
    QCOMPARE(log->texts().last(), QStringLiteral("[X] Failed to parse response: cannot read u16 at offset 3"));
    session->on_data_received(QByteArray(2, 0), reply_info(201, 2));
    QCOMPARE(later, 1);
}

QTEST_GUILESS_MAIN(DeviceSessionTest)
#include "device_session_test.moc"
