#pragma once

#include <limits>

#include "foundation/Clock.hpp"

namespace pellux {

class Subprocess;

/// Ends a child process that runs too long: once `terminateAfter` seconds
/// have passed since the watchdog was made it sends the child SIGTERM, once
/// `killAfter` seconds SIGKILL (to its whole group when it leads one). Each
/// signal is sent once, and only from `check`: the owner calls it at the
/// times it returns. Time is the clock's monotonic reading.
class Watchdog {
public:
    /// A limit that never comes.
    static constexpr double never = std::numeric_limits<double>::infinity();

    struct Limits {
        double terminateAfter; ///< SIGTERM, or `never`
        double killAfter;      ///< SIGKILL
    };

    explicit Watchdog(const Limits& limits, Clock clock = {});

    /// Sends `child` the signals that are due and returns the milliseconds
    /// until the next one is (at least 1), or -1 once SIGKILL was sent.
    int check(const Subprocess& child);
    /// Whether SIGKILL was sent.
    bool killed() const { return killed_; }

private:
    Limits limits_;
    Clock clock_;
    double start_;
    bool terminated_ = false;
    bool killed_ = false;
};

} // namespace pellux
