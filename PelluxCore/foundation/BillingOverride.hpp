#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// The user's choice of billing mode for a profile; `auto` infers it.
enum class BillingOverride { automatic, subscription, usage };

inline constexpr std::array<BillingOverride, 3> allBillingOverrides = {
    BillingOverride::automatic, BillingOverride::subscription, BillingOverride::usage};

/// "auto", "subscription" or "usage": stored in the settings, also its id.
inline std::string rawValue(BillingOverride o) {
    switch (o) {
    case BillingOverride::automatic: return "auto";
    case BillingOverride::subscription: return "subscription";
    case BillingOverride::usage: return "usage";
    }
    return "auto";
}

inline std::string title(BillingOverride o) {
    switch (o) {
    case BillingOverride::automatic: return "Auto";
    case BillingOverride::subscription: return "Subscription";
    case BillingOverride::usage: return "Usage-billed";
    }
    return "Auto";
}

inline std::optional<BillingOverride> billingOverrideFromRaw(std::string_view raw) {
    for (const auto o : allBillingOverrides)
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

} // namespace pellux
