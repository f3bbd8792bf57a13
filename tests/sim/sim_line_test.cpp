// A line of four simulated boards on loopback: each answers its own command
// link as itself, one discovery request broadcast to 127.255.255.255 is
// answered by all four, and their scan streams arrive from four source
// addresses. Bytes are read by hand, apart from the tool's decoders.

#include "sim_test_client.h"
#include "support/free_ports.h"
#include "support/sim_line.h"

#include <QtTest>

#include <map>
#include <set>

using namespace simtest;

namespace {

constexpr int BOARDS = 4;
constexpr int FAULTY = 2;  // answers VERSION_GET_ALL with NACK

QByteArray text16(const std::string& s)
{
    // NUL-padded (resize would leave the new bytes as they happen to be)
    return QByteArray::fromStdString(s).leftJustified(16, '\0', true);
}

QString mac_of(const QByteArray& six)
{
    return QString::fromLatin1(six.toHex(':').toUpper());
}

QString ip_of(const QByteArray& four)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(uint8_t(four[0]))
        .arg(uint8_t(four[1]))
        .arg(uint8_t(four[2]))
        .arg(uint8_t(four[3]));
}

}  // namespace

class SimLineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void each_board_answers_as_itself();
    void one_request_reaches_every_board();
    void scan_streams_tell_boards_apart();
    void cleanupTestCase();

private:
    net::Socket scan_;
    std::unique_ptr<SimLine> line_;
};

void SimLineTest::initTestCase()
{
    std::string err;
    scan_ = net::Socket::udp(&err);
    QVERIFY2(scan_.bind("127.0.0.1", 0, &err), err.c_str());
    scan_.set_recv_timeout(0.1);
    line_ = std::make_unique<SimLine>(BOARDS, scan_.local_port());
    line_->options(FAULTY).faults.nack_codes = {0x40};
    for (int i = 0; i < BOARDS; ++i)
        line_->options(i).scan_rate = 200;
    QVERIFY2(line_->start(&err), err.c_str());
}

void SimLineTest::cleanupTestCase()
{
    line_.reset();
}

// Identity in the product data and the configuration, and the fault of one
// board only; restart() brings it back without it, on the same port.
void SimLineTest::each_board_answers_as_itself()
{
    std::set<QString> macs, serials;
    for (int i = 0; i < BOARDS; ++i) {
        const SimLine::Board b = line_->board(i);
        QCOMPARE(QString::fromStdString(b.host), QStringLiteral("127.0.0.%1").arg(2 + i));
        macs.insert(QString::fromStdString(b.mac));
        serials.insert(QString::fromStdString(b.serial));
        Client c;
        QVERIFY2(c.connect(b.command_port, b.host), b.host.c_str());
        const auto product = c.exchange(0x46);
        QVERIFY(product && product->cmd == 0x46);
        QCOMPARE(product->payload.mid(33, 16), text16(b.serial));
        const auto config = c.exchange(0x30);
        QVERIFY(config && config->cmd == 0x30 && config->payload.size() == 44);
        QCOMPARE(ip_of(config->payload.mid(4, 4)), QString::fromStdString(b.host));
        QCOMPARE(mac_of(config->payload.mid(24, 6)), QString::fromStdString(b.mac));
        const auto versions = c.exchange(0x40);
        QVERIFY(versions);
        QCOMPARE(versions->cmd, i == FAULTY ? 129 : 0x40);
    }
    QCOMPARE(int(macs.size()), BOARDS);
    QCOMPARE(int(serials.size()), BOARDS);
    QCOMPARE(*macs.begin(), QStringLiteral("02:4C:49:44:00:01"));
    QCOMPARE(*serials.begin(), QStringLiteral("KRL2612150001"));

    const uint16_t port = line_->board(FAULTY).command_port;
    line_->options(FAULTY).faults = sim::SimFaults();
    std::string err;
    QVERIFY2(line_->restart(FAULTY, &err), err.c_str());
    QCOMPARE(line_->board(FAULTY).command_port, port);
    Client c;
    QVERIFY(c.connect(port, line_->board(FAULTY).host));
    const auto versions = c.exchange(0x40);
    QVERIFY(versions);
    QCOMPARE(versions->cmd, 0x40);
}

// One request, sent once to the loopback broadcast address: one answer from
// each board, from its own address, naming its own address, port, MAC and serial.
void SimLineTest::one_request_reaches_every_board()
{
    std::string err;
    net::Socket s = net::Socket::udp(&err);
    QVERIFY2(s.set_broadcast(&err) && s.bind("127.0.0.1", 0, &err), err.c_str());
    s.set_recv_timeout(0.1);
    std::vector<uint64_t> before;
    for (int i = 0; i < BOARDS; ++i)
        before.push_back(line_->device(i).discovery_replies_sent());
    const QByteArray request = QByteArray::fromHex("5241444c01010100");
    QVERIFY(
        s.send_to(request.constData(), size_t(request.size()), {SimLine::DISCOVERY_BROADCAST, line_->discovery_port()})
            .ok());

    std::map<QString, QByteArray> answers;  // by source address
    QElapsedTimer t;
    t.start();
    while (int(answers.size()) < BOARDS && t.elapsed() < 3000) {
        char buf[512];
        net::Endpoint from;
        const net::IoResult r = s.recv_from(buf, sizeof buf, &from);
        if (r.ok())
            answers[QString::fromStdString(from.ip)] = QByteArray(buf, int(r.bytes));
    }
    QCOMPARE(int(answers.size()), BOARDS);
    for (int i = 0; i < BOARDS; ++i) {
        const SimLine::Board b = line_->board(i);
        QCOMPARE(b.discovery_port, line_->discovery_port());
        const QString host = QString::fromStdString(b.host);
        QVERIFY2(answers.count(host), qPrintable(host));
        const QByteArray& a = answers[host];
        QCOMPARE(a.size(), 110);
        QCOMPARE(a.left(4), QByteArray::fromHex("5241444c"));
        QCOMPARE(int(a[5]), 2);
        QCOMPARE(a.mid(40, 16), text16(b.serial));
        QCOMPARE(ip_of(a.mid(56, 4)), host);
        QCOMPARE(mac_of(a.mid(60, 6)), QString::fromStdString(b.mac));
        QCOMPARE(int(rd(a, 66, 2)), int(b.command_port));
        // Counted just after the send: the answer may be here a moment before.
        QTRY_COMPARE_WITH_TIMEOUT(line_->device(i).discovery_replies_sent(), before[size_t(i)] + 1, 2000);
    }
}

// Every board streams to the one scan port, each from its own address.
void SimLineTest::scan_streams_tell_boards_apart()
{
    line_->set_streaming(true);
    std::map<std::string, int> frames;  // by source address
    QElapsedTimer t;
    t.start();
    while (int(frames.size()) < BOARDS && t.elapsed() < 3000) {
        char buf[512];
        net::Endpoint from;
        const net::IoResult r = scan_.recv_from(buf, sizeof buf, &from);
        if (r.ok() && r.bytes == 60 && rd(QByteArray(buf, 4), 0, 4) == 0xAA55AA55u)
            ++frames[from.ip];
    }
    line_->set_streaming(false);
    QCOMPARE(int(frames.size()), BOARDS);
    for (int i = 0; i < BOARDS; ++i)
        QVERIFY2(frames.count(line_->board(i).host), line_->board(i).host.c_str());
}

QTEST_GUILESS_MAIN(SimLineTest)
#include "sim_line_test.moc"
