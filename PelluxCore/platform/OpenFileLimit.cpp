/*
 * Raises this process's open-file soft limit to the hard limit, keeps the first soft limit it
 * found for children, and can put it back; the atomics let the thread starting a child read what
 * raise stored.
 */
#include "platform/OpenFileLimit.hpp"

#include <algorithm>
#include <atomic>

namespace pellux::OpenFileLimit {

namespace {

// Written at start, before any other thread; read by whichever thread
// starts a child.
std::atomic<bool> raised{false};
std::atomic<rlim_t> foundSoft{0};

} // namespace

rlim_t raise() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // Only the first call records the soft limit.
    if (!raised) {
        foundSoft = limit.rlim_cur;
        raised = true;
    }
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // When setrlimit fails the limit is unchanged, so the previous soft limit is returned.
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : before;
}

std::optional<rlim_t> forChildren() {
    if (!raised) return std::nullopt;
    return foundSoft.load();
}

void restore() {
    if (!raised) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // The hard limit may now be below the soft limit that was found, so the smaller of the two
        // is used.
        limit.rlim_cur = std::min(foundSoft.load(), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    raised = false;
}

} // namespace pellux::OpenFileLimit
