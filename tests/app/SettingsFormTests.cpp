/*
 * Tests SettingsForm, which checks a patch of edited settings against the config.json document as
 * stored and returns a verdict, field errors, the merged document and the Config read from it. A
 * Patch maps dotted setting paths to a new value and, optionally, the value the writer showed.
 * When the shown value no longer matches the stored setting, apply() reports a conflict instead of
 * a document. Helpers build patches and expected documents from Config::toJSON, so expectations
 * follow Config's own reading and writing. Further tests cover readPatch() on request bodies,
 * save() writing the file with mode 0600, and fields(), checked against Config's keys and the
 * ranges apply() enforces.
 */
#include "panel/SettingsForm.hpp"

#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using Errors = std::map<std::string, std::string>;

/// Settings with every value away from its default and every optional one set.
Config everythingSet() {
    Config c;
    c.profile = "Ada";
    c.plan = "Max 5x";
    c.transport = Transport::wifi;
    c.serialPort = "/dev/ttyACM0";
    c.deviceHost = "pellux.local";
    c.deviceIP = "192.168.1.20:8080";
    c.deviceKey = "MFRGGZDFMZTWQ2LK";
    c.pushInterval = 120;
    c.redactProjects = true;
    c.claude = {false, "Work"};
    c.codex = {true, "Cx"};
    c.otel = {true, 5000};
    c.paths = {"~/claude", "/srv/codex"};
    c.display.theme = "custom";
    c.display.colors = std::map<std::string, std::string>{{"ok", "#00FF00"}, {"bg", "#101010"}};
    c.display.bright = 40;
    c.display.rot = 2;
    c.display.pageSeconds = 8;
    c.display.pet = false;
    c.notifications = {false, {50, 75, 100}, 0, false};
    c.menuBar = MenuBarStyle::percent;
    c.onboarded = true;
    c.deviceSeen = true;
    c.billing.modes = {{"ada", BillingOverride::usage}, {"work", BillingOverride::subscription}};
    c.billing.dailyBudget = 12.5;
    // A budget of 0 is accepted, as the no-budget case below shows, so this sets the value at the
    // bottom of its range.
    c.billing.monthlyBudget = 0;
    return c;
}

using Patch = SettingsForm::Patch;
using Verdict = SettingsForm::Outcome::Verdict;

// Turns a dotted path into a JSON pointer, e.g. display.bright into /display/bright.
Json::json_pointer pointerTo(const std::string& path) {
    std::string pointer = "/" + path;
    for (auto& c : pointer)
        if (c == '.') c = '/';
    return Json::json_pointer(pointer);
}

/// Config's own defaults as a document, with `value` put at the dotted `path`.
Json bodyWith(const std::string& path, const Json& value) {
    // Writing through a pointer creates any missing parent objects, so the value lands even where
    // the defaults write no such group.
    Json body = Config().toJSON();
    body[pointerTo(path)] = value;
    return body;
}

/// One setting changed by a writer that does not say what it showed.
Patch change(const std::string& path, const Json& value) { return {{path, {value, std::nullopt}}}; }

/// A change to an empty config.json.
SettingsForm::Outcome applyToNothing(const Patch& patch) { return SettingsForm::apply(patch, std::nullopt); }

/// Every setting of the form given its value in `config` (null where unset).
Patch everySetting(const Config& config) {
    // Each field's value is read from Config's JSON, with null where Config writes nothing, and
    // sent with no shown value, so no conflict check applies.
    const Json values = config.toJSON();
    Patch patch;
    for (const auto& field : SettingsForm::fields()) {
        const std::string path = field.at("path");
        patch[path] = {values.value(pointerTo(path), Json()), std::nullopt};
    }
    return patch;
}

// A set, so a path listed twice shows up as a size mismatch in DescribeEverySettingConfigWrites.
std::set<std::string> fieldPaths() {
    std::set<std::string> paths;
    for (const auto& field : SettingsForm::fields()) paths.insert(field.at("path").get<std::string>());
    return paths;
}

// Each wrong value is sent alone onto an empty file and must give exactly one error, keyed by the
// path sent. 99999999999 lies outside a 32-bit int and must be refused rather than cut down to
// fit.
TEST(SettingsFormApply, EachWrongFieldGivesItsOneMessage) {
    const std::string host = "Enter a host name or IP address, optionally with :port";
    const std::string port = "Enter auto or a device path such as /dev/ttyUSB0";
    const std::string directory = "Enter a full path starting with / or ~, or leave it empty";
    const std::string thresholds = "Enter up to 10 whole numbers from 1 to 100";
    struct Case {
        const char* desc;
        std::string path;
        Json value;
        std::string field;
        std::string message;
    };
    // Some serial port checks look at the file system: a path that exists but is a regular file or
    // a folder gets a message naming that path, while an empty or foreign-style name gets the
    // general one.
    const Case cases[] = {
        {"port zero", "otel.port", 0, "otel.port", "Enter a whole number from 1 to 65535"},
        {"port too high", "otel.port", 65536, "otel.port", "Enter a whole number from 1 to 65535"},
        {"port as text", "otel.port", "4318", "otel.port", "Enter a whole number from 1 to 65535"},
        {"port with a fraction", "otel.port", 4318.5, "otel.port", "Enter a whole number from 1 to 65535"},
        {"push interval below the floor", "push_interval", 9, "push_interval", "Enter a whole number from 10 to 3600"},
        {"push interval as a boolean", "push_interval", true, "push_interval", "Enter a whole number from 10 to 3600"},
        {"push interval beyond int", "push_interval", 99999999999LL, "push_interval",
         "Enter a whole number from 10 to 3600"},
        {"brightness above 100", "display.bright", 101, "display.bright", "Enter a whole number from 0 to 100"},
        {"a fifth quarter turn", "display.rot", 4, "display.rot", "Enter a whole number from 0 to 3"},
        {"page time zero", "display.page_s", 0, "display.page_s", "Enter a whole number from 1 to 3600"},
        {"pet as a number", "display.pet", 1, "display.pet", "Choose on or off"},
        {"a theme nobody knows", "display.theme", "amber", "display.theme",
         "Choose one of: midnight, claude, paper, contrast, custom"},
        {"a colour by name", "display.colors", Json{{"ok", "green"}}, "display.colors", "Enter OK as #RRGGBB"},
        {"a colour too short", "display.colors", Json{{"bg", "#FFF"}}, "display.colors", "Enter Background as #RRGGBB"},
        {"a colour key nobody knows", "display.colors", Json{{"sky", "#000000"}}, "display.colors",
         "Unknown colour: sky"},
        {"colours as a list", "display.colors", Json::array(), "display.colors", "Enter the colours as #RRGGBB"},
        {"threshold above 100", "notifications.thresholds", Json{80, 101}, "notifications.thresholds", thresholds},
        {"threshold zero", "notifications.thresholds", Json{0}, "notifications.thresholds", thresholds},
        {"threshold as text", "notifications.thresholds", Json{"80"}, "notifications.thresholds", thresholds},
        {"thresholds as one number", "notifications.thresholds", 80, "notifications.thresholds", thresholds},
        {"eleven thresholds", "notifications.thresholds", Json{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         "notifications.thresholds", thresholds},
        {"run-out minutes below zero", "notifications.run_out_minutes", -1, "notifications.run_out_minutes",
         "Enter a whole number from 0 to 1440"},
        {"null where a value is needed", "notifications.enabled", nullptr, "notifications.enabled", "Choose on or off"},
        {"a budget below zero", "billing.daily_budget", -1, "billing.daily_budget", "Enter a number of 0 or more"},
        {"a budget as text", "billing.monthly_budget", "10", "billing.monthly_budget", "Enter a number of 0 or more"},
        {"a billing mode nobody knows", "billing.modes", Json{{"ada", "free"}}, "billing.modes",
         "Choose auto, subscription or usage for ada"},
        {"a profile in capitals", "billing.modes", Json{{"Ada", "usage"}}, "billing.modes",
         "Write profile names in lower case: Ada"},
        {"an empty profile name", "billing.modes", Json{{"", "usage"}}, "billing.modes", "A profile name is missing"},
        {"a transport nobody knows", "transport", "bluetooth", "transport", "Choose one of: auto, serial, wifi"},
        {"a status bar style nobody knows", "menu_bar", "big", "menu_bar", "Choose one of: icon, icon_pct, pct"},
        {"a plan nobody offers", "plan", "Free", "plan",
         "Choose one of: (none), Pro, Max 5x, Max 20x, Team, Enterprise"},
        {"a port name from another system", "serial_port", "COM3", "serial_port", port},
        {"an empty port", "serial_port", "", "serial_port", port},
        {"a regular file", "serial_port", "/etc/passwd", "serial_port",
         "/etc/passwd is not a serial port: enter auto or a device path such as /dev/ttyUSB0"},
        {"a folder", "serial_port", "/dev", "serial_port",
         "/dev is not a serial port: enter auto or a device path such as /dev/ttyUSB0"},
        {"an address past 255", "device_ip", "10.0.0.256", "device_ip", host},
        {"an address of three parts", "device_ip", "10.0.1", "device_ip", host},
        {"IPv6 without brackets", "device_ip", "fe80::1", "device_ip", host},
        {"a host with a blank", "device_host", "my board", "device_host", host},
        {"a host with a port too high", "device_host", "board.local:99999", "device_host", host},
        {"a host with an empty port", "device_host", "board.local:", "device_host", host},
        {"a URL instead of a host", "device_host", "http://board.local", "device_host", host},
        {"a key that is not base32", "device_key", "not-a-key!", "device_key",
         "Not a valid pairing key: pairing key is not base32"},
        {"a key of one character", "device_key", "A", "device_key",
         "Not a valid pairing key: pairing key is too short"},
        {"a relative folder", "paths.claude_dir", "relative/dir", "paths.claude_dir", directory},
        {"a folder as a number", "paths.codex_dir", 5, "paths.codex_dir", "Enter text"},
        {"a name too long", "profile", std::string(65, 'a'), "profile", "Use at most 64 characters"},
        {"a label too long", "claude.label", std::string(25, 'a'), "claude.label", "Use at most 24 characters"},
        {"a hidden flag as text", "onboarded", "yes", "onboarded", "Choose on or off"},
        {"a group instead of a setting", "otel", Json{{"port", 4400}}, "otel", "Pellux has no such setting"},
        {"a setting this version does not know", "claude.nested_unknown", 1, "claude.nested_unknown",
         "Pellux has no such setting"},
    };
    for (const auto& c : cases) {
        const auto outcome = applyToNothing(change(c.path, c.value));
        // An invalid patch yields neither a Config nor a document, so nothing from it can be
        // saved.
        EXPECT_EQ(outcome.verdict, Verdict::invalid) << c.desc;
        EXPECT_EQ(outcome.errors, (Errors{{c.field, c.message}})) << c.desc;
        EXPECT_FALSE(outcome.config) << c.desc;
        EXPECT_TRUE(outcome.document.is_null()) << c.desc;
    }
}

TEST(SettingsFormApply, EveryWrongFieldIsReportedAtOnce) {
    const Patch patch = {{"otel.port", {0, 4318}},
                         {"push_interval", {1, 60}},
                         {"display.bright", {-5, nullptr}},
                         {"display.rot", {1, nullptr}}};
    const auto outcome = applyToNothing(patch);
    // display.rot 1 is valid, so only the other three appear, each under its own path, rather than
    // stopping at the first wrong value.
    EXPECT_EQ(outcome.errors, (Errors{{"otel.port", "Enter a whole number from 1 to 65535"},
                                      {"push_interval", "Enter a whole number from 10 to 3600"},
                                      {"display.bright", "Enter a whole number from 0 to 100"}}));
    EXPECT_FALSE(outcome.config);
}

TEST(SettingsFormPatch, ReadsOnlyChangesThatSayWhatTheyWere) {
    struct Case {
        const char* desc;
        const char* body;
        std::optional<Patch> expected;
    };
    // readPatch takes only a changes object whose entries each carry both value and was; any other
    // shape gives nullopt for the whole body, not just the bad entry. A was of null becomes a
    // shown null, not an absent one, so the conflict check still covers it.
    const Case cases[] = {
        {"two changes", R"({"changes":{"otel.port":{"was":4318,"value":4400},"display.theme":{"was":null,"value":"paper"}}})",
         Patch{{"otel.port", {4400, 4318}}, {"display.theme", {"paper", nullptr}}}},
        {"an optional setting unset", R"({"changes":{"display.bright":{"was":70,"value":null}}})",
         Patch{{"display.bright", {nullptr, 70}}}},
        {"nothing changed", R"({"changes":{}})", Patch{}},
        {"a whole document instead of changes", R"({"profile":"Ada","device_key":""})", std::nullopt},
        {"changes as a list", R"({"changes":[{"path":"profile"}]})", std::nullopt},
        {"a change without the value it was", R"({"changes":{"profile":{"value":"Ada"}}})", std::nullopt},
        {"a change without its value", R"({"changes":{"profile":{"was":""}}})", std::nullopt},
        {"a change that is not an object", R"({"changes":{"profile":"Ada"}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsForm::readPatch(Json::parse(c.body)), c.expected) << c.desc;
}

TEST(SettingsFormApply, GoodValuesAtTheirEdgesPass) {
    struct Case {
        const char* desc;
        std::string path;
        Json value;
    };
    // The edges: 90.0 counts as a whole number, an empty device_ip or plan means none, a pairing
    // key may be lower case and split by dashes, and /dev/tty passes as a serial device.
    const Case cases[] = {
        {"a host name", "device_host", "pellux.local"},
        {"a host with a port", "device_host", "127.0.0.1:8787"},
        {"a bracketed IPv6 address with a port", "device_ip", "[fe80::1]:80"},
        {"an address", "device_ip", "192.168.1.20"},
        {"no address", "device_ip", ""},
        {"a key written in groups", "device_key", "mfrg-gzdf-mztw"},
        {"a device path", "serial_port", "/dev/ttyACM0"},
        {"a terminal device", "serial_port", "/dev/tty"},
        {"a folder in the home", "paths.claude_dir", "~/work/.claude"},
        {"no thresholds", "notifications.thresholds", Json::array()},
        {"ten thresholds at the edges", "notifications.thresholds", Json{1, 100, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"the run-out warning off", "notifications.run_out_minutes", 0},
        {"a whole number written with .0", "push_interval", 90.0},
        {"no budget", "billing.daily_budget", 0},
        {"a budget in cents", "billing.monthly_budget", 99.99},
        {"the lowest port", "otel.port", 1},
        {"the highest port", "otel.port", 65535},
        {"an empty plan", "plan", ""},
        {"every colour", "display.colors",
         Json{{"bg", "#000000"},
              {"fg", "#ffffff"},
              {"dim", "#123456"},
              {"track", "#ABCDEF"},
              {"ok", "#00ff00"},
              {"warn", "#ffcc00"},
              {"bad", "#ff0000"},
              {"accent", "#00c8ff"}}},
    };
    for (const auto& c : cases) {
        // Onto an empty file: a lone folder still takes effect, though
        // "paths" is read only with both of its folders.
        const auto outcome = applyToNothing(change(c.path, c.value));
        EXPECT_EQ(outcome.errors, Errors{}) << c.desc;
        ASSERT_TRUE(outcome.config) << c.desc;
        // The result must equal the defaults with this one value put in, and reading the written
        // document back must give the same Config, so the two outputs cannot differ.
        EXPECT_EQ(*outcome.config, Config::fromJSON(bodyWith(c.path, c.value))) << c.desc;
        EXPECT_EQ(Config::fromJSON(outcome.document), *outcome.config) << c.desc;
    }
}

TEST(SettingsFormApply, RoundTripsEverySetting) {
    // Both the defaults and a config with everything changed, so each field is sent at its default
    // and away from it.
    for (const Config& original : {Config(), everythingSet()}) {
        const auto outcome = applyToNothing(everySetting(original));
        EXPECT_EQ(outcome.errors, Errors{});
        ASSERT_TRUE(outcome.config);
        EXPECT_EQ(*outcome.config, original);
        // The machines are no setting of the form: the Machines tab edits them.
        Json written = original.toJSON();
        written.erase("machines");
        // On an empty file the written document equals Config's own JSON without machines, so
        // apply adds no keys of its own.
        EXPECT_EQ(outcome.document, written);
    }
}

TEST(SettingsFormApply, WritesOnlyTheEditedSettingsIntoTheFileAsItIs) {
    // The file as it is at save time: changed by others since the form was
    // loaded, with keys this version does not know at every level, and
    // wrong values of settings nobody edits.
    const Json stored = Json::parse(R"({
        "profile": "Ada", "plan": "Max 5x", "device_key": "MFRGGZDFMZTWQ2LK", "push_interval": "90",
        "otel": {"enabled": true, "port": 5000},
        "claude": {"enabled": true, "label": "Work", "nested_unknown": {"deep": [1, 2]}},
        "notifications": {"enabled": "no", "thresholds": [50], "sound": "chime"},
        "display": {"theme": "paper", "bright": 70, "future_key": {"x": 1}},
        "paths": {"claude_dir": "~/c"},
        "billing": {"modes": {"ada": "usage", "bob": "weekly"}, "daily_budget": 5},
        "future_setting": {"level": 3}
    })");
    // `stored` with these values put in.
    const auto with = [&](std::initializer_list<std::pair<std::string, Json>> edits) {
        // Copies the stored file and puts each edit at its dotted path, giving the whole file
        // expected after a save.
        Json document = stored;
        for (const auto& [path, value] : edits) document[pointerTo(path)] = value;
        return document;
    };
    struct Case {
        const char* desc;
        Patch patch;
        Verdict verdict;
        Json document;                     // accepted: the whole file written
        std::vector<std::string> conflicts; // conflict: the settings named
    };
    // Unsetting display.bright removes only that key; future_key beside it stays.
    Json displayUnset = stored;
    displayUnset["display"].erase("bright");
    // A shown value is compared with the stored setting: otel.port shown 5000 matches, shown 4318
    // does not; profile shown Ada matches, so only otel.port is named; device_key shown empty
    // differs from the stored key; display.rot shown unset matches its absence, while
    // display.theme shown unset meets paper.
    const Case cases[] = {
        {"an edited setting as it was when shown is saved, the rest kept",
         {{"otel.port", {5001, 5000}}}, Verdict::accepted, with({{"otel.port", 5001}}), {}},
        {"an edited setting changed since it was shown is refused",
         {{"otel.port", {5001, 4318}}, {"profile", {"Bea", "Ada"}}}, Verdict::conflict, nullptr, {"otel.port"}},
        {"a pairing key changed since the form was loaded is refused",
         {{"device_key", {"", ""}}}, Verdict::conflict, nullptr, {"device_key"}},
        {"an optional setting shown unset but set since is refused",
         {{"display.rot", {1, nullptr}}, {"display.theme", {"claude", nullptr}}}, Verdict::conflict, nullptr,
         {"display.theme"}},
        {"a writer that decides the value needs no old one",
         {{"device_key", {"NBSWY3DP", std::nullopt}}, {"device_ip", {"192.0.2.7", std::nullopt}}},
         Verdict::accepted, with({{"device_key", "NBSWY3DP"}, {"device_ip", "192.0.2.7"}}), {}},
        {"a wrong value nobody edited stays, beside an edit in its own group",
         {{"notifications.thresholds", {Json{60, 90}, Json{50}}}}, Verdict::accepted,
         with({{"notifications.thresholds", Json{60, 90}}}), {}},
        {"a wrong value is replaced once edited, from the value shown",
         {{"push_interval", {120, 60}}}, Verdict::accepted, with({{"push_interval", 120}}), {}},
        {"a map is replaced whole", {{"billing.modes", {Json{{"cy", "auto"}}, Json{{"ada", "usage"}}}}},
         Verdict::accepted, with({{"billing.modes", Json{{"cy", "auto"}}}}), {}},
        {"an optional setting unset, its unknown neighbours kept", {{"display.bright", {nullptr, 70}}},
         Verdict::accepted, displayUnset, {}},
        {"a folder set beside one that was not in force takes the value shown for it",
         {{"paths.codex_dir", {"/srv/codex", ""}}}, Verdict::accepted,
         with({{"paths", Json{{"claude_dir", ""}, {"codex_dir", "/srv/codex"}}}}), {}},
    };
    // push_interval is stored as the text "90", yet an edit shown as 60 is accepted, so the
    // comparison uses what the stored file yields as a setting, not its raw text. paths.claude_dir
    // is stored alone and the group is read only with both folders, so once codex_dir is edited
    // the group is written whole with claude_dir empty.
    for (const auto& c : cases) {
        const auto outcome = SettingsForm::apply(c.patch, stored);
        EXPECT_EQ(outcome.verdict, c.verdict) << c.desc << ": " << outcome.message;
        EXPECT_EQ(outcome.conflicts, c.conflicts) << c.desc;
        if (c.verdict != Verdict::accepted) {
            EXPECT_FALSE(outcome.config) << c.desc;
            EXPECT_TRUE(outcome.document.is_null()) << c.desc;
            continue;
        }
        EXPECT_EQ(outcome.document, c.document) << c.desc << "\n" << outcome.document.dump();
        ASSERT_TRUE(outcome.config) << c.desc;
        // The Config returned is always the one read from the document returned.
        EXPECT_EQ(*outcome.config, Config::fromJSON(outcome.document)) << c.desc;
    }
}

TEST(SettingsFormApply, AConflictNamesTheSettingsChangedElsewhere) {
    const Json stored = {{"profile", "Bea"}, {"otel", {{"port", 5000}}}};
    const auto one = SettingsForm::apply({{"profile", {"Cy", "Ada"}}}, stored);
    // The message names the field by its label, not its path.
    EXPECT_EQ(one.message,
              "Not saved: Your name was changed elsewhere (in another tab, or in config.json by hand) since the form "
              "was loaded");
    const auto two =
        SettingsForm::apply({{"profile", {"Cy", "Ada"}}, {"otel.port", {4400, 4318}}, {"plan", {"Pro", ""}}}, stored);
    // Conflicts come back in path order, and the message joins their labels with and in that
    // order, switching was to were; plan shown empty matches an absent plan, so it is not named.
    EXPECT_EQ(two.conflicts, (std::vector<std::string>{"otel.port", "profile"}));
    EXPECT_EQ(two.message, "Not saved: Metrics port and Your name were changed elsewhere (in another tab, or in "
                           "config.json by hand) since the form was loaded");
}

TEST(SettingsFormApply, AFileGrownPastItsLimitIsNotWrittenAgain) {
    // Unknown content is kept on every save, so its size is what bounds the file.
    const Json big = {{"notes", std::string(Config::maxFileBytes, 'x')}, {"profile", "Ada"}};
    const auto outcome = SettingsForm::apply(change("profile", "Bea"), big);
    EXPECT_EQ(outcome.verdict, Verdict::tooLarge);
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(outcome.message, "Not saved: config.json would grow to 257 KiB, over its limit of 256 KiB: remove the "
                               "settings Pellux does not know from it by hand");

    // Half the limit leaves room for the rest of the document, so the save goes ahead.
    const Json fits = {{"notes", std::string(Config::maxFileBytes / 2, 'x')}};
    EXPECT_TRUE(SettingsForm::apply(change("profile", "Bea"), fits).config);
}

TEST(SettingsFormApply, KeepsAChoiceThisVersionDoesNotOfferUntilChanged) {
    const Json stored = {{"transport", "bluetooth"}, {"plan", "Ultra"}, {"display", {{"theme", "amber"}}}};
    const auto other = SettingsForm::apply({{"profile", {"Ada", ""}}}, stored);
    ASSERT_TRUE(other.config);
    // An unknown transport is kept as text in unrecognizedTransport, and it is written back
    // unchanged along with the unknown plan, while another setting is edited.
    EXPECT_EQ(other.config->unrecognizedTransport, "bluetooth");
    EXPECT_EQ(other.document.at("transport"), "bluetooth");
    EXPECT_EQ(other.document.at("plan"), "Ultra");

    // Sent back as it was shown, the choice not offered is kept.
    EXPECT_TRUE(SettingsForm::apply({{"transport", {"bluetooth", "bluetooth"}}}, stored).config);

    // Choosing an offered transport clears the kept text; a new unoffered value is refused like
    // any wrong value.
    const auto changed = SettingsForm::apply({{"transport", {"wifi", "bluetooth"}}}, stored);
    ASSERT_TRUE(changed.config);
    EXPECT_EQ(changed.config->transport, Transport::wifi);
    EXPECT_EQ(changed.config->unrecognizedTransport, "");

    EXPECT_EQ(SettingsForm::apply({{"transport", {"infrared", "bluetooth"}}}, stored).errors,
              (Errors{{"transport", "Choose one of: auto, serial, wifi"}}));
}

TEST(SettingsFormSave, WritesTheDocumentPrivately) {
    test::TempDir dir;
    // Every folder the save and load read lies under the temporary directory.
    const Env env{dir / "home", dir / "claude", dir / "codex"};
    std::filesystem::create_directories(env.home);
    Json stored = everythingSet().toJSON();
    stored["future_setting"] = {{"level", 3}};
    stored["display"]["future_key"] = true;

    const auto outcome = SettingsForm::apply(change("profile", "Bea"), stored);
    ASSERT_TRUE(outcome.config);
    SettingsForm::save(env, outcome.document);

    Config expected = everythingSet();
    expected.profile = "Bea";
    EXPECT_EQ(Config::load(env), expected);
    stored["profile"] = "Bea";
    // Unknown keys, at the top level and inside display, come back unchanged after the save.
    EXPECT_EQ(JSONFile::readDict(env.configPath()), stored);
    struct stat info {};
    ASSERT_EQ(::stat(env.configPath().c_str(), &info), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SettingsFormFields, DescribeEverySettingConfigWrites) {
    const auto paths = fieldPaths();
    EXPECT_EQ(paths.size(), SettingsForm::fields().size()) << "each path once";
    // Walk every key Config writes down to a form field; a new setting
    // without one fails here.
    const std::function<void(const Json&, const std::string&)> walk = [&](const Json& value, const std::string& path) {
        // The machines are edited one entry at a time on the Machines tab.
        if (paths.contains(path) || path == "machines") return;
        // A key that is neither a field nor a non-empty group fails, so a new setting with no form
        // field cannot pass unseen.
        ASSERT_TRUE(value.is_object() && !value.empty()) << "no form field for " << path;
        // Builds the dotted path from the parent's path and this key, with no leading dot at the
        // top.
        for (const auto& [key, child] : value.items()) walk(child, path.empty() ? key : path + "." + key);
    };
    walk(everythingSet().toJSON(), "");
    // And every field names a value Config writes.
    const Json written = everythingSet().toJSON();
    // The reverse check: a field naming a key Config never writes fails here.
    for (const auto& path : paths) {
        std::string pointer = "/" + path;
        for (auto& c : pointer)
            if (c == '.') c = '/';
        EXPECT_TRUE(written.contains(Json::json_pointer(pointer))) << path;
    }
}

TEST(SettingsFormFields, TheDescribedRangesAreTheRulesApplied) {
    for (const auto& field : SettingsForm::fields()) {
        const std::string path = field.at("path");
        const std::string kind = field.at("kind");
        EXPECT_FALSE(field.at("label").get<std::string>().empty()) << path;
        EXPECT_FALSE(field.at("group").get<std::string>().empty()) << path;
        // For int and list fields the stated min and max must pass and one step beyond each must
        // fail, so the described range cannot drift from the rule.
        if (kind == "int" || kind == "list") {
            ASSERT_TRUE(field.contains("min") && field.contains("max")) << path;
            const auto lo = field.at("min").get<long long>();
            const auto hi = field.at("max").get<long long>();
            // A list field is checked with a one-element array holding the number.
            const auto wrap = [&](long long n) { return kind == "list" ? Json{n} : Json(n); };
            for (const long long n : {lo, hi})
                EXPECT_TRUE(applyToNothing(change(path, wrap(n))).config) << path << " " << n;
            for (const long long n : {lo - 1, hi + 1})
                EXPECT_TRUE(applyToNothing(change(path, wrap(n))).errors.contains(path)) << path << " " << n;
        }
        if (kind == "choice") {
            for (const auto& choice : field.at("choices"))
                EXPECT_TRUE(applyToNothing(change(path, choice)).config) << path << " " << choice;
        }
        if (field.at("optional").get<bool>()) { // every optional setting sits in a group
            // Unsetting with null on a full config must drop just that key from its group,
            // matching Config read without it.
            const auto outcome = SettingsForm::apply(change(path, nullptr), everythingSet().toJSON());
            ASSERT_TRUE(outcome.config) << path;
            Json expected = everythingSet().toJSON();
            expected[pointerTo(path).parent_pointer()].erase(pointerTo(path).back());
            EXPECT_EQ(*outcome.config, Config::fromJSON(expected)) << path << " null is unset";
        }
    }
}

} // namespace
} // namespace pellux
