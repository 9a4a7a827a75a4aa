#pragma once

#include <optional>
#include <vector>

namespace pellux {

/// Spending of a usage-billed account.
struct Spend {
    double today = 0;               ///< dollars today (local day)
    double month = 0;               ///< dollars this calendar month
    std::optional<double> perHour;  ///< burn rate, dollars per hour
    bool idle = false;              ///< no recent spending
    std::vector<double> hist;       ///< today's spending series, dollars

    bool operator==(const Spend&) const = default;
};

} // namespace pellux
