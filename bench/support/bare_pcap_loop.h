#pragma once
// The floor of any reader of a capture: pcap_next_ex over every packet,
// touching each packet's last byte.

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>

// Seconds taken, or -1 with *error set when the file cannot be opened.
inline double bare_pcap_loop(const QString& file, uint64_t* packets, QString* error = nullptr)
{
    QElapsedTimer t;
    t.start();
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(QFile::encodeName(file).constData(), errbuf);
    if (!p) {
        if (error)
            *error = QString::fromLocal8Bit(errbuf);
        return -1;
    }
    pcap_pkthdr* h;
    const u_char* bytes;
    uint64_t count = 0, sum = 0;
    while (pcap_next_ex(p, &h, &bytes) == 1) {
        ++count;
        if (h->caplen > 0)
            sum += h->caplen + bytes[h->caplen - 1];
    }
    pcap_close(p);
    *packets = count;
    if (sum == 1)  // keeps the sum of the bytes read from being optimised away
        std::printf(" ");
    return t.nsecsElapsed() / 1e9;
}

// The loop, with its figures printed; -1 (the reason printed) when the file
// cannot be opened.
inline double print_bare_pcap_loop(const QString& file, uint64_t* packets)
{
    QString error;
    const double s = bare_pcap_loop(file, packets, &error);
    if (s < 0) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return -1;
    }
    std::printf("bare libpcap loop: %llu packets in %.3f s = %.2f M packets/s\n", (unsigned long long)*packets, s,
                *packets / s / 1e6);
    return s;
}
