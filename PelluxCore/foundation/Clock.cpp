/*
 * Reads the system's real-time and monotonic clocks, joining whole seconds and nanoseconds into
 * one double of seconds.
 */
#include "foundation/Clock.hpp"

#include <ctime>

namespace pellux {

double currentTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace pellux
