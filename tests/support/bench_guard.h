#pragma once
// Programs that talk to 10.10.10.x run only inside the network namespace that
// scripts/bench-net made and named in LIDAR_BENCH_NETNS; anywhere else they
// must not send a single packet.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

inline bool inside_bench_namespace()
{
    const char* name = std::getenv("LIDAR_BENCH_NETNS");
    if (!name || !*name)
        return false;
    struct stat self {
    }, bench{};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat((std::string("/run/netns/") + name).c_str(), &bench) != 0)
        return false;
    return self.st_ino == bench.st_ino && self.st_dev == bench.st_dev;
}
