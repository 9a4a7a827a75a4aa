#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellux::Migration {

/// The earlier bridge tool's background service.
inline constexpr std::string_view legacyAgentLabel = "com.quorvane.bridge";

/// Where that service was installed: a systemd user unit named after its label.
std::filesystem::path legacyAgentPath();

/// Runs a program quietly and returns its exit status (nothing when it
/// could not start).
using CommandRunner = std::function<std::optional<int>(const std::vector<std::string>&)>;

/// Whether the migration may rewrite Claude Code's settings.
enum class Hook { repoint, leaveAlone };

/// Moves a user of the earlier bridge over, once and idempotently: stops and
/// removes its background service (through `runner`), moves its home
/// directory to ours when ours does not exist, and, unless `hook` says to
/// leave it alone, repoints an outdated Claude Code hook at `cli` keeping its
/// chain; never at a `cli` that is not an executable file, which would leave
/// the user without a status line. Returns one message per action taken
/// (or refused); never throws.
std::vector<std::string> run(const std::string& cli, const CommandRunner& runner = {}, Hook hook = Hook::repoint);

} // namespace pellux::Migration
