#pragma once

#include <string>

#include "engine/Bridge.hpp"
#include "foundation/Config.hpp"
#include "foundation/Json.hpp"

namespace pellux::PanelView {

/// What the panel's overview shows, from the engine's last status: the
/// accounts with their limits, spend and sessions, the display's link with
/// the hint for a problem, the headline, the alerts in force, today's
/// totals over all accounts and the document the board is drawing. Unknown
/// values are null: today's tokens stay null until a source has reported
/// some for the day.
Json state(const Bridge::Status& status, const Config& config, double now, const std::string& panelURL);

/// One account in full; its sessions' projects are left out when
/// `redactProjects` is set.
Json account(const Account& account, bool redactProjects);

/// How the panel names an account to a person: its provider and whose it
/// is ("Claude · ada"), marked "API" when it is billed per use; never its id.
std::string accountLabel(const Account& account);

/// Every account's sessions, most recently active first: each with its name
/// and its project folder, the latter null when unknown or when
/// `redact_projects` hides projects.
Json sessions(const Bridge::Status& status, const Config& config);

} // namespace pellux::PanelView
