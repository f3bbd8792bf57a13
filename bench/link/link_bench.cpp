// Command link speed: reassembling frames from a byte stream, and a full
// request/reply round trip through TcpClient over loopback.

#include "link/command_frame.h"
#include "link/command_frame_assembler.h"
#include "link/tcp_client.h"
#include "net/socket.h"

#include <QCoreApplication>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

// Frames of range(0) payload bytes, fed in 1460-byte pieces (one TCP segment).
static void BM_assemble(benchmark::State& state)
{
    const int payload_size = int(state.range(0));
    QByteArray stream;
    int frames = 0;
    // Collects at least 1 MiB of whole frames. Because the stream ends on a frame boundary, no
    // partial frame is carried from one iteration into the next.
    while (stream.size() < 1 << 20) {
        stream += build_command_frame(0x40, QByteArray(payload_size, '\x5A'), 0, uint16_t(frames));
        ++frames;
    }
    CommandFrameAssembler a;
    QByteArray payload;
    PacketInfo info;
    for (auto _ : state) {
        int got = 0;
        for (int i = 0; i < stream.size(); i += 1460) {
            a.feed(stream.constData() + i, size_t(std::min(1460, stream.size() - i)));
            // A piece can complete several small frames or none at all: a 65535-byte payload spans
            // at least 45 pieces. Hence the drain after each feed.
            while (a.next(&payload, &info))
                ++got;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * stream.size());
}
BENCHMARK(BM_assemble)->Arg(0)->Arg(97)->Arg(1024)->Arg(65535);

// send_command -> peer answers with a 97-byte reply -> data_received.
static void BM_round_trip(benchmark::State& state)
{
    net::Socket listener = net::Socket::tcp();
    // Port 0 lets the kernel pick a free port, read back through local_port(). Listening starts
    // before the client connects, so the peer thread need not have reached accept yet.
    listener.bind("127.0.0.1", 0);
    listener.listen();
    std::atomic<bool> done{false};
    std::thread peer([&] {
        net::Socket c = listener.accept(5.0);
        c.set_nodelay();
        // The timeout brings the thread back to check `done` even when no request comes.
        c.set_recv_timeout(0.2);
        CommandFrameAssembler a;
        char buf[4096];
        QByteArray payload;
        PacketInfo info;
        while (!done) {
            const net::IoResult r = c.recv(buf, sizeof buf);
            if (r.status == net::IoStatus::Timeout)
                continue;
            if (!r.ok())
                break;
            a.feed(buf, r.bytes);
            while (a.next(&payload, &info)) {
                const QByteArray reply = build_command_frame(info.cmd, QByteArray(97, 0), 0, info.sequence);
                c.send_all(reply.constData(), size_t(reply.size()));
            }
        }
    });

    TcpClient client;
    std::mutex m;
    std::condition_variable cv;
    int replies = 0;
    // The direct connection runs this in the emitting thread. The benchmark thread blocks on the
    // condition variable without an event loop, so a queued call would never be delivered to it.
    QObject::connect(
        &client, &TcpClient::data_received, &client,
        [&](const QByteArray&, const PacketInfo&) {
            std::lock_guard<std::mutex> lk(m);
            ++replies;
            cv.notify_one();
        },
        Qt::DirectConnection);
    if (!client.connect_to_device("127.0.0.1", listener.local_port())) {
        state.SkipWithError("connect failed");
        done = true;
        // A std::thread destroyed while still joinable terminates the program, so this path joins
        // too; it may wait out the accept timeout.
        peer.join();
        return;
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        // The target is fixed before sending, and the lock released so the callback can count.
        // With replies at 7, want is 8; if the reply arrives before the wait begins, the predicate
        // already holds and nothing is lost.
        const int want = replies + 1;
        lk.unlock();
        client.send_command(0x40);
        lk.lock();
        cv.wait(lk, [&] { return replies >= want; });
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    done = true;
    client.disconnect_from_device();
    // The callback uses m, cv and replies by reference, and these are destroyed before client, so
    // it must have finished by the time this function returns.
    client.wait();
    peer.join();
}
// The measuring thread mostly sleeps until the reply comes, so its CPU time would leave out most
// of the round trip.
BENCHMARK(BM_round_trip)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
