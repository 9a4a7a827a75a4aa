#pragma once

#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"

namespace pellux::HookPanel {

/// Claude Code's status-line hook as the panel shows it:
/// {"state": "installed"|"missing"|"elsewhere"|"invalid", "settingsPath",
///  "command" (the current status-line command, "" when none), "cli",
///  "previous" (the user's own status line that uninstalling brings back,
///  null when none), "backups": [{"path", "time"}] newest first}.
/// The state is the doctor's classification; this only reads files.
Json state(const Env& env, const std::string& cli);

/// What installing would change in Claude Code's settings, for the user
/// to see before the click: {"changes" (false when the hook is in place
/// already), "before" (the status line now, null when none), "after" (the
/// command installing writes), "addedEnv" (the variables it sets), "notes"};
/// null when settings.json cannot be read.
Json preview(const Env& env, const Config& config, const std::string& cli);

/// The telemetry variables in Claude Code's settings as they meet the
/// receiver on `config.otel.port`, the doctor's lines:
/// [{"variable", "value", "verdict": "works"|"note"|"fails", "text"}], in
/// the order the user reads them; empty when none is set or settings.json
/// cannot be read.
Json telemetry(const Env& env, const Config& config);

/// Installs the hook to run `cli`, with telemetry when the settings have
/// it on; "repair" is the same over a hook that points elsewhere. Returns
/// the installer's notes. Throws `PelluxError` with the user's sentence
/// when `cli` is not an executable file, settings.json is unreadable or
/// cannot be written.
std::vector<std::string> install(const Env& env, const Config& config, const std::string& cli);

/// Removes the hook, restoring the user's earlier status line. Throws
/// `PelluxError` when settings.json is unreadable or cannot be written.
void uninstall(const Env& env, const Config& config);

/// Runs "install", "repair" or "uninstall" and answers
/// {"ok": true, "notes": [...], "hook": state(env, cli)}. Throws
/// `PelluxError` for any other action and for the failures above.
Json act(const Env& env, const Config& config, const std::string& action, const std::string& cli);

} // namespace pellux::HookPanel
