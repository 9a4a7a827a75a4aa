#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Days and months in the local time zone.

namespace pellux {

/// The calendar day of the instant `t` in the local time zone, "yyyy-MM-dd"
/// with ASCII digits. Safe to call from any thread.
std::string localDay(double t);

/// The first moment of the local day `dayOffset` days after the one holding
/// `t` (calendar arithmetic, so days of 23 or 25 hours come out right; where
/// midnight does not exist the day starts at its first existing hour).
std::optional<std::int64_t> startOfLocalDay(double t, int dayOffset = 0);

/// The first moment of the local month `monthOffset` months after the one
/// holding `t`.
std::optional<std::int64_t> startOfLocalMonth(double t, int monthOffset = 0);

/// The local time zone's offset from UTC in seconds east at the instant `t`.
int localTZOffset(double t);

} // namespace pellux
