// How fast the simulated board can stream scan frames: for each asked rate the
// in-process SimDevice streams to a bare receiver on 127.0.0.1 for a fixed
// time; frames sent and received are counted. Prints, asserts nothing.
//
//   bench_sim_stream [seconds=2] [legacy|unified]

#include "bench/support/bench_args.h"
#include "net/socket.h"
#include "sim/sim_device.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Each rate gets a fresh socket, reader thread and simulated device, so no count carries over to
// the next row. The reader is already receiving when streaming starts and is stopped only after
// streaming ends. The main thread then compares the device's own counters with the reader's and
// prints one row.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args(app, QStringLiteral("How fast the simulated board streams scan frames."),
                         {{QStringLiteral("seconds"), QStringLiteral("Time per rate (default 2).")},
                          {QStringLiteral("format"), QStringLiteral("legacy or unified (default legacy).")}});
    const double seconds = args.number(0, 2.0);
    const bool unified = args.text(1, QString()) == QLatin1String("unified");

    std::printf("format %s, %.1f s per rate\n", unified ? "unified" : "legacy", seconds);
    std::printf("%10s %12s %12s %12s %8s\n", "asked/s", "sent", "received", "sent/s", "lost");
    for (double rate : {1000.0, 5000.0, 20000.0, 50000.0, 100000.0, 1e9}) {
        net::Socket rx = net::Socket::udp();
        // Port 0 lets the kernel pick a free port, which the device is given below as its target.
        rx.bind("127.0.0.1", 0);
        // The timeout brings the reader back to its stop check when nothing arrives; a recv that
        // blocked for good would hang the join.
        rx.set_recv_timeout(0.2);
        // 8 << 20 is 8388608 bytes, asked for so that bursts wait in the socket while the reader
        // is behind; the kernel may grant less.
        const int buf = 8 << 20;
        ::setsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        std::thread reader([&] {
            char data[4096];
            while (!stop) {
                if (rx.recv(data, sizeof data).ok())
                    ++received;
            }
        });

        sim::SimOptions o;
        o.discovery_enabled = false;
        o.scan_format = unified ? sim::ScanFormat::Unified : sim::ScanFormat::Legacy;
        o.scan_rate = rate;
        o.scan_target_port = rx.local_port();
        sim::SimDevice dev(o);
        if (!dev.start()) {
            std::fprintf(stderr, "simulator did not start\n");
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        dev.set_streaming(true);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        dev.set_streaming(false);
        // Taken before the drain pause, so those 300 ms do not lower the sent/s figure.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the reader drain
        stop = true;
        reader.join();
        dev.stop();

        // The reader counts datagrams without looking inside them, so status frames belong in the
        // total too.
        const uint64_t sent = dev.scan_frames_sent() + dev.status_frames_sent();
        const uint64_t got = received.load();
        char asked[32];
        if (rate >= 1e9)
            std::snprintf(asked, sizeof asked, "%10s", "max");
        else
            std::snprintf(asked, sizeof asked, "%10.0f", rate);
        // The counts are unsigned: with 3 sent and 5 received, a plain subtraction would wrap to a
        // huge number, so lost shows 0.
        std::printf("%s %12llu %12llu %12.0f %8llu\n", asked, (unsigned long long)sent, (unsigned long long)got,
                    double(sent) / elapsed, (unsigned long long)(sent > got ? sent - got : 0));
    }
    return 0;
}
