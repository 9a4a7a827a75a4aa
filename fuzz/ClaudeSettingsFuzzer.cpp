// Claude Code's settings.json as the installer finds it.
//
// Input: the settings text, optionally a NUL and the text of the copy kept
// before the first installation.

#include <algorithm>
#include <array>
#include <string>

#include "FuzzSupport.hpp"
#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"

using namespace pellux;
using fuzz::require;
using fuzz::show;

namespace {

/// Where the program may live: a plain path, and one that needs quoting.
constexpr std::array<const char*, 2> clis = {"/usr/local/bin/pellux", "/home/ada/My Apps/pellux"};
constexpr int port = 4318;

const Json* memberOrNull(const Json& object, const char* key) { return member(object, key); }

void checkInstall(const Json& settings, const std::optional<Json>& previous, const std::string& cli, bool otel) {
    const std::string where = "cli " + cli + (otel ? " with telemetry" : "") + "\nsettings: " + show(settings);

    (void)ClaudeSetup::state(settings, cli);
    const ClaudeSetup::InstallPlan plan = ClaudeSetup::planInstall(settings, cli, otel, port);
    require(plan.settings.is_object(), "installed settings are an object", where);
    require(ClaudeSetup::state(plan.settings, cli) == ClaudeSetup::State::installed(),
            "after installing, the hook reads as installed", where + "\nplanned: " + show(plan.settings));

    const ClaudeSetup::InstallPlan again = ClaudeSetup::planInstall(plan.settings, cli, otel, port);
    require(again.settings == plan.settings, "installing twice changes nothing more",
            where + "\nfirst:  " + show(plan.settings) + "\nsecond: " + show(again.settings));
    require(!ClaudeSetup::preview(plan.settings, cli, otel, port).changes(),
            "the preview of an installed hook shows no change", where);

    if (!settings.is_object()) return;

    // Uninstalling with the copy taken before the first installation gives
    // back the user's status line exactly, and leaves every other key alone.
    Json kept = Json::object();
    for (const char* key : {"statusLine", "env"})
        if (const Json* value = memberOrNull(settings, key)) kept[key] = *value;
    const Json restored = ClaudeSetup::planUninstall(plan.settings, kept, port);
    const Json* before = memberOrNull(settings, "statusLine");
    const Json* after = memberOrNull(restored, "statusLine");
    require((before == nullptr) == (after == nullptr) && (before == nullptr || *before == *after),
            "uninstalling restores the status line kept before installing",
            where + "\nrestored: " + show(restored));
    for (const auto& [key, value] : settings.items()) {
        if (key == "statusLine" || key == "env") continue;
        require(restored.contains(key) && restored[key] == value, "uninstalling leaves other settings alone",
                where + "\nkey " + key + "\nrestored: " + show(restored));
    }
    if (const Json* env = memberOrNull(settings, "env"); env != nullptr && env->is_object()) {
        const auto ours = ClaudeSetup::otelEnv(port);
        for (const auto& [key, value] : env->items()) {
            if (ours.count(key) != 0) continue;
            const Json* now = memberOrNull(restored, "env");
            require(now != nullptr && now->contains(key) && (*now)[key] == value,
                    "uninstalling leaves the user's other variables alone", where + "\nrestored: " + show(restored));
        }
    }

    // Without that copy, a foreign status line still survives as the chain.
    if (const auto foreign = ClaudeSetup::currentCommand(settings);
        foreign && !foreign->empty() && !ClaudeSetup::isOurs(*foreign)) {
        const Json unchained = ClaudeSetup::planUninstall(plan.settings, std::nullopt, port);
        require(ClaudeSetup::currentCommand(unchained) == foreign,
                "the user's status line survives installing and uninstalling",
                where + "\nplanned: " + show(plan.settings) + "\nafter:   " + show(unchained));
    }

    // Whatever the kept copy holds, uninstalling takes it without failing.
    if (previous) (void)ClaudeSetup::planUninstall(plan.settings, previous, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::parts(fuzz::asText(data, size), 2);
    const auto settings = JSONFile::parse(input[0]);
    if (!settings) return 0;
    const std::optional<Json> previous = input.size() > 1 ? JSONFile::parse(input[1]) : std::nullopt;

    for (const char* cli : clis)
        for (const bool otel : {false, true}) checkInstall(*settings, previous, cli, otel);

    // The chain read back from a hook command is what was put in.
    if (const auto command = ClaudeSetup::currentCommand(*settings)) {
        const std::string hook = ClaudeSetup::command(clis[0], *command);
        const auto chained = ClaudeSetup::chain(hook);
        require(command->empty() ? !chained : chained == *command, "a chained command reads back from the hook",
                hook);
    }
    return 0;
}
