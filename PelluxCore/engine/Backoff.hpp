#pragma once

#include <algorithm>

namespace pellux {

/// The spacing of retries after failed deliveries: the first failure of a
/// series waits `initialDelay`, each further one twice as long as the one
/// before, at most `maxDelay`; a success ends the series. Only unforced
/// attempts wait (see `ready`); a forced one may go at any time.
class Backoff {
public:
    static constexpr double initialDelay = 2.0; ///< seconds
    static constexpr double maxDelay = 10.0;    ///< seconds

    /// Whether an unforced attempt may be made at `now` (seconds).
    bool ready(double now) const { return now >= retryAt_; }

    /// Records a failure at `now`; true when it begins a series (the one
    /// failure of the series worth reporting).
    bool fail(double now) {
        const bool first = delay_ == initialDelay;
        retryAt_ = now + delay_;
        delay_ = std::min(delay_ * 2, maxDelay);
        return first;
    }

    /// Records a success: the next failure begins a new series.
    void succeed() { delay_ = initialDelay; }

private:
    double delay_ = initialDelay;
    double retryAt_ = 0;
};

} // namespace pellux
