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
/// Returns the exit status.
int runEngine(std::atomic<bool>& stop);

/// One poll through the whole pipeline; prints the display document as
/// one JSON line. Returns the exit status.
int runOnce();

} // namespace pellux::AppHost
