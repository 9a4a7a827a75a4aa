// The panel's changes: settings, Claude Code's hook and the display's
// pairing, each through the same calls the command line makes.
#include "PanelApi.hpp"

#include "HookPanel.hpp"
#include "SettingsForm.hpp"
#include "foundation/JSONFile.hpp"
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

/// config.json as the form edits it: every setting with its value in force,
/// and the keys this version does not know as the file holds them, so that
/// saving the form keeps them.
Json editableSettings(const Env& env) {
    Json document = Config::load(env).toJSON();
    if (const auto stored = JSONFile::readDict(env.configPath()))
        for (const auto& [key, value] : stored->items())
            if (!document.contains(key)) document[key] = value;
    return document;
}

} // namespace

PanelApi::Response PanelApi::settings() {
    const Env env = snapshot().env;
    return json(200, Json{{"config", editableSettings(env)},
                          {"fields", SettingsForm::fields()},
                          {"ports", SerialLink::candidatePorts()}});
}

PanelApi::Response PanelApi::saveSettings(const Json& body) {
    const Env env = snapshot().env;
    // Judged against the file, not the settings in force: a run beside the
    // virtual display overrides the transport for itself only.
    const auto outcome = SettingsForm::read(body, Config::load(env));
    if (!outcome.config) return json(422, Json{{"ok", false}, {"errors", outcome.errors}});
    try {
        SettingsForm::save(env, outcome.document);
    } catch (const std::exception& error) {
        return failure(500, error.what());
    }
    // The engine reads the saved file within a second, as after any edit.
    return json(200, Json{{"ok", true}, {"config", editableSettings(env)}});
}

PanelApi::Response PanelApi::hook() { return json(200, HookPanel::state(snapshot().env, cli_)); }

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
    // on the board by hand.
    Json settings = editableSettings(env);
    settings["device_key"] = key;
    const bool paired = !error && !ip->empty();
    if (paired) settings["device_ip"] = *ip;
    try {
        SettingsForm::save(env, settings);
    } catch (const std::exception& saveError) {
        return failure(500, saveError.what());
    }
    return json(200, Json{{"ok", true},
                          {"key", key},
                          {"keyId", keyID},
                          {"paired", paired},
                          {"ip", paired ? Json(*ip) : Json(nullptr)},
                          {"error", error ? Json(*error) : Json(nullptr)}});
}

} // namespace pellux
