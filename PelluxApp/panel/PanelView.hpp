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
/// some for the day. Each limit says which machine its reading came from
/// ("" this one) and when it was taken, and its pace (the share used over
/// the share elapsed, null when unknown) with its verdict ("ahead of
/// pace"); "manyMachines" says whether other machines take part.
Json state(const Bridge::Status& status, const Config& config, double now, const std::string& panelURL);

/// One account in full; its sessions' projects are left out when
/// `redactProjects` is set.
Json account(const Account& account, bool redactProjects);

/// How the panel names an account to a person: its provider and whose it
/// is ("Claude · ada"), marked "API" when it is billed per use; never its id.
std::string accountLabel(const Account& account);

/// Every account's sessions, most recently active first: each with its name,
/// its project folder (null when unknown or when `redact_projects` hides
/// projects) and its machine (the settings' name, "" this one) with the name
/// to show for it (this machine's host name for ""); "manyMachines" says
/// whether other machines take part.
Json sessions(const Bridge::Status& status, const Config& config);

} // namespace pellux::PanelView
