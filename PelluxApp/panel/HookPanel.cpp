/*
 * Turns Claude Code's settings, as ClaudeSetup reads and changes them, into the JSON the panel
 * shows, and runs the panel's hook actions. `state`, `preview` and `telemetry` each load
 * settings.json afresh and only read. `install` and `uninstall` go through `changing`, so a
 * failure reaches the panel as one `PelluxError` sentence. `act` picks the action by name and
 * answers with `state` read after the change, so the panel sees the result on disk.
 */
#include "panel/HookPanel.hpp"

#include <sys/stat.h>
#include <system_error>

#include "claude/ClaudeSetup.hpp"
#include "claude/TelemetrySettings.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/PelluxError.hpp"
#include "platform/Subprocess.hpp"

namespace pellux::HookPanel {

namespace {

const char* stateName(ClaudeSetup::State::Kind kind) {
    switch (kind) {
    case ClaudeSetup::State::Kind::installed: return "installed";
    case ClaudeSetup::State::Kind::notInstalled: return "missing";
    case ClaudeSetup::State::Kind::outdated: return "elsewhere";
    case ClaudeSetup::State::Kind::unreadable: return "invalid";
    }
    // Reached only for a value outside the four listed kinds, which then reads as "missing".
    return "missing";
}

/// The status line uninstalling would bring back, the same way
/// `ClaudeSetup::planUninstall` chooses it: the copy kept at the first
/// installation, else the command chained after the hook.
std::optional<std::string> previousCommand(const Env& env, const std::string& current) {
    // A backup holding a "statusLine" key decides even when `currentCommand` finds no command in
    // it; only without such a backup does the chained command decide.
    if (const auto kept = JSONFile::readDict(env.claudeBackupPath()); kept && kept->contains("statusLine"))
        return ClaudeSetup::currentCommand(*kept);
    return ClaudeSetup::chain(current);
}

double modificationTime(const std::filesystem::path& path) {
    struct stat info {};
    // A file that stat cannot reach reads as time 0 instead of failing the whole state.
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Seconds plus nanoseconds over 1e9: 12 s and 250000000 ns give 12.25.
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

/// Runs a change of Claude Code's settings, giving any failure as the user's sentence.
template <typename Change> auto changing(const Env& env, Change change) {
    try {
        return change();
    } catch (const PelluxError&) {
        throw;
    } catch (const std::exception& error) {
        // Any other std::exception gains the settings path: "disk full" becomes "could not change
        // <path>: disk full". Exceptions not derived from std::exception pass through untouched.
        throw PelluxError("could not change " + env.claudeSettingsPath().string() + ": " + error.what());
    }
}

} // namespace

Json state(const Env& env, const std::string& cli) {
    const auto settings = ClaudeSetup::load(env);
    const auto current = settings ? ClaudeSetup::currentCommand(*settings) : std::nullopt;
    Json previous = nullptr;
    // Only a hook that is ours has a user's status line to bring back; for any other command
    // `previous` stays null.
    if (current && ClaudeSetup::isOurs(*current))
        if (const auto command = previousCommand(env, *current)) previous = *command;
    Json backups = Json::array();
    for (const auto& path : ClaudeSetup::backups(env))
        backups.push_back({{"path", path.string()}, {"time", modificationTime(path)}});
    return {
        {"state", stateName(ClaudeSetup::state(settings, cli).kind)},
        {"settingsPath", env.claudeSettingsPath().string()},
        {"command", current.value_or("")},
        {"cli", cli},
        {"previous", previous},
        {"backups", backups},
    };
}

Json preview(const Env& env, const Config& config, const std::string& cli) {
    const auto settings = ClaudeSetup::load(env);
    // Unreadable settings give null, not an empty plan.
    if (!settings) return nullptr;
    const auto plan = ClaudeSetup::preview(*settings, cli, config.otel.enabled, config.otel.port);
    return {
        {"changes", plan.changes()},
        {"before", plan.before ? Json(*plan.before) : Json(nullptr)},
        {"after", plan.after},
        {"addedEnv", plan.addedEnv},
        {"notes", plan.notes},
    };
}

Json telemetry(const Env& env, const Config& config) {
    Json lines = Json::array();
    const auto settings = ClaudeSetup::load(env);
    // Unreadable settings give an empty array, as with no variables set.
    if (!settings) return lines;
    for (const auto& finding : TelemetrySettings::checkSettings(*settings, config.otel.port))
        lines.push_back({{"variable", finding.variable},
                         {"value", finding.value},
                         {"verdict", TelemetrySettings::verdictName(finding.verdict)},
                         {"text", finding.text}});
    return lines;
}

std::vector<std::string> install(const Env& env, const Config& config, const std::string& cli) {
    // A command that cannot start would break Claude Code's status line.
    if (!isExecutableFile(cli))
        throw PelluxError(cli + " is not an executable file: install pellux beside pellux-app first");
    return changing(env, [&] { return ClaudeSetup::install(env, cli, config.otel.enabled, config.otel.port); });
}

void uninstall(const Env& env, const Config& config) {
    changing(env, [&] { ClaudeSetup::uninstall(env, config.otel.port); });
}

Json act(const Env& env, const Config& config, const std::string& action, const std::string& cli) {
    std::vector<std::string> notes;
    // "repair" runs the very same install.
    if (action == "install" || action == "repair") {
        notes = install(env, config, cli);
    } else if (action == "uninstall") {
        uninstall(env, config);
    } else {
        throw PelluxError("unknown hook action \"" + action + "\": use install, repair or uninstall");
    }
    return {{"ok", true}, {"notes", notes}, {"hook", state(env, cli)}};
}

} // namespace pellux::HookPanel
