/*
 * Plays a packet capture back over UDP on a thread of its own. start() opens the file once as a
 * test, then the socket, and launches run(), which reopens the file for each pass and sends each
 * datagram when its recorded time, scaled by the speed, has come. The stop and finished flags are
 * raised under m_ before cv_ is notified, so stop() cuts a wait short and wait_finished() wakes.
 * After a start() that succeeded, stop() must come before the next one, since assigning to a
 * joinable std::thread terminates the program.
 */
#include "sim/replay_sender.h"

#include "core/clock.h"
#include "scan/record/pcap_reader.h"
#include "sim/scan_server.h"

#include <chrono>

namespace sim {

ReplaySender::ReplaySender(ReplayOptions options, std::function<net::Endpoint()> target)
    : opt_(std::move(options)),
      target_(std::move(target))
{
    // Written as a negation so that NaN also falls back to 1; run() divides by this value.
    if (!(opt_.speed > 0))
        opt_.speed = 1.0;
}

ReplaySender::~ReplaySender()
{
    stop();
}

bool ReplaySender::start(std::string* error)
{
    PcapReader probe;
    QString why;
    if (!probe.open(QString::fromStdString(opt_.file), &why)) {
        if (error)
            *error = why.toStdString();
        return false;
    }
    sock_ = scan_sender_socket("replay", error);
    if (!sock_.valid())
        return false;
    stop_ = false;
    finished_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ReplaySender::stop()
{
    {
        // The lock closes the gap between a waiter's test of stop_ and its sleep, in which the
        // notification would be lost.
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    sock_.close();
}

bool ReplaySender::wait_finished(int timeout_ms) const
{
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return finished_.load(); });
}

std::string ReplaySender::message() const
{
    std::lock_guard<std::mutex> lk(m_);
    return message_;
}

void ReplaySender::set_message(const std::string& m)
{
    std::lock_guard<std::mutex> lk(m_);
    message_ = m;
}

// Sleeps until `due_ns` (steady clock) unless stopped; false when stopped.
bool ReplaySender::pace_until(int64_t due_ns)
{
    std::unique_lock<std::mutex> lk(m_);
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due_ns));
    cv_.wait_until(lk, until, [this] { return stop_.load(); });
    return !stop_.load();
}

void ReplaySender::run()
{
    const QString file = QString::fromStdString(opt_.file);
    while (!stop_.load()) {
        PcapReader r;
        r.set_port(opt_.port);
        r.set_stop(&stop_);  // a stop also ends a long run of other packets
        QString why;
        if (!r.open(file, &why)) {
            set_message(why.toStdString());
            break;
        }
        const net::Endpoint to = target_();
        PcapDatagram d;
        bool first = true;
        int64_t t0 = 0;
        int64_t wall0 = 0;
        uint64_t in_pass = 0;
        PcapReader::Status s = PcapReader::Status::End;
        while (!stop_.load() && (s = r.next(d)) == PcapReader::Status::Datagram) {
            if (first) {
                t0 = d.time_ns;
                wall0 = monotonic_ns();
                first = false;
            }
            // At speed 2 a datagram recorded 100 ms after the first is due 50 ms after wall0.
            // Counting from the first datagram keeps delays from adding up; a late one is sent at
            // once.
            const int64_t due = wall0 + int64_t(double(d.time_ns - t0) / opt_.speed);
            if (due > monotonic_ns() && !pace_until(due))
                break;
            sock_.send_to(d.data, size_t(d.size), to);
            sent_.fetch_add(1);
            ++in_pass;
        }
        if (stop_.load())
            break;
        passes_.fetch_add(1);
        if (s == PcapReader::Status::Error)
            set_message(r.message().toStdString());
        if (in_pass == 0) {
            // A read error has already left its own message, which must not be overwritten.
            if (s != PcapReader::Status::Error)
                set_message("no UDP datagrams to port " + std::to_string(opt_.port) + " in " + opt_.file);
            break;  // nothing to send: looping would only spin
        }
        if (!opt_.loop)
            break;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        finished_ = true;
    }
    cv_.notify_all();
}

}  // namespace sim
