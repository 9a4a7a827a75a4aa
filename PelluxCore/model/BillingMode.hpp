#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// How an account is billed. An unknown mode is an absent optional.
enum class BillingMode { subscription, usage };

/// "sub" or "api": the form stored in the ledger and sent to the display.
inline std::string rawValue(BillingMode mode) { return mode == BillingMode::subscription ? "sub" : "api"; }

inline std::optional<BillingMode> billingModeFromRaw(std::string_view raw) {
    if (raw == "sub") return BillingMode::subscription;
    if (raw == "api") return BillingMode::usage;
    return std::nullopt;
}

} // namespace pellux
