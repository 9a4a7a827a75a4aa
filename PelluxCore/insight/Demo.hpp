#pragma once

#include "foundation/Json.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The display document for two invented accounts, forecasts included,
/// with the host "demo". Needs neither Claude Code nor any account.
Json demoSnapshot(double now);

/// The account with every limit's eta, rate and hist computed from a
/// synthetic history that rises along a curve to the current percentage.
Account demoForecast(Account account, double now);

} // namespace pellux
