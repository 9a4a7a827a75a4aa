/*
 * Lets tests wait for work on another thread by polling a condition against a steady-clock
 * deadline.
 */
#include "support/WaitUntil.hpp"

#include <chrono>
#include <thread>

namespace pellux::test {

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a zero or negative wait still asks the condition once.
    return condition();
}

} // namespace pellux::test
