#include "SettingsForm.hpp"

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
    c.notifications = {false, {50, 75, 100}, 0};
    c.menuBar = MenuBarStyle::percent;
    c.onboarded = true;
    c.deviceSeen = true;
    c.billing.modes = {{"ada", BillingOverride::usage}, {"work", BillingOverride::subscription}};
    c.billing.dailyBudget = 12.5;
    c.billing.monthlyBudget = 0;
    return c;
}

/// Config's own defaults as a posted body, with `value` put at the dotted `path`.
Json bodyWith(const std::string& path, const Json& value) {
    Json body = Config().toJSON();
    std::string pointer = "/" + path;
    for (auto& c : pointer)
        if (c == '.') c = '/';
    body[Json::json_pointer(pointer)] = value;
    return body;
}

std::set<std::string> fieldPaths() {
    std::set<std::string> paths;
    for (const auto& field : SettingsForm::fields()) paths.insert(field.at("path").get<std::string>());
    return paths;
}

TEST(SettingsFormRead, EachWrongFieldGivesItsOneMessage) {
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
        {"a group that is not an object", "otel", "on", "otel", "Expected an object of settings"},
    };
    for (const auto& c : cases) {
        const auto outcome = SettingsForm::read(bodyWith(c.path, c.value), Config());
        EXPECT_EQ(outcome.errors, (Errors{{c.field, c.message}})) << c.desc;
        EXPECT_FALSE(outcome.config) << c.desc;
        EXPECT_TRUE(outcome.document.is_null()) << c.desc;
    }
}

TEST(SettingsFormRead, EveryWrongFieldIsReportedAtOnce) {
    Json body = bodyWith("otel.port", 0);
    body["push_interval"] = 1;
    body["display"] = {{"bright", -5}, {"rot", 1}};
    const auto outcome = SettingsForm::read(body, Config());
    EXPECT_EQ(outcome.errors, (Errors{{"otel.port", "Enter a whole number from 1 to 65535"},
                                      {"push_interval", "Enter a whole number from 10 to 3600"},
                                      {"display.bright", "Enter a whole number from 0 to 100"}}));
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(SettingsForm::read(Json::array(), Config()).errors, (Errors{{"", "The settings must be a JSON object"}}));
}

TEST(SettingsFormRead, GoodValuesAtTheirEdgesPass) {
    struct Case {
        const char* desc;
        std::string path;
        Json value;
    };
    const Case cases[] = {
        {"a host name", "device_host", "pellux.local"},
        {"a host with a port", "device_host", "127.0.0.1:8787"},
        {"a bracketed IPv6 address with a port", "device_ip", "[fe80::1]:80"},
        {"an address", "device_ip", "192.168.1.20"},
        {"no address", "device_ip", ""},
        {"a key written in groups", "device_key", "mfrg-gzdf-mztw"},
        {"a device path", "serial_port", "/dev/ttyACM0"},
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
        const Json body = bodyWith(c.path, c.value);
        const auto outcome = SettingsForm::read(body, Config());
        EXPECT_EQ(outcome.errors, Errors{}) << c.desc;
        ASSERT_TRUE(outcome.config) << c.desc;
        EXPECT_EQ(*outcome.config, Config::fromJSON(body)) << c.desc;
    }
}

TEST(SettingsFormRead, RoundTripsEverySetting) {
    for (const Config& original : {Config(), everythingSet()}) {
        const Json body = original.toJSON();
        const auto outcome = SettingsForm::read(body, Config());
        EXPECT_EQ(outcome.errors, Errors{});
        ASSERT_TRUE(outcome.config);
        EXPECT_EQ(*outcome.config, original);
        EXPECT_EQ(*outcome.config, Config::fromJSON(body));
        EXPECT_EQ(outcome.document, body);
    }
}

TEST(SettingsFormRead, LeftOutValuesKeepTheirCurrentValue) {
    const Config current = everythingSet();
    Json body = Config().toJSON();
    for (const char* hidden : {"onboarded", "device_seen", "paths"}) body.erase(hidden);
    body["otel"] = {{"enabled", false}};                                // the port left out
    body["display"] = {{"theme", "paper"}, {"bright", nullptr}};        // the other display values left out or null
    body["billing"] = {{"modes", Json::object()}, {"daily_budget", 3}}; // the monthly budget left out

    const auto outcome = SettingsForm::read(body, current);
    ASSERT_TRUE(outcome.config) << outcome.errors.begin()->second;
    Config expected = Config();
    expected.onboarded = true;
    expected.deviceSeen = true;
    expected.paths = current.paths;
    expected.otel = {false, current.otel.port};
    expected.display.theme = "paper";
    expected.billing.dailyBudget = 3;
    EXPECT_EQ(*outcome.config, expected);
}

TEST(SettingsFormRead, KeepsAChoiceThisVersionDoesNotOfferUntilChanged) {
    const Config current =
        Config::fromJSON(Json{{"transport", "bluetooth"}, {"plan", "Ultra"}, {"display", {{"theme", "amber"}}}});
    const auto unchanged = SettingsForm::read(current.toJSON(), current);
    ASSERT_TRUE(unchanged.config);
    EXPECT_EQ(*unchanged.config, current);
    EXPECT_EQ(unchanged.config->unrecognizedTransport, "bluetooth");
    EXPECT_EQ(unchanged.document.at("transport"), "bluetooth");
    EXPECT_EQ(unchanged.document.at("plan"), "Ultra");

    Json body = current.toJSON();
    body["transport"] = "wifi";
    const auto changed = SettingsForm::read(body, current);
    ASSERT_TRUE(changed.config);
    EXPECT_EQ(changed.config->transport, Transport::wifi);
    EXPECT_EQ(changed.config->unrecognizedTransport, "");

    body["transport"] = "infrared";
    EXPECT_EQ(SettingsForm::read(body, current).errors, (Errors{{"transport", "Choose one of: auto, serial, wifi"}}));
}

TEST(SettingsFormSave, KeepsKeysThisVersionDoesNotKnow) {
    test::TempDir dir;
    const Env env{dir / "home", dir / "claude", dir / "codex"};
    std::filesystem::create_directories(env.home);
    Json body = everythingSet().toJSON();
    body["future_setting"] = {{"level", 3}};

    const auto outcome = SettingsForm::read(body, Config());
    ASSERT_TRUE(outcome.config);
    EXPECT_EQ(*outcome.config, everythingSet());
    SettingsForm::save(env, outcome.document);

    EXPECT_EQ(Config::load(env), everythingSet());
    EXPECT_EQ(JSONFile::readDict(env.configPath()), body);
    struct stat info {};
    ASSERT_EQ(::stat(env.configPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SettingsFormFields, DescribeEverySettingConfigWrites) {
    const auto paths = fieldPaths();
    EXPECT_EQ(paths.size(), SettingsForm::fields().size()) << "each path once";
    // Walk every key Config writes down to a form field; a new setting
    // without one fails here.
    const std::function<void(const Json&, const std::string&)> walk = [&](const Json& value, const std::string& path) {
        if (paths.contains(path)) return;
        ASSERT_TRUE(value.is_object() && !value.empty()) << "no form field for " << path;
        for (const auto& [key, child] : value.items()) walk(child, path.empty() ? key : path + "." + key);
    };
    walk(everythingSet().toJSON(), "");
    // And every field names a value Config writes.
    const Json written = everythingSet().toJSON();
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
        if (kind == "int" || kind == "list") {
            ASSERT_TRUE(field.contains("min") && field.contains("max")) << path;
            const auto lo = field.at("min").get<long long>();
            const auto hi = field.at("max").get<long long>();
            const auto wrap = [&](long long n) { return kind == "list" ? Json{n} : Json(n); };
            for (const long long n : {lo, hi})
                EXPECT_TRUE(SettingsForm::read(bodyWith(path, wrap(n)), Config()).config) << path << " " << n;
            for (const long long n : {lo - 1, hi + 1})
                EXPECT_TRUE(SettingsForm::read(bodyWith(path, wrap(n)), Config()).errors.contains(path))
                    << path << " " << n;
        }
        if (kind == "choice") {
            for (const auto& choice : field.at("choices"))
                EXPECT_TRUE(SettingsForm::read(bodyWith(path, choice), Config()).config) << path << " " << choice;
        }
        if (field.at("optional").get<bool>()) {
            const auto outcome = SettingsForm::read(bodyWith(path, nullptr), everythingSet());
            ASSERT_TRUE(outcome.config) << path;
            EXPECT_EQ(*outcome.config, Config::fromJSON(bodyWith(path, nullptr))) << path << " null is unset";
        }
    }
}

} // namespace
} // namespace pellux
