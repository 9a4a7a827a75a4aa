/*
 * Installs and removes this tool's status-line hook, and optionally the telemetry variables, in
 * Claude Code's settings.json. The planners (state, planInstall, planUninstall, preview) take a
 * parsed settings object and return a new one plus notes, so a change can be shown before it
 * happens. install and uninstall load the file, plan, and write only when the plan differs. The
 * hook text is built by command() and read back by chain(). A one-time pre-install copy of
 * "statusLine" and "env" lets uninstall restore the user's own line, and write() leaves a
 * time-stamped copy before each rewrite.
 */
#include "claude/ClaudeSetup.hpp"

#include <algorithm>
#include <ctime>

#include "claude/TelemetrySettings.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/PelluxError.hpp"
#include "foundation/ShellQuote.hpp"

namespace pellux::ClaudeSetup {

namespace {

// An install leaves the user's telemetry untouched when any of these holds a non-empty value
// unlike otelEnv's; otelEnv never sets the last one, so any non-empty value of it is a conflict.
constexpr const char* conflictKeys[] = {"OTEL_METRICS_EXPORTER", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                                        "OTEL_EXPORTER_OTLP_ENDPOINT"};

std::optional<std::string> stringAt(const Json& object, const std::string& key) {
    return stringMember(object, key);
}

std::string trimmed(std::string_view text) {
    const char* blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

/// "yyyyMMdd-HHmmss" in local time.
std::string backupStamp(double now) {
    // Fractional seconds are dropped. The fixed-width fields make the stamps sort as text in time
    // order, which backups() relies on.
    const std::time_t seconds = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
    return std::string(buffer, n);
}

/// Copies the current settings.json aside, then replaces it.
void write(const Json& settings, const Env& env) {
    const auto url = env.claudeSettingsPath();
    // A link that cannot be written through is refused before anything,
    // the copy included, is written.
    (void)JSONFile::writeTarget(url);
    if (const auto bytes = JSONFile::readBytes(url)) {
        const std::string stem = std::string(backupPrefix) + backupStamp(currentTime());
        // The copies stay beside the link, in Claude Code's own folder, never
        // in a dotfiles repository the link may point into: they may hold
        // API keys. Two rewrites within one second must not overwrite the first copy;
        // a suffix sorts after the bare name, so the order stays newest first.
        std::filesystem::path backup = url.parent_path() / stem;
        for (int n = 2; std::filesystem::exists(backup); ++n)
            backup = url.parent_path() / (stem + "-" + std::to_string(n));
        try {
            // The copy holds what settings.json holds, API keys in "env" included.
            JSONFile::writeAtomic(*bytes, backup, true, JSONFile::Flush::toDisk);
        } catch (const std::exception&) {
            // A missing copy must not stop the change the user asked for.
        }
    }
    JSONFile::write(settings, url, false, true, JSONFile::Flush::toDisk);
}

} // namespace

std::optional<Json> load(const Env& env) {
    const auto url = env.claudeSettingsPath();
    std::error_code ec;
    // A dangling link reads as no settings yet; writing through it is
    // refused later with the reason.
    if (!std::filesystem::exists(url, ec)) return Json::object();
    return JSONFile::readDict(url);
}

std::optional<std::string> currentCommand(const Json& settings) {
    const Json* sl = member(settings, "statusLine");
    if (sl == nullptr || !sl->is_object()) return std::nullopt;
    // An absent "type" compares unequal too, so such a line counts as no command.
    if (stringAt(*sl, "type") != "command") return std::nullopt;
    return stringAt(*sl, "command");
}

bool isOurs(std::string_view command) {
    // Substring tests on the whole text: the plain form, a quoted path ending in pellux followed
    // by a closing single quote, and the earlier bridge's command.
    return command.find("quorvane_bridge statusline") != std::string_view::npos ||
           command.find("pellux statusline") != std::string_view::npos ||
           command.find("pellux' statusline") != std::string_view::npos;
}

std::string command(const std::string& cli, const std::optional<std::string>& chain) {
    std::string text = shellQuote(cli) + " statusline";
    if (chain && !chain->empty()) text += " --chain " + shellQuote(*chain);
    return text;
}

std::optional<std::string> chain(std::string_view command) {
    constexpr std::string_view marker = " --chain ";
    const std::size_t at = command.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    // Everything after the first " --chain " is the chain, trimmed and then unquoted; an empty
    // result counts as none.
    std::string result = shellUnquote(trimmed(command.substr(at + marker.size())));
    if (result.empty()) return std::nullopt;
    return result;
}

std::map<std::string, std::string> otelEnv(int port) {
    return {
        {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:" + std::to_string(port) + "/v1/metrics"},
    };
}

State state(const std::optional<Json>& settings, const std::string& cli) {
    if (!settings) return State::unreadable();
    const auto current = currentCommand(*settings);
    if (!current || !isOurs(*current)) return State::notInstalled();
    // Exact text comparison: the same hook with a different cli path, or quoted differently, is
    // outdated, and its text is kept for display.
    if (command(cli, chain(*current)) == *current) return State::installed();
    return State::outdated(*current);
}

// Works on its own copy; anything that is not an object is replaced by {}. Other keys of an
// existing statusLine object are kept, and only type and command are set.
InstallPlan planInstall(Json settings, const std::string& cli, bool otel, int port) {
    if (!settings.is_object()) settings = Json::object();
    std::vector<std::string> notes;
    const Json* existing = member(settings, "statusLine");
    Json sl = existing != nullptr && existing->is_object() ? *existing : Json::object();
    const auto current = currentCommand(settings);

    // Our own hook: only its command text is refreshed, keeping its chain. A foreign command
    // becomes the chain of the new hook. No command, including a statusLine of another type: the
    // hook is written with no chain and no note.
    if (current && isOurs(*current)) {
        const std::string updated = command(cli, chain(*current));
        if (updated != *current) {
            sl["command"] = updated;
            notes.push_back("updated the status line hook to this app");
        }
    } else {
        sl["type"] = "command";
        sl["command"] = command(cli, current);
        if (current) notes.push_back("your existing status line (" + *current + ") keeps working, chained after Pellux");
    }
    settings["statusLine"] = sl;

    if (otel) {
        const Json* existingEnv = member(settings, "env");
        Json env = existingEnv != nullptr && existingEnv->is_object() ? *existingEnv : Json::object();
        const auto wanted = otelEnv(port);
        std::vector<std::string> conflicts;
        // Example: env holds only OTEL_METRICS_EXPORTER="otlp"; that equals ours, so all four
        // variables are written. Had it held "console", env would stay unchanged.
        for (const char* key : conflictKeys) {
            const auto value = stringAt(env, key);
            if (!value || value->empty()) continue;
            const auto ours = wanted.find(key);
            if (ours == wanted.end() || ours->second != *value) conflicts.push_back(key);
        }
        if (conflicts.empty()) {
            for (const auto& [key, value] : wanted) env[key] = value;
            settings["env"] = env;
        } else {
            std::string joined;
            for (const auto& key : conflicts) joined += (joined.empty() ? "" : ", ") + key;
            // The user's own settings stay; each line says whether the
            // metrics still reach Pellux that way, and what to change if not.
            std::vector<std::string> lines;
            // Only findings that do not already work become notes, after the summary line; none
            // left means the user's settings reach the receiver as they are.
            for (const auto& finding : TelemetrySettings::check(env, port))
                if (finding.verdict != TelemetrySettings::Finding::Verdict::works) lines.push_back(finding.text);
            if (lines.empty())
                notes.push_back("your telemetry settings (" + joined + ") already reach Pellux; leaving them alone");
            else
                notes.push_back("you already export telemetry elsewhere (" + joined + "); leaving it alone");
            notes.insert(notes.end(), lines.begin(), lines.end());
        }
    }
    return {std::move(settings), std::move(notes)};
}

Json planUninstall(Json settings, const std::optional<Json>& previous, int port) {
    if (!settings.is_object()) settings = Json::object();
    if (const auto current = currentCommand(settings); current && isOurs(*current)) {
        // The pre-install copy wins only when it recorded a "statusLine"; a copy taken when none
        // existed falls through to the chain or to erasing the key.
        const Json* previousLine = previous ? member(*previous, "statusLine") : nullptr;
        if (previousLine != nullptr) {
            settings["statusLine"] = *previousLine;
        } else if (const auto chained = chain(*current)) {
            settings["statusLine"] = Json{{"type", "command"}, {"command", *chained}};
        } else {
            settings.erase("statusLine");
        }
    }
    if (Json* env = settings.contains("env") ? &settings["env"] : nullptr; env != nullptr && env->is_object()) {
        for (const auto& [key, value] : otelEnv(port))
            if (stringAt(*env, key) == value) env->erase(key);
        if (env->empty()) settings.erase("env");
    }
    return settings;
}

Preview preview(const Json& settings, const std::string& cli, bool otel, int port) {
    const InstallPlan plan = planInstall(settings, cli, otel, port);
    Preview p;
    p.before = currentCommand(settings);
    p.after = currentCommand(plan.settings).value_or("");
    const Json* oldEnv = member(settings, "env");
    // A key is listed when its string value differs between old and new env, so values planInstall
    // left as they were are not shown as added.
    if (const Json* newEnv = member(plan.settings, "env"); newEnv != nullptr && newEnv->is_object()) {
        for (const auto& [key, value] : newEnv->items()) {
            const auto before = oldEnv != nullptr ? stringAt(*oldEnv, key) : std::nullopt;
            const auto after = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
            if (before != after) p.addedEnv.push_back(key);
        }
    }
    std::sort(p.addedEnv.begin(), p.addedEnv.end());
    p.notes = plan.notes;
    return p;
}

std::vector<std::string> install(const Env& env, const std::string& cli, bool otel, int port) {
    const auto settings = load(env);
    // Unreadable settings are never overwritten; the message gives the line to add by hand.
    if (!settings)
        throw PelluxError(env.claudeSettingsPath().string() +
                          " is not valid JSON; add the status line by hand:\n"
                          "\"statusLine\": {\"type\": \"command\", \"command\": \"" +
                          shellQuote(cli) + " statusline\"}");
    InstallPlan plan = planInstall(*settings, cli, otel, port);
    // Nothing to change: the notes come back and no file is touched, copies included.
    if (plan.settings == *settings) return plan.notes;
    // Refused before the pre-install copy too, so nothing is left changed.
    (void)JSONFile::writeTarget(env.claudeSettingsPath());

    std::error_code ec;
    // Only the first install records the pre-install "statusLine" and "env", so a reinstall never
    // replaces them with the hook itself; symlink_status makes even a dangling link count as
    // present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(env.claudeBackupPath(), ec))) {
        Json previous = Json::object();
        for (const char* key : {"statusLine", "env"})
            if (const Json* value = member(*settings, key)) previous[key] = *value;
        JSONFile::writeAtomic(JSONFile::line(previous), env.claudeBackupPath(), true, JSONFile::Flush::toDisk);
    }
    write(plan.settings, env);
    return plan.notes;
}

void uninstall(const Env& env, int port) {
    const auto settings = load(env);
    if (!settings) throw PelluxError(env.claudeSettingsPath().string() + " is not valid JSON");
    // readDict gives nothing when the copy is absent or unreadable, and planUninstall then falls
    // back to the chain.
    const auto previous = JSONFile::readDict(env.claudeBackupPath());
    const Json updated = planUninstall(*settings, previous, port);
    if (updated != *settings) write(updated, env);
    std::error_code ec;
    // The pre-install copy goes even when the settings were unchanged; a failure to remove it is
    // ignored.
    std::filesystem::remove(env.claudeBackupPath(), ec);
}

std::vector<std::filesystem::path> backups(const Env& env) {
    const auto dir = env.claudeSettingsPath().parent_path();
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(backupPrefix)) names.push_back(name);
    }
    // Reverse text order of the names is newest first, given the fixed-width stamps.
    std::sort(names.rbegin(), names.rend());
    std::vector<std::filesystem::path> urls;
    for (const auto& name : names) urls.push_back(dir / name);
    return urls;
}

bool needsOnboarding(const Config& config, const State& hook) {
    if (config.onboarded) return false;
    // With the hook installed, setup stays pending until a display has been seen; otherwise it
    // stays pending until the user finishes it.
    if (hook.kind == State::Kind::installed) return !config.deviceSeen;
    return true;
}

} // namespace pellux::ClaudeSetup
