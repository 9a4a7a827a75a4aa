#pragma once

#include <optional>
#include <string_view>

namespace pellux::InternetDateTime {

/// Seconds since 1970 from an internet date-time,
/// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('T' and 'Z' in either
/// case). Every field must be in range and nothing may follow; anything else
/// gives nothing. Pure arithmetic: no time zone database, no lock, safe on
/// any thread.
std::optional<double> parse(std::string_view text);

} // namespace pellux::InternetDateTime
