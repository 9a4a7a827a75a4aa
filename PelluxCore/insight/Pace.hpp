#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/Account.hpp"

namespace pellux {

/// How a window's use compares with an even spread over the window: the
/// share of it used over the share of it elapsed. At 1 the window is used
/// evenly and runs out just at its reset; above 1 it fills faster. Unlike
/// the forecast's rate, which follows the recent rises, this looks at the
/// window as a whole. Pure.
namespace Pace {

enum class Verdict { behind, on, ahead };

/// Within this much of either side of 1 a ratio counts as on pace.
constexpr double aheadAbove = 1.1;
constexpr double behindBelow = 0.9;
/// Seconds from the window's start before a ratio means anything: a few
/// points used in the first seconds would read as many times the pace.
constexpr double tooEarly = 60;

/// Used share over elapsed share for a reading of `pct` percent of a
/// window `window` seconds long that resets at `resetsAt`, at time `now`.
/// Nothing when the length or the reset is unknown (0), the reading is
/// missing or not finite, the reset has passed, the window's start is
/// still ahead (the two do not fit together), or the window began less
/// than `tooEarly` ago.
std::optional<double> ratio(std::optional<double> pct, std::int64_t window, std::int64_t resetsAt, double now);

/// Ahead above `aheadAbove`, behind below `behindBelow`, else on pace.
Verdict verdict(double ratio);

/// "ahead of pace", "on pace" or "behind pace".
std::string_view text(Verdict verdict);

/// The accounts with every limit's `pace` set (or cleared) for `now`.
std::vector<Account> annotate(std::vector<Account> accounts, double now);

} // namespace Pace
} // namespace pellux
