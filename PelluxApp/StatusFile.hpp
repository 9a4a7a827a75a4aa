#pragma once

#include <optional>
#include <string>

#include "engine/Bridge.hpp"
#include "foundation/Config.hpp"

namespace pellux::StatusFile {

/// The engine's status in the form Linux status bars read: "text" (the
/// headline as the settings' status bar style shows it), "class" (its
/// severity), "percentage", and "tooltip" (the accounts' summary, plus what
/// to do when the display cannot be reached).
Json build(const Bridge::Status& status, const Config& config, double now);

/// What bars show while no engine runs: no figure, "Pellux is not running".
/// A stopping engine leaves it behind, since its last figures go stale.
Json notRunning();

} // namespace pellux::StatusFile
