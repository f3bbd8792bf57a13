#pragma once
// The steady clock as plain numbers, for time stamps that only ever get
// compared or subtracted (rates, slices, pacing); never the time of day.

#include <chrono>
#include <cstdint>

inline int64_t monotonic_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t monotonic_ms()
{
    return monotonic_ns() / 1000000;
}
