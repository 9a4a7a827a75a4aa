/*
 * Tests Config as it passes between the settings file and memory. load() reads config.json through
 * fromJSON, where each key falls back to its default when missing, null or of the wrong type.
 * save() builds toJSON, overlays it onto the stored object so keys this code does not know
 * survive, and writes the file sorted, private and within maxFileBytes. Profile helpers key
 * billing overrides by the lowercased effective profile.
 */
#include "foundation/Config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/Identity.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/PelluxError.hpp"
#include "foundation/Unicode.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// Parses the text and decodes it without touching any file.
Config decode(const std::string& text) { return Config::fromJSON(Json::parse(text)); }

TEST(ConfigDefaults, MatchTheDocumentedValues) {
    const Config c;
    EXPECT_EQ(c.profile, "");
    EXPECT_EQ(c.transport, Transport::automatic);
    EXPECT_EQ(c.serialPort, "auto");
    EXPECT_EQ(c.pushInterval, 60);
    EXPECT_FALSE(c.redactProjects);
    // A Source pairs an enabled flag with a label.
    EXPECT_EQ(c.claude, (Config::Source{true, "Claude"}));
    EXPECT_EQ(c.codex, (Config::Source{false, "Codex"}));
    // OTel pairs an enabled flag with a port; by default it is off, on 4318.
    EXPECT_EQ(c.otel, (Config::OTel{false, 4318}));
    EXPECT_TRUE(c.display.isEmpty());
    // The fields are enabled, thresholds, runOutMinutes and onReset, in that order.
    EXPECT_EQ(c.notifications, (Config::Notifications{true, {80, 95}, 30, true}));
    EXPECT_EQ(c.menuBar, MenuBarStyle::iconAndPercent);
    EXPECT_FALSE(c.onboarded);
    EXPECT_FALSE(c.deviceSeen);
    EXPECT_TRUE(c.billing.modes.empty());
    // daily() is nullopt when no budget is set.
    EXPECT_EQ(c.billing.daily(), std::nullopt);
    EXPECT_EQ(Config::knownPlans[0], "Pro");
    EXPECT_EQ(Config::knownPlans[4], "Enterprise");
}

// Each case builds its expected Config by applying expect to a default one, then compares it whole
// with the decoded result.
TEST(ConfigDecoding, FallsBackKeyByKey) {
    struct Case {
        const char* desc;
        const char* json;
        std::function<void(Config&)> expect; // applied to Config() to give the expected result
    };
    // The table shows the rules. A number must be an integer that fits in an int. paths and
    // display are taken all or nothing. claude, codex, otel and notifications take each member on
    // its own. One non-string mode empties the whole modes map, while an unknown mode text drops
    // only that entry.
    const Case cases[] = {
        {"empty object", "{}", [](Config&) {}},
        {"nulls keep defaults", R"({"profile":null,"push_interval":null,"claude":null,"otel":null})", [](Config&) {}},
        {"strings taken", R"({"profile":"Ada","plan":"Max 5x","transport":"wifi","device_ip":"10.0.0.2"})",
         [](Config& c) {
             c.profile = "Ada";
             c.plan = "Max 5x";
             c.transport = Transport::wifi;
             c.deviceIP = "10.0.0.2";
         }},
        {"transport of another text reaches nothing", R"({"transport":"bluetooth"})",
         [](Config& c) {
             // The raw text is kept beside the unrecognized value, so saving writes it back
             // unchanged.
             c.transport = Transport::unrecognized;
             c.unrecognizedTransport = "bluetooth";
         }},
        {"transport of another type keeps auto", R"({"transport":2})", [](Config&) {}},
        {"push_interval as string keeps 60", R"({"push_interval":"90"})", [](Config&) {}},
        {"push_interval as integer", R"({"push_interval":90})", [](Config& c) { c.pushInterval = 90; }},
        {"push_interval with a fraction keeps 60", R"({"push_interval":90.5})", [](Config&) {}},
        {"push_interval as boolean keeps 60", R"({"push_interval":true})", [](Config&) {}},
        {"push_interval beyond int keeps 60", R"({"push_interval":99999999999})", [](Config&) {}},
        {"redact as number keeps false", R"({"redact_projects":1})", [](Config&) {}},
        {"claude as string keeps the source", R"({"claude":"off"})", [](Config&) {}},
        {"claude with only label", R"({"claude":{"label":"Work"}})",
         [](Config& c) { c.claude = {true, "Work"}; }},
        {"codex enabled with wrong label type", R"({"codex":{"enabled":true,"label":5}})",
         [](Config& c) { c.codex = {true, "Codex"}; }},
        {"otel without enabled", R"({"otel":{"port":5000}})", [](Config& c) { c.otel = {false, 5000}; }},
        {"otel enabled of another type", R"({"otel":{"enabled":"yes","port":"x"}})", [](Config&) {}},
        {"otel enabled", R"({"otel":{"enabled":true}})", [](Config& c) { c.otel = {true, 4318}; }},
        {"paths with only claude_dir ignored", R"({"paths":{"claude_dir":"~/c"}})", [](Config&) {}},
        {"paths complete", R"({"paths":{"claude_dir":"~/c","codex_dir":""}})",
         [](Config& c) { c.paths = {"~/c", ""}; }},
        {"display with bright as string ignored whole", R"({"display":{"theme":"amber","bright":"high"}})",
         [](Config&) {}},
        {"display with a non-string colour ignored whole", R"({"display":{"theme":"amber","colors":{"ok":1}}})",
         [](Config&) {}},
        {"display fields", R"({"display":{"theme":"amber","colors":{"ok":"#00ff00"},"bright":80,"rot":2,"page_s":7,"pet":false}})",
         [](Config& c) {
             c.display.theme = "amber";
             c.display.colors = std::map<std::string, std::string>{{"ok", "#00ff00"}};
             c.display.bright = 80;
             c.display.rot = 2;
             c.display.pageSeconds = 7;
             c.display.pet = false;
         }},
        {"display null member is absent", R"({"display":{"theme":null,"rot":1}})",
         [](Config& c) { c.display.rot = 1; }},
        {"notifications partial", R"({"notifications":{"enabled":false,"thresholds":[50,"x"]}})",
         [](Config& c) { c.notifications.enabled = false; }},
        {"notifications complete", R"({"notifications":{"enabled":"no","thresholds":[50,75],"run_out_minutes":10}})",
         [](Config& c) {
             c.notifications.thresholds = {50, 75};
             c.notifications.runOutMinutes = 10;
         }},
        {"reset notices off", R"({"notifications":{"on_reset":false}})",
         [](Config& c) { c.notifications.onReset = false; }},
        {"reset notices of another type stay on", R"({"notifications":{"on_reset":0}})", [](Config&) {}},
        {"unknown mode dropped, others kept",
         R"({"billing":{"modes":{"ada":"usage","bob":"weekly","cy":"auto"},"daily_budget":5}})",
         [](Config& c) {
             // "weekly" is no known mode, so only bob is dropped; daily_budget is taken as 5.
             c.billing.modes = {{"ada", BillingOverride::usage}, {"cy", BillingOverride::automatic}};
             c.billing.dailyBudget = 5;
         }},
        {"modes of the wrong type count as empty", R"({"billing":{"modes":["usage"],"monthly_budget":"9"}})",
         [](Config&) {}},
        {"modes with a non-string value count as empty", R"({"billing":{"modes":{"ada":"usage","bob":1}}})",
         [](Config&) {}},
        {"menu bar raw value", R"({"menu_bar":"pct"})", [](Config& c) { c.menuBar = MenuBarStyle::percent; }},
        {"menu bar unknown", R"({"menu_bar":"bar"})", [](Config&) {}},
        {"flags", R"({"onboarded":true,"device_seen":true})",
         [](Config& c) {
             c.onboarded = true;
             c.deviceSeen = true;
         }},
        {"unknown keys ignored", R"({"future":{"x":1}})", [](Config&) {}},
    };
    for (const auto& c : cases) {
        Config expected;
        c.expect(expected);
        EXPECT_EQ(decode(c.json), expected) << c.desc;
    }
}

// A budget of zero or below counts as none. For example, -5 gives nullopt, while 0.01 is kept as
// it is.
TEST(ConfigBudgets, ZeroOrBelowIsNoBudget) {
    struct Case {
        std::optional<double> budget;
        std::optional<double> effective;
    };
    const Case cases[] = {{std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-5.0, std::nullopt}, {0.01, 0.01}, {20.0, 20.0}};
    for (const auto& c : cases) {
        Config::BillingSettings billing;
        billing.dailyBudget = c.budget;
        billing.monthlyBudget = c.budget;
        EXPECT_EQ(billing.daily(), c.effective);
        EXPECT_EQ(billing.monthly(), c.effective);
    }
}

// A missing file, an empty one, non-JSON, a non-object and a cut-off object all load as defaults;
// a valid object loads its values.
TEST(ConfigLoad, MissingOrBrokenFilesGiveDefaults) {
    test::TempDir dir;
    const Env env{dir.path(), dir / "claude", dir / "codex"};
    EXPECT_EQ(Config::load(env), Config()) << "missing";
    for (const char* content : {"", "not json", "[1,2]", "\"text\"", "{\"profile\":"}) {
        test::writeFile(env.configPath(), content);
        EXPECT_EQ(Config::load(env), Config()) << content;
    }
    test::writeFile(env.configPath(), R"({"profile":"Ada"})");
    EXPECT_EQ(Config::load(env).profile, "Ada");
}

TEST(ConfigSave, RoundTripsSortedAndPrivate) {
    test::TempDir dir;
    const Env env{dir / "home", dir / "claude", dir / "codex"};
    Config c;
    c.profile = "Ada";
    c.display.theme = "amber";
    c.billing.modes["ada"] = BillingOverride::usage;
    c.billing.monthlyBudget = 120.5;
    c.notifications.onReset = false;
    c.save(env);

    struct stat st {};
    ASSERT_EQ(::stat(env.configPath().c_str(), &st), 0);
    // The saved file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Config::load(env), c);

    const std::string text = test::readFile(env.configPath());
    // The text is written without a trailing newline.
    EXPECT_NE(text.back(), '\n');
    const Json json = Json::parse(text);
    // Every setting is written, defaults included, giving 20 top-level keys.
    EXPECT_EQ(json.size(), 20u);
    // Unset optional display members are left out, so only theme appears.
    EXPECT_EQ(json["display"], (Json{{"theme", "amber"}}));
    // Billing writes its modes and only the budget that was set.
    EXPECT_EQ(json["billing"], (Json{{"modes", {{"ada", "usage"}}}, {"monthly_budget", 120.5}}));
    EXPECT_EQ(json["menu_bar"], "icon_pct");
    EXPECT_EQ(json["notifications"]["on_reset"], false);
    // Keys appear in ascending order in the text.
    std::size_t last = 0;
    // Each key must appear after the previous one, which checks that these 16 keys are written in
    // ascending order.
    for (const char* key : {"\"billing\"", "\"claude\"", "\"codex\"", "\"device_host\"", "\"display\"", "\"menu_bar\"",
                            "\"notifications\"", "\"onboarded\"", "\"otel\"", "\"paths\"", "\"plan\"", "\"profile\"",
                            "\"push_interval\"", "\"redact_projects\"", "\"serial_port\"", "\"transport\""}) {
        const std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
}

// Each raw text comes back exactly as given, including an unrecognized one and the empty string.
TEST(ConfigSave, TransportTextsAreWrittenBackAsTheyWere) {
    for (const char* raw : {"auto", "serial", "wifi", "bluetooth", ""}) {
        const Config config = Config::fromJSON(Json{{"transport", raw}});
        EXPECT_EQ(config.toJSON()["transport"], raw);
    }
}

// An empty display is written as {}, and billing with nothing set is written as an empty modes map
// alone.
TEST(ConfigSave, EmptyDisplayIsAnEmptyObject) {
    EXPECT_EQ(Config().toJSON()["display"], Json::object());
    EXPECT_EQ(Config().toJSON()["billing"], (Json{{"modes", Json::object()}}));
}

// Unknown keys survive a load and save at the top level and inside known groups, while the known
// members take the new values.
TEST(ConfigSave, KeepsKeysItDoesNotKnowAtEveryLevel) {
    test::TempDir dir;
    const Env env{dir.path(), dir / "claude", dir / "codex"};
    // A newer version's settings and the user's own notes, beside settings
    // this version writes.
    test::writeFile(env.configPath(), R"({
        "profile": "Ada", "future": {"x": [1, {"y": 2}]},
        "claude": {"label": "Work", "nested_unknown": {"deep": true}},
        "notifications": {"thresholds": [50], "sound": "chime"},
        "display": {"theme": "paper", "bright": 70, "future_key": "on"},
        "billing": {"modes": {"ada": "usage"}, "note": "ask finance"},
        "otel": "not an object"
    })");
    Config c = Config::load(env);
    c.profile = "Bea";
    // Clearing bright removes it from the file, while the unknown future_key beside it stays.
    c.display.bright.reset();
    c.notifications.thresholds = {60, 90};
    c.save(env);

    // Expected is the known output plus each unknown key. The otel string is not restored, because
    // a group stored as another type is replaced.
    Json expected = c.toJSON();
    expected["future"] = Json::parse(R"({"x": [1, {"y": 2}]})");
    expected["claude"]["nested_unknown"] = {{"deep", true}};
    expected["notifications"]["sound"] = "chime";
    expected["display"]["future_key"] = "on";
    expected["billing"]["note"] = "ask finance";
    EXPECT_EQ(JSONFile::readDict(env.configPath()), expected);
    // Unknown keys do not affect decoding, so reloading gives the same Config.
    EXPECT_EQ(Config::load(env), c);
}

// overlay(stored, known) lays the known settings over the stored object. A stored value that is
// not an object counts as nothing stored. Named groups such as display are merged member by
// member. Maps inside them, and top-level objects this code does not know, are replaced whole.
TEST(ConfigOverlay, ReplacesWhatItKnowsAndKeepsTheRest) {
    struct Case {
        const char* desc;
        const char* stored;
        const char* known;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing stored", "null", R"({"profile":"Ada"})", R"({"profile":"Ada"})"},
        {"a stored list is no file", "[1]", R"({"profile":"Ada"})", R"({"profile":"Ada"})"},
        {"unknown top-level keys kept", R"({"later":{"a":1},"profile":"Bea"})", R"({"profile":"Ada"})",
         R"({"later":{"a":1},"profile":"Ada"})"},
        {"a known member left out is removed, an unknown one kept",
         R"({"display":{"bright":70,"sound":"on"}})", R"({"display":{"theme":"paper"}})",
         R"({"display":{"theme":"paper","sound":"on"}})"},
        {"a group stored as another type is replaced", R"({"otel":"on"})", R"({"otel":{"port":1}})",
         R"({"otel":{"port":1}})"},
        {"a map is a value, replaced whole", R"({"display":{"colors":{"ok":"#00ff00","sky":"#0000ff"}}})",
         R"({"display":{"colors":{"ok":"#111111"}}})", R"({"display":{"colors":{"ok":"#111111"}}})"},
        {"an unknown group is a value, replaced whole", R"({"later":{"a":1,"b":2}})", R"({"later":{"a":3}})",
         R"({"later":{"a":3}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Config::overlay(Json::parse(c.stored), Json::parse(c.known)), Json::parse(c.expected)) << c.desc;
}

TEST(ConfigSave, RefusesAFileLargerThanItsLimit) {
    test::TempDir dir;
    const Env env{dir.path(), dir / "claude", dir / "codex"};
    // The stored file is already over the limit because of an unknown notes string. Keeping that
    // string makes the save too large, so save throws and the file stays as it was.
    const std::string grown = R"({"notes":")" + std::string(Config::maxFileBytes, 'x') + R"(","profile":"Ada"})";
    test::writeFile(env.configPath(), grown);
    Config c = Config::load(env);
    c.profile = "Bea";
    try {
        c.save(env);
        ADD_FAILURE() << "saved past the limit";
    } catch (const PelluxError& error) {
        EXPECT_EQ(std::string(error.what()), "config.json would grow to 257 KiB, over its limit of 256 KiB: remove "
                                             "the settings Pellux does not know from it by hand");
    }
    EXPECT_EQ(test::readFile(env.configPath()), grown);

    // write() applies the same limit to the object it is given.
    EXPECT_THROW(Config::write(env, Json{{"notes", std::string(Config::maxFileBytes, 'x')}}), PelluxError);
    EXPECT_EQ(test::readFile(env.configPath()), grown);
    // Leaving 64 bytes of room lets the object fit, so the file is replaced. It holds no known
    // settings, so load gives defaults.
    Config::write(env, Json{{"notes", std::string(Config::maxFileBytes - 64, 'x')}});
    EXPECT_EQ(Config::load(env), Config());
}

TEST(ConfigSave, FailureLeavesTheOldFile) {
    test::TempDir dir;
    const Env env{dir.path(), dir / "claude", dir / "codex"};
    // A directory at the config path, with a child inside it, makes the write fail.
    std::filesystem::create_directories(env.configPath() / "blocker");
    EXPECT_ANY_THROW(Config().save(env));
    EXPECT_TRUE(std::filesystem::is_directory(env.configPath()));
}

// With no profile set, the effective profile is the capitalized login name. Overrides are looked
// up under the lowercased effective profile, and setting automatic removes the entry instead of
// storing it.
TEST(ConfigProfile, EffectiveProfileAndBillingOverride) {
    Config c;
    const std::string login = loginName();
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(c.effectiveProfile(), capitalized(login));
    c.billing.modes[lowercased(login)] = BillingOverride::subscription;
    EXPECT_EQ(c.billingOverride(), BillingOverride::subscription);

    c.profile = "Ada Lovelace";
    EXPECT_EQ(c.effectiveProfile(), "Ada Lovelace");
    // Once the profile is set, the login's entry no longer applies, so the override reads
    // automatic.
    EXPECT_EQ(c.billingOverride(), BillingOverride::automatic);
    c.setBillingOverride(BillingOverride::usage);
    EXPECT_EQ(c.billing.modes.at("ada lovelace"), BillingOverride::usage);
    EXPECT_EQ(c.billingOverride(), BillingOverride::usage);
    c.setBillingOverride(BillingOverride::automatic);
    EXPECT_EQ(c.billing.modes.count("ada lovelace"), 0u);
    EXPECT_EQ(c.billing.modes.count(lowercased(login)), 1u) << "other profiles keep theirs";
}

} // namespace
} // namespace pellux
