#pragma once

// The wall clock and a monotonic clock, in seconds.

namespace pellux {

/// The current time in seconds since 1970.
double currentTime();

/// Seconds on a clock that never steps, for measuring intervals.
double monotonicNow();

} // namespace pellux
