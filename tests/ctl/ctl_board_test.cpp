// lidarctl discover, config and send, run as a program against a line of
// four simulated boards on loopback: board 0 healthy, board 1 refusing
// some commands with NACK, board 2 silent on them, board 3 sending frames of
// its own in the middle of every exchange.

#include "ctl_runner.h"
#include "device/network_config_codec.h"
#include "link/command_frame.h"
#include "link/tcp_command.h"
#include "net/socket.h"
#include "support/free_ports.h"
#include "support/sim_line.h"

#include <QJsonArray>
#include <QtTest>
#include <memory>
#include <set>
#include <thread>

namespace {

constexpr int HEALTHY = 0;
constexpr int NACKING = 1;
constexpr int SILENT = 2;
constexpr int CHATTY = 3;  // motor status frames of its own, 1000 a second, around every exchange
// Board 1 refuses, board 2 ignores: the configuration read and one version query.
const std::set<int> FAULT_CODES = {0x30, 0x42};

// Short limits: silence is detected in half a second.
const QStringList FAST = {QStringLiteral("--timeout"), QStringLiteral("0.5"), QStringLiteral("--connect-timeout"),
                          QStringLiteral("1")};

// A board that accepts every write and keeps its old configuration: the
// read-back after a write must catch it. It serves one connection on its own
// thread: every read gets the same block, every other command a success status.
class ForgetfulBoard {
public:
    ForgetfulBoard()
    {
        listener_ = net::Socket::tcp();
        listener_.set_reuse_addr();
        listener_.bind("127.0.0.1", 0);
        listener_.listen();
        port_ = listener_.local_port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ForgetfulBoard() { thread_.join(); }
    uint16_t port() const { return port_; }

private:
    static bool read_exact(net::Socket& s, char* p, int n)
    {
        while (n > 0) {
            const net::IoResult r = s.recv(p, size_t(n));
            if (!r.ok())
                return false;
            p += r.bytes;
            n -= int(r.bytes);
        }
        return true;
    }

    void serve()
    {
        net::Socket s = listener_.accept(10.0);
        if (!s.valid())
            return;
        s.set_recv_timeout(10.0);
        NetworkConfig c;
        c.local_ip = {127, 0, 0, 1};
        c.subnet = {255, 0, 0, 0};
        c.broadcast = broadcast_address(c.local_ip, c.subnet);
        c.tcp_port = port_;
        c.remote_udp_port = 7000;
        const QByteArray read_reply = QByteArray::fromHex("01000000") + encode_network_config_block(c);
        char header[COMMAND_HEADER_SIZE];
        while (read_exact(s, header, COMMAND_HEADER_SIZE)) {
            const PacketInfo info = parse_command_header(header);
            QByteArray rest(info.length + COMMAND_CRC_SIZE, Qt::Uninitialized);
            if (!read_exact(s, rest.data(), rest.size()))
                return;
            const QByteArray payload =
                info.cmd == TcpCommand::NET_CONFIG_GET ? read_reply : QByteArray::fromHex("000000");
            const QByteArray frame = build_command_frame(info.cmd, payload, 0, info.sequence);
            s.send_all(frame.constData(), size_t(frame.size()));
        }
    }

    net::Socket listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

class CtlBoardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void discover_data();
    void discover();
    void discover_table_and_count();
    void config_get_data();
    void config_get();
    void config_set_changes_and_reads_back();
    void config_set_refused_data();
    void config_set_refused();
    void config_set_forced();
    void config_set_read_back_differs();
    void send_data();
    void send();
    void send_list();
    void send_log_shows_the_frame();
    void damaged_frames_fail_the_board();

private:
    // "127.0.0.(2+i):port" of board i, or of a closed port for -1.
    QString target(int board) const;

    std::unique_ptr<SimLine> line_;
    uint16_t closed_port_ = 0;
};

void CtlBoardTest::initTestCase()
{
    line_ = std::make_unique<SimLine>(4, free_udp_port());
    line_->options(CHATTY).faults.chatter_hz = 1000;
    line_->options(CHATTY).faults.chatter_codes = {TcpCommand::LIDAR_GET_MOTOR_STATUS};
    line_->options(NACKING).faults.nack_codes = FAULT_CODES;
    line_->options(SILENT).faults.silent_codes = FAULT_CODES;
    std::string err;
    QVERIFY2(line_->start(&err), err.c_str());
    closed_port_ = free_tcp_port();
}

void CtlBoardTest::cleanupTestCase()
{
    line_.reset();
}

QString CtlBoardTest::target(int board) const
{
    if (board < 0)
        return QStringLiteral("127.0.0.1:%1").arg(closed_port_);
    const SimLine::Board b = line_->board(board);
    return QStringLiteral("%1:%2").arg(QString::fromStdString(b.host)).arg(b.command_port);
}

// The broadcast reaches all four boards, each reported once with its own
// MAC and serial; a port where no board listens finds none (exit 3); a bad
// address is a usage error touching nothing.
void CtlBoardTest::discover_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("to_line");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("boards");
    QTest::newRow("line of four") << QString::fromLatin1(SimLine::DISCOVERY_BROADCAST) << true << 0 << 4;
    QTest::newRow("nobody there") << QString::fromLatin1(SimLine::DISCOVERY_BROADCAST) << false << 3 << 0;
    QTest::newRow("bad address") << QStringLiteral("127.255.255") << true << 2 << 0;
}

void CtlBoardTest::discover()
{
    QFETCH(QString, address);
    QFETCH(bool, to_line);
    QFETCH(int, code);
    QFETCH(int, boards);
    const uint16_t port = to_line ? line_->discovery_port() : free_udp_port();
    const CtlRun r = run_ctl({QStringLiteral("discover"), QStringLiteral("--json"), QStringLiteral("--timeout"),
                              QStringLiteral("0.4"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1:0"),
                              QStringLiteral("--target"), address, QStringLiteral("--port"), QString::number(port)});
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    const QVector<QJsonObject> rows = r.json();
    QCOMPARE(rows.size(), boards);
    std::set<QString> macs, serials, hosts;
    for (const QJsonObject& o : rows) {
        QVERIFY(o.value(QStringLiteral("ok")).toBool());
        macs.insert(o.value(QStringLiteral("mac")).toString());
        serials.insert(o.value(QStringLiteral("serial")).toString());
        hosts.insert(o.value(QStringLiteral("board")).toString());
        QVERIFY(!o.value(QStringLiteral("firmware")).toString().isEmpty());
    }
    std::set<QString> want_macs, want_serials, want_hosts;
    for (int i = 0; i < boards; ++i) {
        want_macs.insert(QString::fromStdString(line_->board(i).mac));
        want_serials.insert(QString::fromStdString(line_->board(i).serial));
        want_hosts.insert(target(i));
    }
    QCOMPARE(macs, want_macs);
    QCOMPARE(serials, want_serials);
    QCOMPARE(hosts, want_hosts);
    if (code == 3)
        QVERIFY2(r.err.contains(QLatin1String("no board answered")), qPrintable(r.err));
}

// The text form is a table under a header; --count returns once that many
// boards answered, long before the time limit; the firmware reads as info's.
void CtlBoardTest::discover_table_and_count()
{
    const CtlRun r = run_ctl({QStringLiteral("discover"), QStringLiteral("--count"), QStringLiteral("2"),
                              QStringLiteral("--timeout"), QStringLiteral("60"), QStringLiteral("--bind"),
                              QStringLiteral("127.0.0.1:0"), QStringLiteral("--target"),
                              QString::fromLatin1(SimLine::DISCOVERY_BROADCAST), QStringLiteral("--port"),
                              QString::number(line_->discovery_port())},
                             15000);
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QLatin1String("IP  ")) && lines[0].contains(QLatin1String("FIRMWARE")),
             qPrintable(r.out));
    const CtlRun info = run_ctl(QStringList{QStringLiteral("info"), target(HEALTHY), QStringLiteral("--json")} + FAST);
    const QString firmware = info.json().value(0).value(QStringLiteral("firmware")).toString();
    QVERIFY(firmware.startsWith(QLatin1Char('v')));
    QVERIFY2(lines[1].contains(QStringLiteral("  ") + firmware + QStringLiteral("  ")), qPrintable(r.out + firmware));
}

void CtlBoardTest::config_get_data()
{
    QTest::addColumn<int>("board");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::newRow("healthy") << HEALTHY << 0 << QString();
    QTest::newRow("nack") << NACKING << 1 << QStringLiteral("[NACK] result=");
    QTest::newRow("silent") << SILENT << 3 << QStringLiteral("no reply within 0.5 s");
    QTest::newRow("unreachable") << -1 << 3 << QString();
}

void CtlBoardTest::config_get()
{
    QFETCH(int, board);
    QFETCH(int, code);
    QFETCH(QString, error);
    const CtlRun r = run_ctl(
        QStringList{QStringLiteral("config"), QStringLiteral("get"), target(board), QStringLiteral("--json")} + FAST);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    if (code == 0) {
        QCOMPARE(r.json().size(), 1);
        const QJsonObject o = r.json().first();
        QVERIFY(o.value(QStringLiteral("ok")).toBool());
        QCOMPARE(o.value(QStringLiteral("board")).toString(), target(board));
        QCOMPARE(o.value(QStringLiteral("ip")).toString(), QString::fromStdString(line_->board(board).host));
        QCOMPARE(o.value(QStringLiteral("mac")).toString(), QString::fromStdString(line_->board(board).mac));
        QVERIFY(r.err.isEmpty());
        return;
    }
    // Every failure names the board on stderr and is not printed as success.
    QVERIFY2(r.err.startsWith(QStringLiteral("lidarctl: ") + target(board) + QStringLiteral(": ")), qPrintable(r.err));
    QVERIFY2(r.err.contains(error), qPrintable(r.err));
    for (const QJsonObject& o : r.json())
        QVERIFY(!o.value(QStringLiteral("ok")).toBool());
}

// Only the given field changes; the board's read-back holds it, and a later
// `config get` shows it. Saving and the reboot are reported as done.
void CtlBoardTest::config_set_changes_and_reads_back()
{
    const CtlRun before = run_ctl(
        QStringList{QStringLiteral("config"), QStringLiteral("get"), target(HEALTHY), QStringLiteral("--json")} + FAST);
    QCOMPARE(before.code, 0);
    const QJsonObject old = before.json().first();
    const int new_port = old.value(QStringLiteral("remote_port")).toInt() == 7123 ? 7124 : 7123;

    const CtlRun set =
        run_ctl(QStringList{QStringLiteral("config"), QStringLiteral("set"), target(HEALTHY),
                            QStringLiteral("--remote-port"), QString::number(new_port), QStringLiteral("--gateway"),
                            QStringLiteral("127.0.0.254"), QStringLiteral("--save"), QStringLiteral("--json")} +
                FAST);
    QVERIFY2(set.code == 0, qPrintable(set.err));
    const QJsonObject o = set.json().first();
    QVERIFY(o.value(QStringLiteral("ok")).toBool());
    QCOMPARE(o.value(QStringLiteral("remote_port")).toInt(), new_port);
    // The broadcast address is computed from the address and the mask, as
    // the tab computes it: the simulated board starts with the factory one.
    QCOMPARE(o.value(QStringLiteral("changed")).toArray(),
             QJsonArray({QStringLiteral("gateway"), QStringLiteral("broadcast"), QStringLiteral("remote_port")}));
    QVERIFY(o.value(QStringLiteral("saved")).toBool());
    QVERIFY(!o.value(QStringLiteral("rebooted")).toBool());

    const CtlRun after = run_ctl(
        QStringList{QStringLiteral("config"), QStringLiteral("get"), target(HEALTHY), QStringLiteral("--json")} + FAST);
    QCOMPARE(after.code, 0);
    QJsonObject expected = old;
    expected.insert(QStringLiteral("remote_port"), new_port);
    expected.insert(QStringLiteral("gateway"), QStringLiteral("127.0.0.254"));
    expected.insert(QStringLiteral("broadcast"), QStringLiteral("127.0.0.255"));
    QJsonObject got = after.json().first();
    // Where the block came from may change with the save; every field else is as written.
    expected.remove(QStringLiteral("config_source"));
    got.remove(QStringLiteral("config_source"));
    QCOMPARE(got, expected);

    // The text form says what was done; --reboot asks nothing and reboots.
    sim::SimDevice& device = line_->device(HEALTHY);
    const CtlRun text = run_ctl(QStringList{QStringLiteral("config"), QStringLiteral("set"), target(HEALTHY),
                                            QStringLiteral("--gateway"),
                                            old.value(QStringLiteral("gateway")).toString(), QStringLiteral("--reboot"),
                                            // the factory gateway lies outside the loopback subnet
                                            QStringLiteral("--force")} +
                                FAST);
    QCOMPARE(text.code, 0);
    QVERIFY2(text.out.contains(QLatin1String("changed: gateway\n")), qPrintable(text.out));
    QVERIFY2(text.out.contains(QLatin1String("saved to flash: no")), qPrintable(text.out));
    QVERIFY2(text.out.contains(QLatin1String("rebooted: yes")), qPrintable(text.out));
    QVERIFY(device.wait_for_received(TcpCommand::RESET_DEVICE, 1, 2000));
    // The board goes down when the link ends; later tests need it back.
    QVERIFY(device.wait_for_mode(sim::SimMode::Restarting, 2000));
    QVERIFY(device.wait_for_mode(sim::SimMode::Application, 5000));
}

// Bad fields are refused with the tab's texts before the board is touched;
// a board that refuses or stays silent fails the write.
void CtlBoardTest::config_set_refused_data()
{
    QTest::addColumn<int>("board");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::newRow("ip of three parts") << HEALTHY << QStringList{"--ip", "10.0.0"} << 2
                                       << QStringLiteral("Failed to build config: ");
    QTest::newRow("part over 255") << HEALTHY << QStringList{"--remote-ip", "10.0.0.256"} << 2
                                   << QStringLiteral("Failed to build config: ");
    QTest::newRow("mac of five parts") << HEALTHY << QStringList{"--mac", "00:60:6E:90:51"} << 2
                                       << QStringLiteral("Failed to build config: ");
    QTest::newRow("port out of range") << HEALTHY << QStringList{"--port", "70000"} << 2 << QStringLiteral("--port");
    QTest::newRow("nothing to change") << HEALTHY << QStringList() << 2 << QStringLiteral("nothing to change");
    // Settings that would cut the board off: refused after the read, before any write.
    QTest::newRow("mask with a hole") << HEALTHY << QStringList{"--mask", "255.0.255.0"} << 2
                                      << QStringLiteral("mask 255.0.255.0 is not contiguous");
    QTest::newRow("ip is the subnet's broadcast")
        << HEALTHY << QStringList{"--ip", "10.10.10.255", "--mask", "255.255.255.0", "--gateway", "0.0.0.0"} << 2
        << QStringLiteral("ip 10.10.10.255 is the broadcast address of its subnet");
    QTest::newRow("ip is the network address")
        << HEALTHY << QStringList{"--ip", "10.10.10.0", "--mask", "255.255.255.0", "--gateway", "0.0.0.0"} << 2
        << QStringLiteral("ip 10.10.10.0 is the network address");
    QTest::newRow("gateway outside the subnet")
        << HEALTHY << QStringList{"--ip", "10.10.10.100", "--mask", "255.255.255.0", "--gateway", "10.10.11.1"} << 2
        << QStringLiteral("gateway 10.10.11.1 is outside the subnet");
    QTest::newRow("remote ip of zeros") << HEALTHY << QStringList{"--remote-ip", "0.0.0.0"} << 2
                                        << QStringLiteral("remote_ip 0.0.0.0 is no address");
    QTest::newRow("remote ip a broadcast") << HEALTHY << QStringList{"--remote-ip", "255.255.255.255"} << 2
                                           << QStringLiteral("remote_ip 255.255.255.255 is a broadcast address");
    QTest::newRow("remote port 0") << HEALTHY << QStringList{"--remote-port", "0"} << 2
                                   << QStringLiteral("--remote-port");
    QTest::newRow("nack") << NACKING << QStringList{"--remote-port", "7001"} << 1 << QStringLiteral("[NACK]");
    QTest::newRow("silent") << SILENT << QStringList{"--remote-port", "7001"} << 3 << QStringLiteral("no reply");
    QTest::newRow("unreachable") << -1 << QStringList{"--remote-port", "7001"} << 3 << QString();
}

void CtlBoardTest::config_set_refused()
{
    QFETCH(int, board);
    QFETCH(QStringList, fields);
    QFETCH(int, code);
    QFETCH(QString, error);
    const size_t writes = line_->device(HEALTHY).received_count(TcpCommand::NET_CONFIG_SET);
    const CtlRun r =
        run_ctl(QStringList{QStringLiteral("config"), QStringLiteral("set"), target(board)} + fields + FAST);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.err.contains(error), qPrintable(r.err));
    QVERIFY(!r.out.contains(QLatin1String("changed:")));
    if (board == HEALTHY)
        QCOMPARE(line_->device(HEALTHY).received_count(TcpCommand::NET_CONFIG_SET), writes);
}

// What looks like a typo is written when the user insists.
void CtlBoardTest::config_set_forced()
{
    const CtlRun r =
        run_ctl(QStringList{QStringLiteral("config"), QStringLiteral("set"), target(HEALTHY), QStringLiteral("--mask"),
                            QStringLiteral("255.0.255.0"), QStringLiteral("--force")} +
                FAST);
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.out.contains(QLatin1String("mask: 255.0.255.0")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QLatin1String("changed: mask")), qPrintable(r.out));
}

// The board said yes but still holds the old block: not a success.
void CtlBoardTest::config_set_read_back_differs()
{
    ForgetfulBoard board;
    const CtlRun r =
        run_ctl(QStringList{QStringLiteral("config"), QStringLiteral("set"),
                            QStringLiteral("127.0.0.1:%1").arg(board.port()), QStringLiteral("--remote-port"),
                            QStringLiteral("7100"), QStringLiteral("--save"), QStringLiteral("--json")} +
                FAST);
    QVERIFY2(r.code == 1, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.err.contains(QLatin1String("remote_port written 7100, read 7000")), qPrintable(r.err));
    QCOMPARE(r.json().size(), 1);
    const QJsonObject o = r.json().first();
    QVERIFY(!o.value(QStringLiteral("ok")).toBool());
    QVERIFY(!o.value(QStringLiteral("saved")).toBool());  // nothing stored after a failed check
}

// One command and its reply as the log shows it; refusals, silence, an
// unreachable board and bad arguments give their exit codes.
void CtlBoardTest::send_data()
{
    QTest::addColumn<int>("board");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("out");  // texts stdout must hold
    QTest::addColumn<QString>("err");
    QTest::newRow("versions decoded") << HEALTHY << QStringList{"0x40"} << 0
                                      << QStringList{"← VERSION_GET_ALL (seq=", "RX Data (97 bytes): 00 ",
                                                     "Sending custom command 0x40 with 0 bytes data",
                                                     "=== All Version Information ==="}
                                      << QString();
    QTest::newRow("configuration decoded, decimal code")
        << HEALTHY << QStringList{"48"} << 0
        << QStringList{"← NET_CONFIG_GET", "=== Network Configuration ===", "Local IP: 127.0.0.2"} << QString();
    // Replies are matched to the request: frames the board sends of its own
    // around the exchange (most runs, one between request and reply) are not
    // taken for the reply.
    QTest::newRow("configuration decoded amid frames of the board's own")
        << CHATTY << QStringList{"0x30"} << 0 << QStringList{"← NET_CONFIG_GET", "=== Network Configuration ==="}
        << QString();
    QTest::newRow("OTA status decoded") << HEALTHY << QStringList{"0x54"} << 0
                                        << QStringList{"OTA Status: IDLE, Error: 0, Progress: 0%"} << QString();
    QTest::newRow("OTA start by hand decoded")
        << HEALTHY << QStringList{"0x50"} << 0 << QStringList{"OTA start failed: "} << QString();
    QTest::newRow("payload given") << HEALTHY << QStringList{"0x41", "0", "0"} << 0
                                   << QStringList{"Sending custom command 0x41 with 1 bytes data",
                                                  "← VERSION_GET_FIRMWARE"}
                                   << QString();
    QTest::newRow("nack") << NACKING << QStringList{"0x42"} << 1 << QStringList{"← NACK", "[NACK] result="}
                          << QStringLiteral("refused");
    QTest::newRow("silent") << SILENT << QStringList{"0x42"} << 3 << QStringList()
                            << QStringLiteral("no reply within 0.5 s");
    QTest::newRow("unreachable") << -1 << QStringList{"0x40"} << 3 << QStringList() << QString();
    QTest::newRow("odd hex") << HEALTHY << QStringList{"0x40", "123"} << 2 << QStringList()
                             << QStringLiteral("Failed to send custom command: ");
    QTest::newRow("bad code") << HEALTHY << QStringList{"0X10"} << 2 << QStringList()
                              << QStringLiteral("Failed to send custom command: ");
    QTest::newRow("code over a byte") << HEALTHY << QStringList{"300"} << 2 << QStringList() << QStringLiteral("0-255");
    QTest::newRow("by name, any case") << HEALTHY << QStringList{"lidar_get_samplerate"} << 0
                                       << QStringList{"Sending custom command 0x27 with 0 bytes data",
                                                      "← LIDAR_GET_SAMPLERATE"}
                                       << QString();
    QTest::newRow("name not in the table")
        << HEALTHY << QStringList{"LIDAR_SCANN"} << 2 << QStringList() << QStringLiteral("send --list");
    QTest::newRow("payload written 0x01") << HEALTHY << QStringList{"0x41", "0x01"} << 2 << QStringList()
                                          << QStringLiteral("without 0x (write '0x01' as '01')");
}

// The table of codes and names, all 52 of them.
void CtlBoardTest::send_list()
{
    const CtlRun r = run_ctl({QStringLiteral("send"), QStringLiteral("--list")});
    QCOMPARE(r.code, 0);
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 52);
    QVERIFY(lines.contains(QStringLiteral(" 32  0x20  LIDAR_SCAN")));
    QVERIFY(lines.contains(QStringLiteral("255  0xFF  HEARTBEAT")));
}

// With --log the frame that went out is dumped as the reply is; what the
// command prints (the window's lines) stays as it was.
void CtlBoardTest::send_log_shows_the_frame()
{
    const CtlRun r = run_ctl(QStringList{QStringLiteral("send"), target(HEALTHY), QStringLiteral("0x41"),
                                         QStringLiteral("7f"), QStringLiteral("--log")} +
                             FAST);
    QCOMPARE(r.code, 0);
    const QRegularExpression tx(QStringLiteral("TX Frame \\(17 bytes\\): 55 AA 55 AA( [0-9A-F]{2}){13}\n"));
    QVERIFY2(tx.match(r.err).hasMatch(), qPrintable(r.err));
    QVERIFY2(r.err.indexOf(QLatin1String("TX Frame")) < r.err.indexOf(QLatin1String("RX Data")), qPrintable(r.err));
    QVERIFY2(!r.out.contains(QLatin1String("TX Frame")), qPrintable(r.out));
}

void CtlBoardTest::send()
{
    QFETCH(int, board);
    QFETCH(QStringList, command);
    QFETCH(int, code);
    QFETCH(QStringList, out);
    QFETCH(QString, err);
    const CtlRun r = run_ctl(QStringList{QStringLiteral("send"), target(board)} + command + FAST);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    for (const QString& text : out)
        QVERIFY2(r.out.contains(text), qPrintable(text + QStringLiteral(" not in:\n") + r.out));
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    if (code == 0)
        QVERIFY(r.err.isEmpty());
    if (code == 3)
        QVERIFY(r.out.isEmpty());
}

// A board whose replies carry a wrong CRC-16 and junk before them answers
// "right": lidarctl takes the replies as the window does (and its log warns of
// each, with the frame), but judges the board faulty (exit 1, the counts in
// the JSON).
void CtlBoardTest::damaged_frames_fail_the_board()
{
    SimLine line(1, free_udp_port());
    line.options(0).faults.bad_crc = true;
    line.options(0).faults.garbage_bytes = 5;
    std::string err;
    QVERIFY2(line.start(&err), err.c_str());
    const SimLine::Board b = line.board(0);
    const QString board = QStringLiteral("%1:%2").arg(QString::fromStdString(b.host)).arg(b.command_port);
    const CtlRun r =
        run_ctl(QStringList{QStringLiteral("info"), board, QStringLiteral("--json"), QStringLiteral("--log")} + FAST);
    QVERIFY2(r.code == 1, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    const QJsonObject o = r.json().value(0);
    QVERIFY(!o.value(QStringLiteral("firmware")).toString().isEmpty());  // the replies were read
    QVERIFY(o.value(QStringLiteral("crc_mismatches")).toInt() >= 2);
    QVERIFY(o.value(QStringLiteral("resyncs")).toInt() >= 2);
    QVERIFY(!o.value(QStringLiteral("ok")).toBool());
    QVERIFY2(r.err.contains(QStringLiteral("frames failed their CRC-16")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("[!] CRC mismatch in VERSION_GET_ALL: received 0x")), qPrintable(r.err));
}

QTEST_GUILESS_MAIN(CtlBoardTest)
#include "ctl_board_test.moc"
