#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    /// The share of the window used over the share of it elapsed: above 1
    /// the window fills faster than an even spread would. Nothing without
    /// a length and a reset time.
    std::optional<double> pace;
    /// A provider's spend limit: the dollars used and the limit, and its
    /// period as the provider names it ("month"; "" when not said).
    std::optional<double> spentUsd;
    std::optional<double> limitUsd;
    std::string period;

    Limit() = default;
    Limit(std::string key, std::string label, std::optional<double> pct, std::int64_t resetsAt, std::int64_t window)
        : key(std::move(key)), label(std::move(label)), pct(pct), resetsAt(resetsAt), window(window) {}

    bool isBudget() const { return !key.empty() && key.front() == '$'; }

    /// The board shows a key in this many characters and a label in
    /// `deviceLabelLength`; longer ones are cut there.
    static constexpr std::size_t deviceKeyLength = 7;
    static constexpr std::size_t deviceLabelLength = 11;
    /// Windows a provider may name by itself are bounded per account, and
    /// their labels cut, so a flood of unknown windows cannot flood the
    /// panel or the board.
    static constexpr std::size_t maxPerAccount = 24;
    static constexpr std::size_t maxLabelLength = 40;

    /// `wanted` made fit for the board: lower-case ASCII letters, digits and
    /// "-" only (anything else becomes "-"), cut to `deviceKeyLength`, and,
    /// should that equal the cut key of one of `taken`, ended with a digit
    /// that makes it unique ("7d-op", "7d-op2"). "lim" when nothing is left.
    static std::string distinctKey(std::string_view wanted, const std::vector<Limit>& taken);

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
