#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Json.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The document the display shows: version, time, time-zone offset, host
/// (its first label only) and the accounts with at most six sessions each.
Json makeSnapshot(const std::vector<Account>& accounts, double now, const std::optional<std::string>& host);

/// One line for logs: "provider/who: 5-hour 42% Week 12%, 3 sessions; ...".
std::string summarize(const std::vector<Account>& accounts);

} // namespace pellux
