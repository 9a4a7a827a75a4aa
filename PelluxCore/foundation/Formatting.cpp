/*
 * Formats dollar amounts and elapsed seconds as short display text.
 */
#include "foundation/Formatting.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "foundation/Numbers.hpp"

namespace pellux {

std::string money(double dollars) {
    char buffer[64];
    // 99.999 is below 100, so it prints "$100.00"; 100 prints "$100".
    std::snprintf(buffer, sizeof buffer, dollars >= 100 ? "$%.0f" : "$%.2f", dollars);
    return buffer;
}

std::string ageText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 60) return "just now";
    if (seconds < 3600) return std::to_string(static_cast<long long>(seconds / 60)) + " min ago";
    if (seconds < 86400) return std::to_string(static_cast<long long>(seconds / 3600)) + " h ago";
    // Days are truncated, so 172799 seconds gives "1 day ago".
    const auto days = truncatedInt64(seconds / 86400).value_or(INT64_MAX);
    if (days == 1) return "1 day ago";
    return std::to_string(days) + " days ago";
}

} // namespace pellux
