#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "model/Account.hpp"

namespace pellux {

/// One notification for the user.
struct Alert {
    std::string id;
    std::string title;
    std::string body;
    bool operator==(const Alert&) const = default;
};

/// Which notifications to show: a window crossing a threshold, and a window
/// forecast to run out soon before it resets; each at most once per window.
namespace Alerts {

/// Alert id → the reset time of the window it fired in (0 when unknown).
/// Kept by the caller between calls.
using Fired = std::map<std::string, std::int64_t>;

/// The alerts to show now, threshold before run-out for each limit.
/// Updates `fired`, and forgets markers of windows that are over even when
/// notifications are off.
std::vector<Alert> check(const std::vector<Account>& accounts, const Config::Notifications& settings, Fired& fired,
                         double now);

/// "at 15:45" on the same local day as `now`, else "Tue 09:00" (in the
/// user's locale and time zone).
std::string when(std::int64_t t, double now);

/// `t` as a short local time in the user's locale ("15:45", "3:45 PM").
std::string shortTime(std::int64_t t);

} // namespace Alerts
} // namespace pellux
