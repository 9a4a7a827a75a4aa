#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux {

/// One rate-limit window, or one budget (a key beginning with "$").
struct Limit {
    std::string key;
    std::string label;
    std::optional<double> pct;     ///< percent used, as reported
    std::int64_t resetsAt = 0;     ///< seconds since 1970; 0 unknown
    std::int64_t window = 0;       ///< length in seconds; 0 unknown
    std::optional<std::int64_t> eta; ///< forecast time of reaching 100 %
    std::optional<double> rate;    ///< percentage points per hour
    std::vector<int> hist;         ///< recent percentages for a chart
    std::optional<double> budget;  ///< dollars, for a budget limit
    std::string machine;           ///< the machine whose reading this is; "" this machine
    double readAt = 0;             ///< when that reading was taken (this machine's clock); 0 unknown

    Limit() = default;
    Limit(std::string key, std::string label, std::optional<double> pct, std::int64_t resetsAt, std::int64_t window)
        : key(std::move(key)), label(std::move(label)), pct(pct), resetsAt(resetsAt), window(window) {}

    bool isBudget() const { return !key.empty() && key.front() == '$'; }

    /// Whether two reset times are at most `slack` seconds apart: the same
    /// window, reported twice. Safe for any two values, even at opposite
    /// ends of the range (where subtracting them would overflow).
    static bool sameReset(std::int64_t a, std::int64_t b, double slack) {
        return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= slack;
    }

    /// The display form: "k", "l", and "p", "r", "w", "eta", "hist" when known.
    Json toDevice() const;

    bool operator==(const Limit&) const = default;
};

} // namespace pellux
