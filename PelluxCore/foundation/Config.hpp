#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/BillingOverride.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"
#include "foundation/MachineSettings.hpp"
#include "foundation/MenuBarStyle.hpp"
#include "foundation/Transport.hpp"

namespace pellux {

/// The user's settings, kept in config.json in the home directory. Loading
/// never fails: whatever is missing or of the wrong type keeps its default,
/// key by key.
struct Config {
    /// One usage source (Claude Code or Codex).
    struct Source {
        bool enabled = true;
        std::string label;
        bool operator==(const Source&) const = default;
    };

    /// The local OTLP metrics receiver.
    struct OTel {
        bool enabled = false;
        int port = 4318;
        bool operator==(const OTel&) const = default;
    };

    /// Directory overrides; empty means none. A leading "~" is expanded when used.
    struct Paths {
        std::string claudeDir;
        std::string codexDir;
        bool operator==(const Paths&) const = default;
    };

    /// Display appearance; each value is absent unless the user set it.
    struct Display {
        std::optional<std::string> theme;
        std::optional<std::map<std::string, std::string>> colors;
        std::optional<int> bright;
        std::optional<int> rot;
        std::optional<int> pageSeconds;
        std::optional<bool> pet;

        bool isEmpty() const { return !theme && !colors && !bright && !rot && !pageSeconds && !pet; }
        /// The display-settings ("cfg") message: only the values that are set;
        /// "colors" only with the "custom" theme; "pet" as 1 or 0.
        Json command() const;
        bool operator==(const Display&) const = default;
    };

    struct Notifications {
        bool enabled = true;
        std::vector<int> thresholds = {80, 95};
        int runOutMinutes = 30;
        /// Say when a window that reached the highest threshold resets.
        bool onReset = true;
        bool operator==(const Notifications&) const = default;
    };

    struct BillingSettings {
        /// Lower-cased profile name to the user's override.
        std::map<std::string, BillingOverride> modes;
        std::optional<double> dailyBudget;
        std::optional<double> monthlyBudget;

        /// The daily budget when above 0; a budget of 0 or below is none.
        std::optional<double> daily() const;
        std::optional<double> monthly() const;
        bool operator==(const BillingSettings&) const = default;
    };

    std::string profile;
    std::string plan;
    Transport transport = Transport::automatic;
    /// The text of an `unrecognized` transport as the file held it, so that
    /// saving the settings writes it back unchanged.
    std::string unrecognizedTransport;
    std::string serialPort = "auto";
    std::string deviceHost;
    std::string deviceIP;
    std::string deviceKey;
    int pushInterval = 60;
    bool redactProjects = false;
    Source claude{true, "Claude"};
    Source codex{false, "Codex"};
    OTel otel;
    Paths paths;
    Display display;
    Notifications notifications;
    MenuBarStyle menuBar = MenuBarStyle::iconAndPercent;
    bool onboarded = false;
    bool deviceSeen = false;
    BillingSettings billing;
    /// Other machines whose usage joins this one's, as written (valid or not).
    std::vector<MachineSettings> machines;

    bool operator==(const Config&) const = default;

    /// The plan names offered to the user, in this order.
    static constexpr std::array<std::string_view, 5> knownPlans = {"Pro", "Max 5x", "Max 20x", "Team", "Enterprise"};

    /// Reads config.json from `env.home`; `Config()` when the file is
    /// missing, unreadable or not a JSON object. Writes nothing.
    static Config load(const Env& env);
    /// Decodes a settings object by the key-by-key fallback rules.
    static Config fromJSON(const Json& json);
    /// All twenty top-level keys; absent optional values left out.
    Json toJSON() const;
    /// Writes these settings into config.json: every key this version
    /// knows takes its value from `toJSON()` (or is removed where that
    /// leaves it out), and every key it does not know, at any level, stays
    /// as the file holds it, so that a newer version's settings and the
    /// user's own notes survive. Written as `write` does; throws on failure,
    /// leaving the old file as it was.
    void save(const Env& env) const;

    /// The largest config.json Pellux writes. Unknown keys are kept on every
    /// save, so without a bound a file that grew by hand (or by a hostile
    /// request) would be carried along, and grown, for ever.
    static constexpr std::size_t maxFileBytes = 256 * 1024;

    /// `known` (a `toJSON()` document) written over `stored` (the file as
    /// it is, any JSON): each key `known` holds replaces the stored one,
    /// except that in a settings group ("claude", "otel", "display" ...)
    /// that both hold as objects, only the members this version knows are
    /// replaced or, where `known` leaves them out, removed; the stored
    /// group's other members, and the stored top-level keys `known` does
    /// not hold, are kept. Maps and lists ("colors", "modes", "thresholds")
    /// are values, replaced whole.
    static Json overlay(const Json& stored, const Json& known);

    /// The text `write` puts in config.json for `document`: pretty-printed
    /// with sorted keys, slashes unescaped, invalid UTF-8 as U+FFFD.
    static std::string text(const Json& document);

    /// Replaces config.json with `document` as `text` gives it, mode 0600,
    /// flushed to disk before it replaces the old file. Throws PelluxError
    /// when the text would be larger than `maxFileBytes`, and on any other
    /// failure; the old file is then as it was.
    static void write(const Env& env, const Json& document);
    /// The sentence `write` throws for a document of `bytes` bytes.
    static std::string tooLargeMessage(std::size_t bytes);

    /// `profile`, or the login name with each word capitalised.
    std::string effectiveProfile() const;
    /// The override stored for `effectiveProfile()` lower-cased; `auto` when none.
    BillingOverride billingOverride() const;
    /// `auto` removes the profile's entry; the others store it.
    void setBillingOverride(BillingOverride value);
};

} // namespace pellux
