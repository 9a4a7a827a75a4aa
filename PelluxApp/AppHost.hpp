#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "AppOptions.hpp"

namespace pellux::AppHost {

/// Runs the engine in the foreground until `stop` becomes true: migration
/// from the earlier bridge, process name "Pellux", config.json reloaded
/// when it changes, alerts logged and shown, status.json kept current.
/// With a `virtualDisplay` serial path, that port is an extra USB port
/// (tried after any real board) whatever the settings' transport says, and
/// Claude Code's settings are left alone, for this run only. With a panel
/// address, serves the control panel there and prints its link on standard
/// output (never into the log, which is not as private as the token; when
/// standard output is systemd's journal, the address alone), and keeps
/// the address it listens on in the home (`PanelLocation`) until it stops;
/// an address that cannot be bound is logged once and the engine runs on
/// without it. Returns the exit status.
int runEngine(std::atomic<bool>& stop, const AppOptions& options);

/// Prints the control panel's long-lived link with its token (made first if
/// there is none yet): for `panel`, else the running engine's panel, else
/// the default address. Returns the exit status.
int printPanelURL(const std::optional<ListenAddress>& panel);
/// Opens the panel (`panel`, else the running engine's) in the browser with
/// xdg-open, through a link with a one-time code the panel gives for the
/// token; fails, saying why, when no panel runs or answers. Returns the
/// exit status.
int openPanel(const std::optional<ListenAddress>& panel);

/// Installs the status-line hook into Claude Code's settings with the
/// `pellux` beside this program and the settings' telemetry switch; prints
/// the installer's notes. Returns the exit status.
int installHook();
/// Removes the hook again, restoring what was there before.
int uninstallHook();

/// One poll through the whole pipeline; prints the display document as
/// one JSON line. Returns the exit status.
int runOnce();

} // namespace pellux::AppHost
