#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux {

/// One point of a usage series: how full a window was (or dollars spent
/// today, for the "$spend" series) at time `t`.
struct UsageSample {
    double t = 0;
    std::string account;
    std::string key;
    double pct = 0;
    std::int64_t reset = 0; ///< the window's reset time; the day's end for "$spend"

    /// One history line: "t" to 0.1 s, "a", "k", "p" to 0.01, "r".
    Json toJSON() const;
    /// Nothing when "t" or "p" is not a number or "a" or "k" is not text.
    static std::optional<UsageSample> fromJSON(const Json& json);

    bool operator==(const UsageSample&) const = default;
};

} // namespace pellux
