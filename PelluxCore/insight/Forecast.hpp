#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "insight/UsageHistory.hpp"
#include "model/Account.hpp"

namespace pellux {

/// Pure forecasts over the usage history.
namespace Forecast {

/// How fast a window fills from its recent rises and when it will run out.
struct Fill {
    double rate = 0;                 ///< percentage points per second, never negative
    std::optional<std::int64_t> eta; ///< whole minute of reaching 100 %, before the reset
    double endPct = 0;               ///< projected value at the reset, at most 100

    bool operator==(const Fill&) const = default;
};

using Point = std::pair<double, double>; ///< (t, pct)

/// The samples of the current window (reset within 120 s, not in the future), by time.
std::vector<UsageSample> inWindow(const std::vector<UsageSample>& samples, std::int64_t reset, double now);

/// The points from the last drop of more than 0.5 on (a counter reset inside the series).
std::vector<Point> sinceDrop(const std::vector<Point>& points);

/// How fast a window fills from its recent rises; nothing when it is too early to tell.
std::optional<Fill> pace(const std::vector<UsageSample>& samples, double pct, std::int64_t reset, std::int64_t window,
                         double now);

/// Spacing of the chart points: a thirtieth of the window, whole hours for long windows.
std::int64_t step(std::int64_t window);

/// Up to 30 integer percentages from the window's start to now, the last the current one.
std::vector<int> points(const std::vector<UsageSample>& samples, double pct, std::int64_t reset, std::int64_t window,
                        double now);

/// The accounts with every known limit's eta, rate (per hour) and hist filled in.
std::vector<Account> annotate(std::vector<Account> accounts, const UsageHistory& history, double now);

} // namespace Forecast
} // namespace pellux
