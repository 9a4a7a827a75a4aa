#pragma once

#include <string>

#include "engine/Bridge.hpp"
#include "foundation/Config.hpp"
#include "foundation/Json.hpp"

namespace pellux::PanelView {

/// What the panel's overview shows, from the engine's last status: the
/// accounts with their limits, spend and sessions, the display's link with
/// the hint for a problem, the headline, the alerts in force and the
/// document the board is drawing. Unknown values are null.
Json state(const Bridge::Status& status, const Config& config, double now, const std::string& panelURL);

/// One account in full.
Json account(const Account& account);

/// Every account's sessions, most recently active first.
Json sessions(const Bridge::Status& status);

} // namespace pellux::PanelView
