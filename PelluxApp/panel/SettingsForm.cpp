/*
 * Describes every setting the panel can edit as a `Field`, with its label, group, kind, bounds and
 * rules, and checks posted changes against them. `fields` sends the table to the form; `readPatch`
 * turns a posted body into a `Patch` of path, new value and the value the form was showing;
 * `apply` first refuses the patch when any setting changed since the form was loaded, then judges
 * each value, then writes the edits into the stored document and reconciles it with the settings
 * the user expects; `save` writes the accepted document. The field table is built once and shared
 * by all of these through `allFields` and `fieldAt`. Nothing is written until `save` is called
 * with an accepted outcome's document.
 */
#include "panel/SettingsForm.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <vector>

#include "foundation/BillingOverride.hpp"
#include "foundation/MenuBarStyle.hpp"
#include "foundation/Transport.hpp"
#include "transport/Pairing.hpp"
#include "transport/Theme.hpp"
#include "transport/TransportError.hpp"

namespace pellux::SettingsForm {

namespace {

// The order must match `kKindNames`, which `fields` indexes with the enumerator's integer value.
enum class Kind { boolean, integer, number, text, choice, list, map };

/// A message for a wrong value, nothing for a good one.
using Check = std::function<std::optional<std::string>(const Json&)>;

/// One setting: how the form shows it and the rule a posted value obeys.
struct Field {
    // `optional` means a posted null unsets the setting: `apply` then skips judging it.
    Field(std::string path, std::string label, std::string help, std::string group, Kind kind, bool optional = false)
        : path(std::move(path)), label(std::move(label)), help(std::move(help)), group(std::move(group)), kind(kind),
          optional(optional) {}

    /// Every bound is a whole number; `hi` nothing means no upper bound.
    Field& range(int lo, std::optional<int> hi) {
        // Bounds are stored as doubles so they compare directly with JSON numbers; for a list they
        // bound each item.
        min = lo;
        if (hi) max = *hi;
        return *this;
    }

    std::string path;
    std::string label;
    std::string help;
    std::string group;
    Kind kind;
    bool optional = false;
    bool hidden = false;
    bool secret = false;
    std::optional<double> min;
    std::optional<double> max;
    std::vector<std::string> choices;
    std::map<std::string, std::string> choiceLabels;
    // A `maxLength` of 0 means no limit. For a list `maxItems` bounds its size, so a list left at
    // 0 would accept only an empty array.
    std::size_t maxLength = 0;
    std::size_t maxItems = 0;
    /// A text's own rule, beyond its type and length.
    std::function<std::optional<std::string>(const std::string&)> textRule;
    /// A map's rule, the whole value at once.
    Check mapRule;
    /// Extra attributes for the form (a map's keys and values).
    Json extra = Json::object();
};

/// The form's name of each kind, in the order of `Kind`.
constexpr const char* kKindNames[] = {"bool", "int", "number", "text", "choice", "list", "map"};

// A whole value prints without a fraction, so 3600 gives "3600" rather than `std::to_string`'s
// "3600.000000"; others print as JSON, 0.5 as "0.5".
std::string numberText(double value) {
    if (value == std::trunc(value)) return std::to_string(static_cast<long long>(value));
    return Json(value).dump();
}

/// A whole number as Config reads one: an integer, or a number without a fraction.
std::optional<double> wholeNumber(const Json& value) {
    // 5 and 5.0 are accepted as 5; 5.5 and the string "5" are not.
    const auto n = value.is_number() ? num(value) : std::nullopt;
    if (!n || *n != std::trunc(*n)) return std::nullopt;
    return n;
}

bool inRange(double value, const Field& field) {
    // Both bounds are inclusive and a missing bound leaves that side open.
    return (!field.min || value >= *field.min) && (!field.max || value <= *field.max);
}

// With `range(10, 3600)` this gives "Enter a whole number from 10 to 3600".
std::string wholeNumberMessage(const Field& field) {
    if (field.min && field.max)
        return "Enter a whole number from " + numberText(*field.min) + " to " + numberText(*field.max);
    if (field.min) return "Enter a whole number of " + numberText(*field.min) + " or more";
    return "Enter a whole number";
}

std::string joinedChoices(const std::vector<std::string>& choices) {
    std::string text;
    // An empty choice is shown as "(none)", so the plan list reads "(none), " followed by the
    // known plans.
    for (const auto& choice : choices) text += (text.empty() ? "" : ", ") + (choice.empty() ? "(none)" : choice);
    return text;
}

/// Host names, IPv4 and bracketed IPv6 addresses, each with an optional
/// ":port": what the Wi-Fi link puts after "http://".
bool isHostAndPort(const std::string& text) {
    // A colon starts a port only when no ']' follows it, so "[::1]" keeps its colons while
    // "[::1]:80" splits off port 80.
    std::string host = text;
    if (const std::size_t colon = text.rfind(':');
        colon != std::string::npos && text.find(']', colon) == std::string::npos) {
        const std::string port = text.substr(colon + 1);
        // At most five digits keeps `std::stoi` from overflowing; the range test then rejects
        // "host:0" and "host:65536".
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        if (std::stoi(port) < 1 || std::stoi(port) > 65535) return false;
        host = text.substr(0, colon);
    }
    // A bracketed address may hold only hex digits, colons and dots; the size test rejects "[]".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        for (const char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    if (host.empty() || host.size() > 253) return false;
    // Digits and dots alone can only be an IPv4 address.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        int parts = 0;
        for (std::size_t start = 0; start <= host.size(); ++parts) {
            const std::size_t dot = std::min(host.find('.', start), host.size());
            const std::string part = host.substr(start, dot - start);
            if (part.empty() || part.size() > 3 || std::stoi(part) > 255) return false;
            start = dot + 1;
        }
        return parts == 4;
    }
    // Each label must be 1 to 63 letters, digits or hyphens and must not start or end with a
    // hyphen: "board.local" passes, "-x.lan" and "board." fail.
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        start = dot + 1;
    }
    return true;
}

std::optional<std::string> hostRule(const std::string& text) {
    // Empty passes, leaving the host unset.
    if (text.empty() || isHostAndPort(text)) return std::nullopt;
    return "Enter a host name or IP address, optionally with :port";
}

std::optional<std::string> directoryRule(const std::string& text) {
    // Only the first character is checked, so "~" alone and "/" alone pass.
    if (text.empty() || text.front() == '/' || text.front() == '~') return std::nullopt;
    return "Enter a full path starting with / or ~, or leave it empty";
}

std::optional<std::string> serialPortRule(const std::string& text) {
    if (text == "auto") return std::nullopt;
    // A lone "/" is refused by the size test.
    if (text.size() <= 1 || text.front() != '/') return "Enter auto or a device path such as /dev/ttyUSB0";
    // A board not plugged in yet has no device; anything else that exists
    // must be one, or a typo would have the engine write to a file.
    struct stat st {};
    // A path that `stat` cannot find passes; one that exists must be a character device.
    if (::stat(text.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
        return text + " is not a serial port: enter auto or a device path such as /dev/ttyUSB0";
    return std::nullopt;
}

// Only whether `Pairing::decodeKey` throws a `TransportError` matters; the decoded key is
// discarded and other exceptions are not caught.
std::optional<std::string> deviceKeyRule(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        Pairing::decodeKey(text);
        return std::nullopt;
    } catch (const TransportError& error) {
        return std::string("Not a valid pairing key: ") + error.what();
    }
}

bool isColour(const std::string& text) {
    // Exactly '#' and six hex digits of either case, such as "#1a2B3c".
    if (text.size() != 7 || text.front() != '#') return false;
    for (const char c : text.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Stops at the first bad entry. Keys must be in `Theme::colorKeys`, and the message names the
// colour from `Theme::colorNames` at the same index, so the two arrays must stay parallel. An
// empty object passes.
std::optional<std::string> coloursRule(const Json& value) {
    if (!value.is_object()) return "Enter the colours as #RRGGBB";
    for (const auto& [key, colour] : value.items()) {
        std::size_t i = 0;
        while (i < Theme::colorKeys.size() && Theme::colorKeys[i] != key) ++i;
        if (i == Theme::colorKeys.size()) return "Unknown colour: " + key;
        if (!colour.is_string() || !isColour(colour.get<std::string>()))
            return "Enter " + std::string(Theme::colorNames[i]) + " as #RRGGBB";
    }
    return std::nullopt;
}

// Profile names must be non-empty with no upper-case letters, and each mode must be a text
// `billingOverrideFromRaw` accepts; an empty object passes.
std::optional<std::string> modesRule(const Json& value) {
    if (!value.is_object()) return "Enter a billing mode for each profile";
    for (const auto& [profile, mode] : value.items()) {
        if (profile.empty()) return "A profile name is missing";
        for (const char c : profile)
            if (std::isupper(static_cast<unsigned char>(c))) return "Write profile names in lower case: " + profile;
        if (!mode.is_string() || !billingOverrideFromRaw(mode.get<std::string>()))
            return "Choose auto, subscription or usage for " + profile;
    }
    return std::nullopt;
}

/// Offers every value of an enumeration, by its stored text and its title.
template <typename Enum, std::size_t N> void offer(Field& field, const std::array<Enum, N>& values) {
    // The stored text serves both as the choice and as the key of its label.
    for (const auto value : values) {
        field.choices.push_back(rawValue(value));
        field.choiceLabels[rawValue(value)] = title(value);
    }
}

// The order of the `add` calls is the order in which `fields` lists the settings. The theme
// choices are the built-in themes plus "custom", and the plan choices start with "" labelled "Not
// set".
std::vector<Field> makeFields() {
    std::vector<std::string> themes;
    std::map<std::string, std::string> themeTitles;
    for (const auto& theme : Theme::builtIn()) {
        themes.push_back(theme.id);
        themeTitles[theme.id] = theme.title;
    }
    themes.push_back("custom");
    themeTitles["custom"] = "Custom colours";

    std::vector<std::string> plans = {""};
    for (const auto plan : Config::knownPlans) plans.emplace_back(plan);

    Json modeValues = Json::array();
    Json modeTitles = Json::object();
    for (const auto o : allBillingOverrides) {
        modeValues.push_back(rawValue(o));
        modeTitles[rawValue(o)] = title(o);
    }
    Json colourKeys = Json::array();
    Json colourNames = Json::object();
    for (std::size_t i = 0; i < Theme::colorKeys.size(); ++i) {
        colourKeys.push_back(Theme::colorKeys[i]);
        colourNames[std::string(Theme::colorKeys[i])] = Theme::colorNames[i];
    }

    std::vector<Field> f;
    // The returned reference points into `f` and may be invalidated by the next `emplace_back`, so
    // each one (`plan`, `theme`, `thresholds`…) is used up before the next `add`.
    const auto add = [&f](Field field) -> Field& { return f.emplace_back(std::move(field)); };

    add({"profile", "Your name", "Shown with your usage; empty means your login name.", "General", Kind::text})
        .maxLength = 64;
    auto& plan = add({"plan", "Claude plan", "The plan your Claude account is on.", "General", Kind::choice});
    plan.choices = plans;
    plan.choiceLabels = {{"", "Not set"}};
    auto& menuBar =
        add({"menu_bar", "Status bar style",
             "What status bars such as waybar and polybar show: the text of status.json and of "
             "pellux-app --status-stream.",
             "General", Kind::choice});
    offer(menuBar, allMenuBarStyles);
    add({"redact_projects", "Hide project names", "The display shows \"Project 1\", \"Project 2\" instead.", "General",
         Kind::boolean});

    add({"claude.enabled", "Claude Code", "Read Claude Code's sessions and limits.", "Sources", Kind::boolean});
    add({"claude.label", "Claude Code label", "Its name on the display; empty means Claude.", "Sources", Kind::text})
        .maxLength = 24;
    add({"codex.enabled", "Codex", "Read Codex's session logs and limits.", "Sources", Kind::boolean});
    add({"codex.label", "Codex label", "Its name on the display; empty means Codex.", "Sources", Kind::text})
        .maxLength = 24;
    add({"otel.enabled", "Token metrics", "Receive Claude Code's OpenTelemetry metrics on this computer.", "Sources",
         Kind::boolean});
    add({"otel.port", "Metrics port", "The local port the metrics receiver listens on (127.0.0.1).", "Sources",
         Kind::integer})
        .range(1, 65535);
    add({"paths.claude_dir", "Claude Code folder", "Empty means CLAUDE_CONFIG_DIR, else ~/.claude.", "Sources",
         Kind::text})
        .textRule = directoryRule;
    add({"paths.codex_dir", "Codex folder", "Empty means CODEX_HOME, else ~/.codex.", "Sources", Kind::text}).textRule =
        directoryRule;

    auto& transport = add({"transport", "Connection", "How the display is fed.", "Device", Kind::choice});
    offer(transport, allTransports);
    add({"serial_port", "USB port", "auto finds the board; else its device path.", "Device", Kind::text}).textRule =
        serialPortRule;
    add({"device_host", "Display host name", "The board's name on the network, optionally with :port.", "Device",
         Kind::text})
        .textRule = hostRule;
    add({"device_ip", "Display address", "The board's IP address, tried before the host name.", "Device", Kind::text})
        .textRule = hostRule;
    add({"device_key", "Pairing key", "The base32 key the board shows when paired; empty means not paired.", "Device",
         Kind::text})
        .textRule = deviceKeyRule;
    // Marks the pairing key, the field added just above.
    f.back().secret = true;
    add({"push_interval", "Refresh every (seconds)", "How often the display is updated when nothing changed.", "Device",
         Kind::integer})
        .range(10, 3600);

    auto& theme = add({"display.theme", "Theme", "The display's colours.", "Display", Kind::choice, true});
    theme.choices = themes;
    theme.choiceLabels = themeTitles;
    auto& colours = add({"display.colors", "Custom colours", "Used with the Custom colours theme, as #RRGGBB.",
                         "Display", Kind::map, true});
    colours.mapRule = coloursRule;
    colours.extra = {{"keys", colourKeys}, {"keyLabels", colourNames}};
    add({"display.bright", "Brightness (%)", "The backlight, 0 to 100.", "Display", Kind::integer, true}).range(0, 100);
    add({"display.rot", "Rotation", "Quarter turns clockwise.", "Display", Kind::integer, true}).range(0, 3);
    add({"display.page_s", "Page time (seconds)", "How long each page shows before the next.", "Display", Kind::integer,
         true})
        .range(1, 3600);
    add({"display.pet", "Pet", "Show the pet whose mood follows your usage.", "Display", Kind::boolean, true});

    add({"notifications.enabled", "Alerts", "Notify when a limit crosses a threshold or is about to run out.",
         "Notifications", Kind::boolean});
    // On a list the range bounds each item: every threshold from 1 to 100.
    auto& thresholds = add({"notifications.thresholds", "Thresholds (%)", "Alert when a limit reaches each of these.",
                            "Notifications", Kind::list})
                           .range(1, 100);
    thresholds.maxItems = 10;
    thresholds.extra = {{"item", "int"}};
    add({"notifications.run_out_minutes", "Run-out warning (minutes)",
         "Warn this long before a limit is forecast to run out; 0 turns it off.", "Notifications", Kind::integer})
        .range(0, 1440);
    add({"notifications.on_reset", "Notify when a limit resets",
         "Once a limit that reached your highest threshold resets, say so.", "Notifications", Kind::boolean});

    auto& modes =
        add({"billing.modes", "Billing modes", "Per profile (lower case): auto infers it.", "Billing", Kind::map});
    modes.mapRule = modesRule;
    modes.extra = {{"values", modeValues}, {"valueLabels", modeTitles}};
    add({"billing.daily_budget", "Daily budget ($)", "Warn when a day's spend reaches it; 0 means none.", "Billing",
         Kind::number, true})
        .range(0, std::nullopt);
    add({"billing.monthly_budget", "Monthly budget ($)", "Warn when a month's spend reaches it; 0 means none.",
         "Billing", Kind::number, true})
        .range(0, std::nullopt);

    // Hidden fields are left off the form but are still judged and saved like any other setting
    // when posted.
    add({"onboarded", "Setup finished", "Set when the first-run setup is done.", "Setup", Kind::boolean}).hidden = true;
    add({"device_seen", "Display seen", "Set once a display has answered.", "Setup", Kind::boolean}).hidden = true;
    return f;
}

const std::vector<Field>& allFields() {
    // Built on first use and kept for the program's life, so the pointers `fieldAt` returns stay
    // valid.
    static const std::vector<Field> fields = makeFields();
    return fields;
}

/// The message for a posted value, nothing when it is good. `kept` is the
/// value the settings hold now, which a choice may keep though not offered.
std::optional<std::string> judge(const Field& field, const Json& value, const Json* kept) {
    switch (field.kind) {
    case Kind::boolean:
        if (value.is_boolean()) return std::nullopt;
        return "Choose on or off";
    case Kind::integer: {
        const auto n = wholeNumber(value);
        if (n && inRange(*n, field)) return std::nullopt;
        return wholeNumberMessage(field);
    }
    case Kind::number: {
        const auto n = value.is_number() ? num(value) : std::nullopt;
        if (n && inRange(*n, field)) return std::nullopt;
        // The message names only a lower bound, 0 when none is set; the number fields here have no
        // upper bound.
        return "Enter a number of " + numberText(field.min.value_or(0)) + " or more";
    }
    case Kind::text: {
        if (!value.is_string()) return "Enter text";
        const auto text = value.get<std::string>();
        if (field.maxLength > 0 && text.size() > field.maxLength)
            return "Use at most " + std::to_string(field.maxLength) + " characters";
        return field.textRule ? field.textRule(text) : std::nullopt;
    }
    case Kind::choice:
        if (value.is_string()) {
            for (const auto& choice : field.choices)
                if (choice == value.get<std::string>()) return std::nullopt;
            if (kept != nullptr && *kept == value) return std::nullopt;
        }
        return "Choose one of: " + joinedChoices(field.choices);
    case Kind::list: {
        // A value that is not an array, or has too many items, leaves `good` false and loops over
        // an empty array. Otherwise every item must be whole and in range: [50, 90] passes, [50,
        // 90.5] fails.
        bool good = value.is_array() && value.size() <= field.maxItems;
        for (const auto& item : good ? value : Json::array()) {
            const auto n = wholeNumber(item);
            good = good && n && inRange(*n, field);
        }
        if (good) return std::nullopt;
        // Uses both bounds, so every list field must set `min` and `max`.
        return "Enter up to " + std::to_string(field.maxItems) + " whole numbers from " + numberText(*field.min) +
               " to " + numberText(*field.max);
    }
    // Every map field must set `mapRule`, or this call has nothing to run.
    case Kind::map: return field.mapRule(value);
    }
    return std::nullopt;
}

const Field* fieldAt(const std::string& path) {
    for (const auto& field : allFields())
        if (field.path == path) return &field;
    return nullptr;
}

/// The value at a dotted path; null when it is not there.
Json valueAt(const Json& document, const std::string& path) {
    // Looks up each dotted piece with `member`, so "display.theme" reads
    // `document["display"]["theme"]`. A missing member and a stored null both give null.
    const Json* value = &document;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        // For the last piece the length is npos, which takes the rest of the path.
        value = member(*value, std::string_view(path).substr(start, dot == std::string::npos ? dot : dot - start));
        if (value == nullptr) return nullptr;
        if (dot == std::string::npos) return *value;
        start = dot + 1;
    }
}

/// Puts `value` at a dotted path (an object made for a group that is not
/// one); null removes it.
void setAt(Json& document, const std::string& path, const Json& value) {
    // Null removes only the last member; a group left empty stays as an empty object.
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos) {
        if (value.is_null())
            document.erase(path);
        else
            document[path] = value;
        return;
    }
    Json& group = document[path.substr(0, dot)];
    // A group that holds something other than an object is replaced: with "display": 5, setting
    // "display.rot" gives {"display": {"rot": …}}.
    if (!group.is_object()) group = Json::object();
    setAt(group, path.substr(dot + 1), value);
}

// "display.rot" gives "display"; a path without a dot gives itself, which `apply` uses to tell
// top-level settings apart.
std::string groupOf(const std::string& path) { return path.substr(0, path.find('.')); }

// Names fields by label where known, joined as "A, B and C"; two conflicts give "Not saved: Theme
// and Rotation were changed elsewhere…".
std::string conflictMessage(const std::vector<std::string>& paths) {
    std::string names;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) names += i + 1 == paths.size() ? " and " : ", ";
        const Field* field = fieldAt(paths[i]);
        names += field != nullptr ? field->label : paths[i];
    }
    return "Not saved: " + names + (paths.size() == 1 ? " was" : " were") +
           " changed elsewhere (in another tab, or in config.json by hand) since the form was loaded";
}

} // namespace

// Lists the fields in the table's order, each kind given by its name in `kKindNames`.
Json fields() {
    Json list = Json::array();
    for (const auto& field : allFields()) {
        Json entry = {{"path", field.path},    {"label", field.label},
                      {"help", field.help},    {"kind", kKindNames[static_cast<int>(field.kind)]},
                      {"group", field.group},  {"optional", field.optional},
                      {"hidden", field.hidden}, {"secret", field.secret}};
        // Whole bounds as integers, as the form shows them.
        if (field.min) entry["min"] = static_cast<long long>(*field.min);
        if (field.max) entry["max"] = static_cast<long long>(*field.max);
        // Lengths and counts are sent only when set; 0 stays off the form.
        if (field.maxLength > 0) entry["maxLength"] = field.maxLength;
        if (field.maxItems > 0) entry["maxItems"] = field.maxItems;
        if (!field.choices.empty()) {
            entry["choices"] = field.choices;
            entry["choiceLabels"] = field.choiceLabels;
        }
        // Copied last, so an extra key would replace a standard one of the same name.
        for (const auto& [key, value] : field.extra.items()) entry[key] = value;
        list.push_back(std::move(entry));
    }
    return list;
}

// A change lacking either "value" or "was" refuses the whole body. A "was" of null is kept, and in
// `apply` it matches a setting that is unset now.
std::optional<Patch> readPatch(const Json& body) {
    const Json* changes = member(body, "changes");
    if (changes == nullptr || !changes->is_object()) return std::nullopt;
    Patch patch;
    for (const auto& [path, change] : changes->items()) {
        const Json* value = member(change, "value");
        const Json* was = member(change, "was");
        if (value == nullptr || was == nullptr) return std::nullopt;
        patch[path] = {*value, *was};
    }
    return patch;
}

// A stored document that is absent or not an object is handled as an empty one.
Outcome apply(const Patch& patch, const std::optional<Json>& stored) {
    Outcome outcome;
    const Json original = stored && stored->is_object() ? *stored : Json::object();
    // The values in force, as the form shows them: what a change was based on.
    const Json now = Config::fromJSON(original).toJSON();

    // Compares what the form was showing with the values in force, for known settings only;
    // unknown paths are reported later as errors. If the form loaded a rotation of 0 and another
    // tab saved 1, posting {value: 2, was: 0} conflicts, and no value is judged.
    for (const auto& [path, change] : patch)
        if (change.was && fieldAt(path) != nullptr && valueAt(now, path) != *change.was)
            outcome.conflicts.push_back(path);
    if (!outcome.conflicts.empty()) {
        outcome.verdict = Outcome::Verdict::conflict;
        outcome.message = conflictMessage(outcome.conflicts);
        return outcome;
    }

    for (const auto& [path, change] : patch) {
        // The list of other machines changes one entry at a time, through
        // the Machines tab's own checks: a save here could otherwise hand
        // an entry a command to run.
        if (path == "machines" || path.starts_with("machines.")) {
            outcome.errors[path] = "Machines are changed on the Machines tab, one at a time";
            continue;
        }
        const Field* field = fieldAt(path);
        if (field == nullptr) {
            outcome.errors[path] = "Pellux has no such setting";
            continue;
        }
        // Null on an optional setting means remove it; on any other setting it goes to `judge` and
        // fails the kind's test.
        if (change.value.is_null() && field->optional) continue; // unset
        const Json kept = valueAt(now, path);
        // The setting's current value is passed only when it is not null, so a choice can keep a
        // stored value that is not offered.
        if (const auto message = judge(*field, change.value, kept.is_null() ? nullptr : &kept))
            outcome.errors[path] = *message;
    }
    // Every error is collected before returning, so the form can mark all the bad fields at once.
    if (!outcome.errors.empty()) {
        outcome.verdict = Outcome::Verdict::invalid;
        return outcome;
    }

    // Only the edited values go into the file as it is; `wanted` is what
    // the user sees after the save.
    Json document = original;
    Json wanted = now;
    for (const auto& [path, change] : patch) {
        setAt(document, path, change.value);
        setAt(wanted, path, change.value);
    }
    // The settings as the user expects them after the save; this is what the outcome carries.
    const Config config = Config::fromJSON(wanted);
    if (Config::fromJSON(document) != config) {
        // A wrong sibling kept an edit from taking effect ("display" and
        // "paths" are read whole or not at all): the groups edited get
        // their known values as in force, their unknown members kept.
        const Json known = config.toJSON();
        for (const auto& [path, change] : patch) {
            const std::string group = groupOf(path);
            // Top-level settings belong to no group and are left as written.
            if (group == path) continue;
            // The group is rebuilt from its values in force, with the edit already applied, over
            // its stored members, so a wrong sibling such as a bad "display.bright" no longer
            // hides a new "display.rot".
            document[group] = Config::overlay(Json{{group, document[group]}}, Json{{group, known.at(group)}}).at(group);
        }
        // Still different: all the settings in force except the machines are overlaid on the whole
        // document.
        if (Config::fromJSON(document) != config) {
            // Even then the machines stay as written: a save of the
            // settings never rewrites them.
            Json settings = known;
            settings.erase("machines");
            document = Config::overlay(document, settings);
        }
    }

    // Measured on the text that would be written, so the limit holds for the file itself; a
    // refused save returns no document.
    const std::size_t size = Config::text(document).size();
    if (size > Config::maxFileBytes) {
        outcome.verdict = Outcome::Verdict::tooLarge;
        outcome.message = "Not saved: " + Config::tooLargeMessage(size);
        return outcome;
    }
    // Accepted carries both the settings and the document; nothing is written until `save`.
    outcome.verdict = Outcome::Verdict::accepted;
    outcome.config = config;
    outcome.document = std::move(document);
    return outcome;
}

// Writes the document as given; callers pass the document of an accepted outcome.
void save(const Env& env, const Json& document) { Config::write(env, document); }

} // namespace pellux::SettingsForm
