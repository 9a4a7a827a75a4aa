#pragma once

#include <functional>
#include <utility>

// The wall clock and a monotonic clock, in seconds, and the clock value that
// code takes instead of calling them, so that a test can move its time.

namespace pellux {

/// The current time in seconds since 1970.
double currentTime();

/// Seconds on a clock that never steps, for measuring intervals.
double monotonicNow();

/// Where a component reads the time. A default clock reads the system's
/// clocks and costs nothing to make; a test builds one from functions that
/// return the time it has set.
class Clock {
public:
    using Reading = std::function<double()>;

    /// The system's wall and monotonic clocks.
    Clock() = default;
    /// Both readings from one function: a test's time, which moves only when
    /// the test moves it. An empty function leaves the system's clocks.
    explicit Clock(Reading both) : wall_(both), monotonic_(std::move(both)) {}
    /// Separate readings; an empty one leaves that reading to the system.
    Clock(Reading wall, Reading monotonic) : wall_(std::move(wall)), monotonic_(std::move(monotonic)) {}

    /// Seconds since 1970; may step when the system's time is set.
    double now() const { return wall_ ? wall_() : currentTime(); }
    /// Seconds that never step, for deadlines and intervals.
    double monotonic() const { return monotonic_ ? monotonic_() : monotonicNow(); }

private:
    Reading wall_;
    Reading monotonic_;
};

} // namespace pellux
