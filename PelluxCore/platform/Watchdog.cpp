/*
 * Latches each signal once, when the time since construction reaches its limit, and turns the time
 * left until the next one into a poll timeout.
 */
#include "platform/Watchdog.hpp"

#include <algorithm>
#include <csignal>

#include "platform/Subprocess.hpp"

namespace pellux {

Watchdog::Watchdog(const Limits& limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)), start_(clock_.monotonic()) {}

int Watchdog::check(const Subprocess& child) {
    const double elapsed = clock_.monotonic() - start_;
    if (!terminated_ && elapsed >= limits_.terminateAfter) {
        child.signal(SIGTERM);
        terminated_ = true;
    }
    if (!killed_ && elapsed >= limits_.killAfter) {
        child.signal(SIGKILL);
        killed_ = true;
    }
    if (killed_) return -1;
    // terminateAfter may lie past killAfter, hence the min.
    const double next = terminated_ ? limits_.killAfter : std::min(limits_.terminateAfter, limits_.killAfter);
    // Far limits wait in steps that poll's int of milliseconds can hold.
    return static_cast<int>(std::clamp((next - elapsed) * 1000.0, 0.0, 1e9)) + 1;
}

} // namespace pellux
