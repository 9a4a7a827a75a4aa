#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace pellux::AppHost {

/// The help text of `pellux-app --help`.
std::string helpText();

/// Runs the engine in the foreground until `stop` becomes true: migration
/// from the earlier bridge, process name "Pellux", config.json reloaded
/// when it changes, alerts logged and shown, status.json kept current.
/// With a `virtualDisplay` serial path, that port is an extra USB port
/// (tried after any real board) whatever the settings' transport says, and
/// Claude Code's settings are left alone, for this run only. Returns the
/// exit status.
int runEngine(std::atomic<bool>& stop, const std::string& virtualDisplay = {});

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
