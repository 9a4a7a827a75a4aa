/*
 * Measures each limit's use against an even spread over its window, as the used share over the
 * elapsed share, and names the result with one of three verdicts and phrases; annotate stores the
 * ratio on every limit of a copy of the accounts.
 */
#include "insight/Pace.hpp"

#include <cmath>

namespace pellux::Pace {

std::optional<double> ratio(std::optional<double> pct, std::int64_t window, std::int64_t resetsAt, double now) {
    if (!pct || !std::isfinite(*pct) || window <= 0 || resetsAt <= 0) return std::nullopt;
    const double length = static_cast<double>(window);
    const double reset = static_cast<double>(resetsAt);
    if (now >= reset) return std::nullopt;
    // Window 3600 with the reset 1800 s ahead gives 1800 elapsed; 30 % used then yields 0.3 / 0.5
    // = 0.6, behind pace.
    const double elapsed = now - (reset - length);
    // A start still ahead means the reset is further off than the window
    // is long: one of the two is wrong.
    if (elapsed < tooEarly) return std::nullopt;
    const double ratio = (*pct / 100) / (elapsed / length);
    // A huge finite percentage could still overflow to infinity here.
    if (!std::isfinite(ratio)) return std::nullopt;
    return ratio;
}

Verdict verdict(double ratio) {
    if (ratio > aheadAbove) return Verdict::ahead;
    if (ratio < behindBelow) return Verdict::behind;
    return Verdict::on;
}

std::string_view text(Verdict verdict) {
    switch (verdict) {
    case Verdict::ahead: return "ahead of pace";
    case Verdict::behind: return "behind pace";
    case Verdict::on: return "on pace";
    }
    // Reached only for a value outside the enumerators.
    return "on pace";
}

std::vector<Account> annotate(std::vector<Account> accounts, double now) {
    for (auto& account : accounts)
        for (auto& limit : account.limits) limit.pace = ratio(limit.pct, limit.window, limit.resetsAt, now);
    return accounts;
}

} // namespace pellux::Pace
