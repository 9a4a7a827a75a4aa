#pragma once

#include <string>

namespace pellux::ClaudeSetup {

/// Claude Code's settings classified with respect to this tool's hook.
struct State {
    enum class Kind {
        notInstalled, ///< no command status line, or another tool's
        installed,    ///< exactly the command the installer would write
        outdated,     ///< this tool's hook with another command text
        unreadable,   ///< settings.json exists but is not a readable object
    };

    Kind kind = Kind::notInstalled;
    /// The current command text; only meaningful for `outdated`.
    std::string command;

    static State notInstalled() { return {Kind::notInstalled, {}}; }
    static State installed() { return {Kind::installed, {}}; }
    static State outdated(std::string command) { return {Kind::outdated, std::move(command)}; }
    static State unreadable() { return {Kind::unreadable, {}}; }

    bool operator==(const State&) const = default;
};

} // namespace pellux::ClaudeSetup
