#pragma once

#include <filesystem>
#include <string>

namespace pellux {

struct Config;

/// Where things live: the system's home directory, Claude Code's
/// configuration directory and Codex's home, and every path under them.
/// A plain value; nothing here touches the disk.
struct Env {
    std::filesystem::path home;
    std::filesystem::path claudeDir;
    std::filesystem::path codexDir;

    bool operator==(const Env&) const = default;

    /// `PELLUX_HOME` taken literally when set and not empty, else ~/.pellux.
    static std::filesystem::path defaultHome();
    /// The earlier bridge tool's home, ~/.quorvane.
    static std::filesystem::path legacyHome();
    /// The environment actually used: the settings' path overrides (with a
    /// leading "~" expanded) win over `CLAUDE_CONFIG_DIR` / `CODEX_HOME`,
    /// which win over ~/.claude and ~/.codex.
    static Env standard(const Config* config, std::filesystem::path home);

    /// The current user's home directory: `HOME` when set and not empty,
    /// else the password database's entry.
    static std::filesystem::path userHome();
    /// `path` with a leading "~" or "~user" replaced by that home directory.
    static std::string expandTilde(const std::string& path);

    std::filesystem::path configPath() const { return home / "config.json"; }
    std::filesystem::path logPath() const { return home / "bridge.log"; }
    std::filesystem::path historyPath() const { return home / "history.jsonl"; }
    /// Each time a rate limit was used up, over the last month; private.
    std::filesystem::path limitHitsPath() const { return home / "limit-hits.json"; }
    std::filesystem::path otelStatePath() const { return home / "otel_state.json"; }
    /// The limit resets already announced, so that a restart never repeats one.
    std::filesystem::path resetNoticesPath() const { return home / "reset-notices.json"; }
    /// The control panel's access token, readable by the user alone.
    std::filesystem::path panelTokenPath() const { return home / "panel_token"; }
    /// Where the running engine's control panel listens, while it does.
    std::filesystem::path panelAddressPath() const { return home / "panel_address.json"; }
    std::filesystem::path sessionsDir() const { return home / "claude/sessions"; }
    std::filesystem::path costDaysPath() const { return home / "claude/cost-days.json"; }
    std::filesystem::path tokenDaysPath() const { return home / "token-days.json"; }
    std::filesystem::path claudeBackupPath() const { return home / "claude_previous_settings.json"; }
    std::filesystem::path claudeSettingsPath() const { return claudeDir / "settings.json"; }
};

} // namespace pellux
