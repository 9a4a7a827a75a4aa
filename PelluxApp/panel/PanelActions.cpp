// The panel's changes: settings, other machines, Claude Code's hook, the
// first-run setup and the display's pairing, each through the same calls
// the command line makes.
#include "panel/PanelApi.hpp"

#include "panel/HookPanel.hpp"
#include "panel/MachinesForm.hpp"
#include "panel/SettingsForm.hpp"
#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/ListenAddress.hpp"
#include "foundation/PelluxError.hpp"
#include "transport/Pairing.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {

namespace {

/// How long a board may take to answer a pairing request.
constexpr double pairingTimeout = 5;

PanelApi::Response json(int status, const Json& body) { return {status, "application/json", JSONFile::line(body)}; }

PanelApi::Response failure(int status, const std::string& error) {
    return json(status, Json{{"ok", false}, {"error", error}});
}

/// The settings in force, as the form shows them and as a save's "was"
/// values quote them back.
Json settingsInForce(const std::optional<Json>& stored) { return Config::fromJSON(stored.value_or(Json())).toJSON(); }

PanelApi::Response refusal(const SettingsForm::Outcome& outcome) {
    using Verdict = SettingsForm::Outcome::Verdict;
    switch (outcome.verdict) {
    case Verdict::conflict:
        return json(409, Json{{"ok", false}, {"error", outcome.message}, {"conflicts", outcome.conflicts}});
    case Verdict::tooLarge: return failure(413, outcome.message);
    case Verdict::invalid:
    case Verdict::accepted: break;
    }
    return json(422, Json{{"ok", false}, {"errors", outcome.errors}});
}

bool isTrue(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

/// Whether a display other than the virtual one (on `virtualDisplay`, or
/// over Wi-Fi on this computer) has answered: the link holds and the board
/// said hello or took an update.
bool displayAnswered(const Bridge::Status& status, const std::string& virtualDisplay) {
    using Kind = Bridge::Link::Kind;
    const bool answered = !status.device.empty() || status.lastPush.has_value();
    if (!answered) return false;
    if (status.link.kind == Kind::usb) return virtualDisplay.empty() || status.link.port != virtualDisplay;
    if (status.link.kind != Kind::wifi) return false;
    auto address = ListenAddress::parse(status.link.host);
    if (!address) address = ListenAddress::parse(status.link.host + ":80");
    return !address || !address->isLoopback();
}

} // namespace

PanelApi::Response PanelApi::settings() {
    const Env env = snapshot().env;
    return json(200, Json{{"config", settingsInForce(JSONFile::readDict(env.configPath()))},
                          {"fields", SettingsForm::fields()},
                          {"ports", SerialLink::candidatePorts()}});
}

PanelApi::Response PanelApi::saveSettings(const Json& body) {
    const auto patch = SettingsForm::readPatch(body);
    if (!patch)
        return failure(400, "a save lists the settings it changes: {\"changes\": {path: {\"was\": ..., \"value\": ...}}}");
    const Env env = snapshot().env;
    try {
        const auto outcome = updateSettings(env, *patch);
        if (!outcome.config) return refusal(outcome);
        // The engine reads the saved file within a second, as after any edit.
        return json(200, Json{{"ok", true}, {"config", outcome.config->toJSON()}});
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

SettingsForm::Outcome PanelApi::updateSettings(const Env& env, const SettingsForm::Patch& patch) {
    // One writer at a time, each reading the file afresh: two saves never
    // work from the same old copy. Judged against the file, not the
    // settings in force: a run beside the virtual display overrides the
    // transport for itself only.
    std::lock_guard guard(settingsLock_);
    auto outcome = SettingsForm::apply(patch, JSONFile::readDict(env.configPath()));
    if (outcome.config) SettingsForm::save(env, outcome.document);
    return outcome;
}

PanelApi::Response PanelApi::machines() {
    const auto view = snapshot();
    // The entries as the file holds them now: what an edit is based on.
    return json(200, Json{{"machines", MachinesForm::list(Config::load(view.env).machines, view.status)}});
}

PanelApi::Response PanelApi::changeMachines(const Json& body) {
    const auto reading = MachinesForm::readEdit(body);
    if (!reading.edit) return failure(400, reading.error);
    const Env env = snapshot().env;
    try {
        // One writer at a time, each reading the file afresh, as for the
        // settings: every other key and entry stays as it is now.
        std::lock_guard guard(settingsLock_);
        std::optional<Json> stored;
        if (const auto text = JSONFile::readBytes(env.configPath()))
            stored = JSONFile::parse(*text).value_or(Json()); // not JSON: refused, not written over
        const auto outcome = MachinesForm::apply(*reading.edit, stored);
        using Verdict = MachinesForm::Outcome::Verdict;
        switch (outcome.verdict) {
        case Verdict::accepted: break;
        case Verdict::conflict:
        case Verdict::unreadable: return failure(409, outcome.message);
        case Verdict::notEditable: return failure(403, outcome.message);
        case Verdict::invalid: return failure(422, outcome.message);
        case Verdict::tooLarge: return failure(413, outcome.message);
        }
        Config::write(env, outcome.document);
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
    // The engine reads the saved file within a second, as after any edit.
    const auto view = snapshot();
    return json(200, Json{{"ok", true}, {"machines", MachinesForm::list(Config::load(env).machines, view.status)}});
}

PanelApi::Response PanelApi::testMachine(const Json& body) {
    const auto name = stringMember(body, "name");
    if (!name) return failure(400, "say which machine to test: {\"name\": ...}");
    MachineProbe probe;
    Env env;
    {
        std::lock_guard guard(lock_);
        probe = machineProbe_;
        env = env_;
    }
    // The entry config.json holds: the request names it, and nothing more.
    const auto machines = Config::load(env).machines;
    const auto problems = machineProblems(machines);
    for (std::size_t i = 0; i < machines.size(); ++i) {
        if (machines[i].name != *name) continue;
        if (problems[i]) return json(200, Json{{"ok", false}, {"error", *problems[i]}});
        if (!probe) return json(200, Json{{"ok", false}, {"error", "this run of Pellux cannot test machines"}});
        std::optional<std::string> error;
        try {
            error = probe(machines[i]);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        if (error) return json(200, Json{{"ok", false}, {"error", *error}});
        return json(200, Json{{"ok", true}, {"result", "answers"}});
    }
    return failure(404, "no machine is named \"" + *name + "\" in config.json");
}

PanelApi::Response PanelApi::hook() {
    const Env env = snapshot().env;
    const Config config = Config::load(env);
    Json state = HookPanel::state(env, cli_);
    state["preview"] = HookPanel::preview(env, config, cli_);
    state["telemetry"] = HookPanel::telemetry(env, config);
    return json(200, state);
}

PanelApi::Response PanelApi::onboarding() {
    // Judged on the file, not the settings in force: these flags are never
    // overridden, and a setup just finished must not show again on a reload
    // that comes before the engine has read the file back.
    const Env env = snapshot().env;
    const Config config = Config::load(env);
    Json hookState = HookPanel::state(env, cli_);
    hookState["preview"] = HookPanel::preview(env, config, cli_);
    const bool needed = ClaudeSetup::needsOnboarding(config, ClaudeSetup::state(ClaudeSetup::load(env), cli_));
    return json(200, Json{{"needed", needed}, {"deviceSeen", config.deviceSeen}, {"hook", hookState}});
}

PanelApi::Response PanelApi::finishOnboarding(const Json& body) {
    if (!isTrue(member(body, "done"))) return failure(400, "say {\"done\": true} to end the first-run setup");
    const Env env = snapshot().env;
    try {
        // Set whatever the file said: two tabs ending the setup agree.
        const auto outcome = updateSettings(env, {{"onboarded", {true, std::nullopt}}});
        if (!outcome.config) return refusal(outcome);
        return json(200, Json{{"ok", true}, {"needed", false}});
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

void PanelApi::recordDeviceSeen(const Bridge::Status& status) {
    Env env;
    {
        std::lock_guard guard(lock_);
        if (deviceSeenSaved_ || config_.deviceSeen) return;
        if (!displayAnswered(status, virtualDisplay_)) return;
        env = env_;
    }
    try {
        std::lock_guard settingsGuard(settingsLock_);
        // A file in the middle of a hand edit is not written over, as a save
        // from the form would: the next status tries again.
        std::optional<Json> stored;
        if (const auto text = JSONFile::readBytes(env.configPath())) {
            stored = JSONFile::parse(*text);
            if (!stored || !stored->is_object()) return;
        }
        const auto outcome = SettingsForm::apply({{"device_seen", {true, std::nullopt}}}, stored);
        if (!outcome.config) return;
        SettingsForm::save(env, outcome.document);
    } catch (const std::exception&) {
        return; // written on a later status
    }
    std::lock_guard guard(lock_);
    deviceSeenSaved_ = true;
}

PanelApi::Response PanelApi::changeHook(const Json& body) {
    const auto action = stringMember(body, "action");
    if (!action) return failure(400, "say which action: install, repair or uninstall");
    const Env env = snapshot().env;
    try {
        return json(200, HookPanel::act(env, Config::load(env), *action, cli_));
    } catch (const PelluxError& error) {
        return failure(409, error.what());
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
}

PanelApi::Response PanelApi::pair() {
    const Env env = snapshot().env;
    const std::string key = Pairing::newKey();
    const std::string keyID = Pairing::keyID(Pairing::decodeKey(key));
    // Shared with the engine's thread, which may still run the job after
    // this request gave up waiting.
    auto ip = std::make_shared<std::string>();
    const auto error = performAndWait([key, ip](SerialLink& link) { *ip = Pairing::pair(link, key, pairingTimeout); });

    // The key is stored even when no board took it: the user can enter it
    // on the board by hand. Only these two settings are written, whatever
    // the file held: the new key replaces the old one by design.
    SettingsForm::Patch patch = {{"device_key", {key, std::nullopt}}};
    const bool paired = !error && !ip->empty();
    if (paired) patch["device_ip"] = {*ip, std::nullopt};
    std::optional<std::string> note = error;
    try {
        auto outcome = updateSettings(env, patch);
        if (!outcome.config && outcome.errors.contains("device_ip")) {
            // The board holds the new key now: store it even though the
            // address it answered is not one the settings can take.
            patch.erase("device_ip");
            ip->clear();
            note = "the display took the key but answered an address Pellux cannot use; enter it in the settings";
            outcome = updateSettings(env, patch);
        }
        if (!outcome.config) {
            std::string why = outcome.message;
            for (const auto& [path, message] : outcome.errors) why += (why.empty() ? "" : "; ") + path + ": " + message;
            return failure(500, "the new key could not be stored: " + why);
        }
    } catch (const std::exception& saveError) {
        return failure(500, saveError.what());
    }
    return json(200, Json{{"ok", true},
                          {"key", key},
                          {"keyId", keyID},
                          {"paired", paired},
                          {"ip", paired && !ip->empty() ? Json(*ip) : Json(nullptr)},
                          {"error", note ? Json(*note) : Json(nullptr)}});
}

} // namespace pellux
