#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "insight/UsageHistory.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The money side of the forecast: burn rate, idleness and today's chart
/// from the history of an account's spend today.
namespace SpendStats {

/// The history series of an account's dollars spent today.
inline constexpr std::string_view key = "$spend";

/// The start of the next local day after `now`, whole seconds.
std::int64_t dayEnd(double now);

/// The length of the local day holding `now` divided by 30.
double step(double now);

struct Burn {
    std::optional<double> perHour; ///< dollars per hour; absent while too early to tell
    bool idle = false;             ///< an hour without any increase
    bool operator==(const Burn&) const = default;
};

/// Spending over the hour (or less) that led up to the most recent increase.
Burn burn(const std::vector<UsageSample>& samples, double today, double now);

/// Up to 30 dollar amounts from the start of the day to now, to the cent.
std::vector<double> points(const std::vector<UsageSample>& samples, double today, double now);

/// The accounts with every spend's burn rate, idleness and chart filled in.
std::vector<Account> annotate(std::vector<Account> accounts, const UsageHistory& history, double now);

} // namespace SpendStats
} // namespace pellux
