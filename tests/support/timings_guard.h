#pragma once
// Restores the process-wide time limits and log limits when it goes, also
// when a check fails half-way through a test (QVERIFY returns early).

#include "core/timings.h"
#include "session/communication_log.h"

class TimingsGuard {
public:
    TimingsGuard() : timings_(timings()), log_limits_(log_limits()) {}
    ~TimingsGuard()
    {
        timings() = timings_;
        log_limits() = log_limits_;
    }
    TimingsGuard(const TimingsGuard&) = delete;
    TimingsGuard& operator=(const TimingsGuard&) = delete;

private:
    Timings timings_;
    LogLimits log_limits_;
};
