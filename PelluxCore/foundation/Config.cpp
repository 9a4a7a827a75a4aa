/*
 * Decodes the settings document into `Config` leniently, writes it back without losing members
 * this version does not know, and builds the board's `cfg` message from the display settings. Most
 * fields are taken only when present with the right type, so a mistyped member keeps its default
 * instead of failing the load. The paths and display groups are all or nothing, and the otel group
 * always restarts from fixed defaults. Saving rereads the file, overlays what this version knows
 * onto it group by group, checks the size and writes it out flushed to disk. Billing modes are
 * keyed by the lower-cased effective profile.
 */
#include "foundation/Config.hpp"

#include <cmath>
#include <limits>

#include "foundation/Identity.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/PelluxError.hpp"
#include "foundation/Unicode.hpp"

namespace pellux {

namespace {

/// An integer as a JSON decoder takes it: an integer number, or a float
/// with no fraction, within range. Booleans are not integers.
std::optional<int> intValue(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    double d = 0;
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values; 3000000000 lands here and is rejected as over INT_MAX.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    // Signed values outside int give nothing rather than wrapping, e.g. -3000000000.
    if (value->is_number_integer()) {
        const auto i = value->get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    // A float counts only when whole: 4.0 gives 4, while 4.5, NaN and infinity give nothing. The
    // range check runs before the cast because converting an out-of-range double to int is
    // undefined.
    d = value->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(d);
}

std::optional<bool> boolValue(const Json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> stringValue(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Any JSON number is accepted, integer or float.
std::optional<double> doubleValue(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return num(*value);
}

// All or nothing: one bad element, as in [50, "x"], discards the whole list, so the caller keeps
// its default.
std::optional<std::vector<int>> intList(const Json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<int> list;
    for (const auto& element : *value) {
        const auto i = intValue(&element);
        if (!i) return std::nullopt;
        list.push_back(*i);
    }
    return list;
}

/// A map of strings; nothing when any value is not a string.
std::optional<std::map<std::string, std::string>> stringMap(const Json* value) {
    // An empty object gives an empty map, not nothing.
    if (value == nullptr || !value->is_object()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [key, element] : value->items()) {
        if (!element.is_string()) return std::nullopt;
        map[key] = element.get<std::string>();
    }
    return map;
}

// Overwrites only when a value was decoded, so an absent or mistyped member keeps whatever the
// field already held.
template <typename T> void take(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

// Starts from the given source, so each missing member keeps that source's own default flag and
// label.
Config::Source decodeSource(const Json* value, Config::Source source) {
    if (value == nullptr || !value->is_object()) return source;
    take(source.enabled, boolValue(member(*value, "enabled")));
    take(source.label, stringValue(member(*value, "label")));
    return source;
}

// Missing or mistyped members fall back to fixed defaults, disabled on port 4318, and so does an
// absent group.
Config::OTel decodeOTel(const Json* value) {
    Config::OTel otel;
    if (value == nullptr || !value->is_object()) return otel;
    otel.enabled = boolValue(member(*value, "enabled")).value_or(false);
    otel.port = intValue(member(*value, "port")).value_or(4318);
    return otel;
}

// Both directories must be strings; with only claude_dir present, both fall back to the default
// paths.
Config::Paths decodePaths(const Json* value) {
    if (value == nullptr || !value->is_object()) return {};
    const auto claudeDir = stringValue(member(*value, "claude_dir"));
    const auto codexDir = stringValue(member(*value, "codex_dir"));
    if (!claudeDir || !codexDir) return {};
    return {*claudeDir, *codexDir};
}

/// Takes an optional display value; false when present with the wrong type.
template <typename T, typename Read>
bool takeOptional(std::optional<T>& field, const Json& object, std::string_view key, Read read) {
    // Absent and null both leave the field unset and count as success; a present value of the
    // wrong type leaves it empty and reports failure.
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return true;
    field = read(value);
    return field.has_value();
}

Config::Display decodeDisplay(const Json* value) {
    if (value == nullptr || !value->is_object()) return {};
    Config::Display display;
    // The && chain stops at the first mistyped member, and any failure discards the whole group:
    // "bright": "high" also loses a valid theme.
    const bool ok = takeOptional(display.theme, *value, "theme", stringValue) &&
                    takeOptional(display.colors, *value, "colors", stringMap) &&
                    takeOptional(display.bright, *value, "bright", intValue) &&
                    takeOptional(display.rot, *value, "rot", intValue) &&
                    takeOptional(display.pageSeconds, *value, "page_s", intValue) &&
                    takeOptional(display.pet, *value, "pet", boolValue);
    return ok ? display : Config::Display{};
}

Config::Notifications decodeNotifications(const Json* value) {
    Config::Notifications notifications;
    // Each notification field keeps its default on its own when missing or mistyped.
    if (value == nullptr || !value->is_object()) return notifications;
    take(notifications.enabled, boolValue(member(*value, "enabled")));
    take(notifications.thresholds, intList(member(*value, "thresholds")));
    take(notifications.runOutMinutes, intValue(member(*value, "run_out_minutes")));
    take(notifications.onReset, boolValue(member(*value, "on_reset")));
    return notifications;
}

Config::BillingSettings decodeBilling(const Json* value) {
    Config::BillingSettings billing;
    if (value == nullptr || !value->is_object()) return billing;
    // A mode map holding any non-string value is ignored whole, while single unknown mode names
    // are skipped. Keys stay as written; lookups use the lower-cased profile.
    for (const auto& [profile, raw] : stringMap(member(*value, "modes")).value_or(std::map<std::string, std::string>{}))
        if (const auto mode = billingOverrideFromRaw(raw)) billing.modes[profile] = *mode;
    // Budgets are kept as stored, even zero or negative; daily() and monthly() filter them.
    billing.dailyBudget = doubleValue(member(*value, "daily_budget"));
    billing.monthlyBudget = doubleValue(member(*value, "monthly_budget"));
    return billing;
}

/// The members of each settings group that this version reads and writes;
/// any other member is the user's or a newer version's, and is kept.
const std::map<std::string, std::vector<std::string>, std::less<>>& groupMembers() {
    // Only these groups are merged member by member in overlay; every other top-level key is
    // replaced whole.
    static const std::map<std::string, std::vector<std::string>, std::less<>> members = {
        {"claude", {"enabled", "label"}},
        {"codex", {"enabled", "label"}},
        {"otel", {"enabled", "port"}},
        {"paths", {"claude_dir", "codex_dir"}},
        {"display", {"theme", "colors", "bright", "rot", "page_s", "pet"}},
        {"notifications", {"enabled", "thresholds", "run_out_minutes", "on_reset"}},
        {"billing", {"modes", "daily_budget", "monthly_budget"}},
    };
    return members;
}

std::optional<double> positive(const std::optional<double>& budget) {
    // An unset, zero or negative budget means no budget: 0 and -5 both give nothing.
    if (budget && *budget > 0) return budget;
    return std::nullopt;
}

} // namespace

Json Config::Display::command() const {
    // The message always carries "t": "cfg", even when no display setting is set.
    Json message = {{"t", "cfg"}};
    if (theme) message["theme"] = *theme;
    // An unset theme compares unequal to "custom", so colors are sent only with the custom theme
    // and never with a preset one.
    if (theme == "custom" && colors) message["colors"] = *colors;
    if (bright) message["bright"] = *bright;
    if (rot) message["rot"] = *rot;
    if (pageSeconds) message["page_s"] = *pageSeconds;
    // The board gets pet as 1 or 0, not as a JSON boolean.
    if (pet) message["pet"] = *pet ? 1 : 0;
    return message;
}

std::optional<double> Config::BillingSettings::daily() const { return positive(dailyBudget); }
std::optional<double> Config::BillingSettings::monthly() const { return positive(monthlyBudget); }

Config Config::fromJSON(const Json& json) {
    Config c;
    // A non-object document gives all defaults; each member below decodes independently, so one
    // bad member never spoils the others.
    if (!json.is_object()) return c;
    take(c.profile, stringValue(member(json, "profile")));
    take(c.plan, stringValue(member(json, "plan")));
    if (const auto raw = stringValue(member(json, "transport"))) {
        c.transport = transportFromRaw(*raw);
        // An unknown transport name is kept verbatim so that toJSON writes it back unchanged.
        if (c.transport == Transport::unrecognized) c.unrecognizedTransport = *raw;
    }
    take(c.serialPort, stringValue(member(json, "serial_port")));
    take(c.deviceHost, stringValue(member(json, "device_host")));
    take(c.deviceIP, stringValue(member(json, "device_ip")));
    take(c.deviceKey, stringValue(member(json, "device_key")));
    take(c.pushInterval, intValue(member(json, "push_interval")));
    take(c.redactProjects, boolValue(member(json, "redact_projects")));
    c.claude = decodeSource(member(json, "claude"), c.claude);
    c.codex = decodeSource(member(json, "codex"), c.codex);
    c.otel = decodeOTel(member(json, "otel"));
    c.paths = decodePaths(member(json, "paths"));
    c.display = decodeDisplay(member(json, "display"));
    c.notifications = decodeNotifications(member(json, "notifications"));
    if (const auto raw = stringValue(member(json, "menu_bar")))
        take(c.menuBar, menuBarStyleFromRaw(*raw));
    take(c.onboarded, boolValue(member(json, "onboarded")));
    take(c.deviceSeen, boolValue(member(json, "device_seen")));
    c.billing = decodeBilling(member(json, "billing"));
    // Machine entries that fail to decode are skipped, and the rest keep their order.
    if (const Json* machines = member(json, "machines"); machines != nullptr && machines->is_array())
        for (const auto& entry : *machines)
            if (auto machine = MachineSettings::fromJSON(entry)) c.machines.push_back(std::move(*machine));
    return c;
}

Config Config::load(const Env& env) {
    const auto json = JSONFile::readDict(env.configPath());
    // When the file yields no object, the defaults are used.
    if (!json) return Config();
    return fromJSON(*json);
}

Json Config::toJSON() const {
    const auto source = [](const Source& s) { return Json{{"enabled", s.enabled}, {"label", s.label}}; };
    Json displayJSON = Json::object();
    // Unset display members are left out rather than written as null, so a round trip through
    // fromJSON keeps them unset.
    if (display.theme) displayJSON["theme"] = *display.theme;
    if (display.colors) displayJSON["colors"] = *display.colors;
    if (display.bright) displayJSON["bright"] = *display.bright;
    if (display.rot) displayJSON["rot"] = *display.rot;
    if (display.pageSeconds) displayJSON["page_s"] = *display.pageSeconds;
    if (display.pet) displayJSON["pet"] = *display.pet;

    Json modes = Json::object();
    for (const auto& [profile, mode] : billing.modes) modes[profile] = rawValue(mode);
    Json billingJSON = {{"modes", modes}};
    // Budgets are written whenever set, even non-positive ones, so the user's value survives a
    // save.
    if (billing.dailyBudget) billingJSON["daily_budget"] = *billing.dailyBudget;
    if (billing.monthlyBudget) billingJSON["monthly_budget"] = *billing.monthlyBudget;

    Json machinesJSON = Json::array();
    for (const auto& machine : machines) machinesJSON.push_back(machine.toJSON());

    return Json{
        {"profile", profile},
        {"plan", plan},
        {"transport", transport == Transport::unrecognized ? unrecognizedTransport : rawValue(transport)},
        {"serial_port", serialPort},
        {"device_host", deviceHost},
        {"device_ip", deviceIP},
        {"device_key", deviceKey},
        {"push_interval", pushInterval},
        {"redact_projects", redactProjects},
        {"claude", source(claude)},
        {"codex", source(codex)},
        {"otel", {{"enabled", otel.enabled}, {"port", otel.port}}},
        {"paths", {{"claude_dir", paths.claudeDir}, {"codex_dir", paths.codexDir}}},
        {"display", displayJSON},
        {"notifications",
         {{"enabled", notifications.enabled},
          {"thresholds", notifications.thresholds},
          {"run_out_minutes", notifications.runOutMinutes},
          {"on_reset", notifications.onReset}}},
        {"menu_bar", rawValue(menuBar)},
        {"onboarded", onboarded},
        {"device_seen", deviceSeen},
        {"billing", billingJSON},
        {"machines", machinesJSON},
    };
}

Json Config::overlay(const Json& stored, const Json& known) {
    // Starts from the stored document, falling back to an empty object when the stored one is not
    // an object, and lays each known value over it.
    Json result = stored.is_object() ? stored : Json::object();
    if (!known.is_object()) return result;
    for (const auto& [key, value] : known.items()) {
        Json& slot = result[key];
        const auto group = groupMembers().find(key);
        // A key that is not a known group, or a side that is not an object, is replaced whole;
        // operator[] creates a missing key as null, which lands here too.
        if (group == groupMembers().end() || !slot.is_object() || !value.is_object()) {
            slot = value;
            continue;
        }
        // Owned members are erased before being set again, so one this version left unset
        // disappears while foreign members stay: stored display {theme: "dark", x: 1} overlaid
        // with {} gives {x: 1}.
        for (const auto& member : group->second) slot.erase(member);
        for (const auto& [member, memberValue] : value.items()) slot[member] = memberValue;
    }
    return result;
}

std::string Config::text(const Json& document) {
    // Two-space indentation with non-ASCII text kept as is; invalid UTF-8 is replaced with U+FFFD
    // instead of making dump throw.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string Config::tooLargeMessage(std::size_t bytes) {
    // Rounds up to whole KiB: 1025 bytes show as 2 KiB.
    const auto kib = [](std::size_t n) { return std::to_string((n + 1023) / 1024) + " KiB"; };
    return "config.json would grow to " + kib(bytes) + ", over its limit of " + kib(maxFileBytes) +
           ": remove the settings Pellux does not know from it by hand";
}

void Config::write(const Env& env, const Json& document) {
    const std::string bytes = text(document);
    // The limit applies to the final text and is checked before writing, so an oversized document
    // leaves the file as it was.
    if (bytes.size() > maxFileBytes) throw PelluxError(tooLargeMessage(bytes.size()));
    JSONFile::writeAtomic(bytes, env.configPath(), true, JSONFile::Flush::toDisk);
}

void Config::save(const Env& env) const {
    // Read fresh, so that what another writer or the user added meanwhile
    // is kept; a file that is not an object has nothing worth keeping.
    const Json stored = JSONFile::readDict(env.configPath()).value_or(Json::object());
    write(env, overlay(stored, toJSON()));
}

std::string Config::effectiveProfile() const {
    // An empty profile falls back to the login name, capitalized.
    if (!profile.empty()) return profile;
    return capitalized(loginName());
}

BillingOverride Config::billingOverride() const {
    // The lookup uses the lower-cased profile, so "Work" and "work" share one mode; a missing
    // entry means automatic.
    const auto it = billing.modes.find(lowercased(effectiveProfile()));
    return it == billing.modes.end() ? BillingOverride::automatic : it->second;
}

void Config::setBillingOverride(BillingOverride value) {
    const std::string key = lowercased(effectiveProfile());
    // Choosing automatic removes the entry instead of storing "auto", so the default needs no key
    // in the file.
    if (value == BillingOverride::automatic)
        billing.modes.erase(key);
    else
        billing.modes[key] = value;
}

} // namespace pellux
