#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "foundation/BillingOverride.hpp"
#include "model/BillingMode.hpp"
#include "model/SessionRecord.hpp"

namespace pellux::Billing {

/// The first Claude Code version whose status-line input carries rate limits.
inline constexpr std::string_view rateLimitsSince = "2.1.80";

/// The mode the user's override forces; nothing for `auto`.
std::optional<BillingMode> forcedMode(BillingOverride o);

/// The mode one session record shows: a subscription when it carried rate
/// limits; usage-billed when a version that would carry them replied
/// without; nothing otherwise.
std::optional<BillingMode> detect(const SessionRecord& record);

/// Whether `version` is at least `minimum`, comparing dotted numbers
/// component by component; false when either has no version.
bool versionAtLeast(std::string_view version, std::string_view minimum);

struct Modes {
    std::vector<std::optional<BillingMode>> modes; ///< one per record, in order
    std::optional<BillingMode> latest;             ///< the account's mode
};

/// The mode of each record and of the account: the override when given;
/// else each record's own, the most recently active known one as the
/// account's (else `fallback`), which also fills the records that show none.
Modes modes(const std::vector<SessionRecord>& records, std::optional<BillingMode> override,
            std::optional<BillingMode> fallback);
/// The same for records held elsewhere.
Modes modes(const std::vector<const SessionRecord*>& records, std::optional<BillingMode> override,
            std::optional<BillingMode> fallback);

} // namespace pellux::Billing
