#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "claude/ClaudeSetupState.hpp"
#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"
#include "foundation/ShellQuote.hpp"

namespace pellux::ClaudeSetup {

/// What an installation would change, for the user to confirm.
struct Preview {
    std::optional<std::string> before;
    std::string after;
    std::vector<std::string> addedEnv;
    std::vector<std::string> notes;

    /// Whether installing would change anything (notes alone are no change).
    bool changes() const { return !before || *before != after || !addedEnv.empty(); }
    bool operator==(const Preview&) const = default;
};

struct InstallPlan {
    Json settings;
    std::vector<std::string> notes;
};

/// Prefix of the time-stamped copies of settings.json left before each rewrite.
inline constexpr std::string_view backupPrefix = "settings.json.pellux-backup-";

/// The settings object: {} when settings.json does not exist; nothing when it
/// exists but cannot be read, does not parse, or is not an object.
std::optional<Json> load(const Env& env);

/// The "command" of a "statusLine" object whose "type" is "command".
std::optional<std::string> currentCommand(const Json& settings);

/// Whether a status-line command is this tool's hook or the earlier bridge's.
bool isOurs(std::string_view command);

/// `shellQuote(cli) statusline`, with ` --chain <quoted chain>` when one is given.
std::string command(const std::string& cli, const std::optional<std::string>& chain);

/// The chained command inside a hook command, unquoted; nothing when none.
std::optional<std::string> chain(std::string_view command);

/// The four variables that point Claude Code's metrics at the receiver.
std::map<std::string, std::string> otelEnv(int port);

/// Classifies the settings (nothing means they were unreadable).
State state(const std::optional<Json>& settings, const std::string& cli);

/// The settings with the hook installed (an existing foreign command kept
/// as the chain) and, when `otel`, the telemetry variables added unless the
/// user already exports telemetry elsewhere; plus notes for the user.
InstallPlan planInstall(Json settings, const std::string& cli, bool otel, int port);

/// The settings with the hook removed: the pre-install status line (from
/// `previous`), else the chained command, else none; and the telemetry
/// variables that still hold this tool's values removed.
Json planUninstall(Json settings, const std::optional<Json>& previous, int port);

Preview preview(const Json& settings, const std::string& cli, bool otel, int port);

/// Installs the hook into Claude Code's settings and returns the notes.
/// Writes nothing when nothing would change. The first installation keeps
/// the user's "statusLine" and "env" in `env.claudeBackupPath()`. Every
/// rewrite leaves a time-stamped copy of the old file first. settings.json
/// keeps its mode; both kinds of copy are written 0600, since the file often
/// holds API keys. Throws
/// `PelluxError` when settings.json is unreadable, and write failures.
std::vector<std::string> install(const Env& env, const std::string& cli, bool otel, int port);

/// Removes the hook, restoring what was there before; removes the
/// pre-install copy. Throws `PelluxError` when settings.json is unreadable.
void uninstall(const Env& env, int port);

/// The backup copies of settings.json, newest first.
std::vector<std::filesystem::path> backups(const Env& env);

/// Whether the first-run setup should be shown: until the user finished
/// it, or while the hook is installed but no display has been seen.
bool needsOnboarding(const Config& config, const State& hook);

} // namespace pellux::ClaudeSetup
