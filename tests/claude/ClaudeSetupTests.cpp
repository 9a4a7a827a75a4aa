#include "claude/ClaudeSetup.hpp"

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "foundation/PelluxError.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using ClaudeSetup::State;

const std::string cli = "/opt/tools/pellux";
constexpr int port = 4318;

Json otelVars(int p = port) {
    Json env = Json::object();
    for (const auto& [k, v] : ClaudeSetup::otelEnv(p)) env[k] = v;
    return env;
}

TEST(ClaudeSetupCommand, TextAndChain) {
    EXPECT_EQ(ClaudeSetup::command(cli, std::nullopt), "/opt/tools/pellux statusline");
    EXPECT_EQ(ClaudeSetup::command(cli, std::string()), "/opt/tools/pellux statusline");
    EXPECT_EQ(ClaudeSetup::command("/Apps/My Tools/pellux", std::nullopt), "'/Apps/My Tools/pellux' statusline");
    EXPECT_EQ(ClaudeSetup::command(cli, std::string("~/bin/line.sh")),
              "/opt/tools/pellux statusline --chain '~/bin/line.sh'");

    struct Case {
        std::string command;
        std::optional<std::string> chain;
    };
    const Case cases[] = {
        {"/opt/tools/pellux statusline", std::nullopt},
        {"/opt/tools/pellux statusline --chain '~/bin/line.sh'", "~/bin/line.sh"},
        {"/x/pellux statusline --chain   'a b'  ", "a b"},
        {"/x/pellux statusline --chain ''", std::nullopt},
        {"/x/pellux statusline --chain 'it'\"'\"'s'", "it's"},
        {"/x/pellux statusline --chain", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeSetup::chain(c.command), c.chain) << c.command;
    for (const std::string chained : {"~/bin/line.sh", "echo 'a b' | tr a-z A-Z", "it's \"quoted\""})
        EXPECT_EQ(ClaudeSetup::chain(ClaudeSetup::command(cli, chained)), chained) << "round trip";
}

TEST(ClaudeSetupIsOurs, RecognisesOwnAndEarlierHooks) {
    struct Case {
        std::string command;
        bool ours;
    };
    const Case cases[] = {
        {"/opt/tools/pellux statusline", true},
        {"'/Apps/My Tools/pellux' statusline --chain x", true},
        {"python3 -m quorvane_bridge statusline", true},
        {"/usr/bin/statusline-tool", false},
        {"/home/me/statusline.sh", false},
        {"/x/Pellux statusline", false},
        {"~/bin/line.sh", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeSetup::isOurs(c.command), c.ours) << c.command;
}

TEST(ClaudeSetupState, Classification) {
    struct Case {
        const char* desc;
        std::optional<Json> settings;
        State expected;
    };
    const Case cases[] = {
        {"unreadable", std::nullopt, State::unreadable()},
        {"empty", Json::object(), State::notInstalled()},
        {"static status line", Json{{"statusLine", {{"type", "static"}, {"command", cli + " statusline"}}}},
         State::notInstalled()},
        {"foreign command", Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}}}},
         State::notInstalled()},
        {"installed", Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}}},
         State::installed()},
        {"installed with chain",
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline --chain '~/bin/line.sh'"}}}},
         State::installed()},
        {"other path", Json{{"statusLine", {{"type", "command"}, {"command", "/old/pellux statusline"}}}},
         State::outdated("/old/pellux statusline")},
        {"earlier bridge", Json{{"statusLine", {{"type", "command"}, {"command", "quorvane_bridge statusline"}}}},
         State::outdated("quorvane_bridge statusline")},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeSetup::state(c.settings, cli), c.expected) << c.desc;
}

TEST(ClaudeSetupPlanInstall, Cases) {
    const std::string conflictNote = "you already export telemetry elsewhere (OTEL_EXPORTER_OTLP_ENDPOINT); leaving it "
                                     "alone";
    const std::string collectorNote =
        "OTEL_EXPORTER_OTLP_ENDPOINT=http://collector:4318 sends the metrics elsewhere: Pellux receives nothing "
        "unless a Collector there passes them on to http://127.0.0.1:4318/v1/metrics (see \"Behind an "
        "OpenTelemetry Collector\" in Pellux's README)";
    struct Case {
        const char* desc;
        Json settings;
        bool otel;
        Json expected;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"fresh settings with otel", Json::object(), true,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}}, {"env", otelVars()}},
         {}},
        {"fresh settings without otel", Json::object(), false,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}}}, {}},
        {"foreign command is chained, extra member stays",
         Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 1}}}, {"model", "opus"}},
         false,
         Json{{"statusLine",
               {{"type", "command"}, {"command", cli + " statusline --chain '~/bin/line.sh'"}, {"padding", 1}}},
              {"model", "opus"}},
         {"your existing status line (~/bin/line.sh) keeps working, chained after Pellux"}},
        {"outdated path rewritten with its chain",
         Json{{"statusLine", {{"type", "command"}, {"command", "/old/pellux statusline --chain 'a b'"}}}}, false,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline --chain 'a b'"}}}},
         {"updated the status line hook to this app"}},
        {"earlier bridge hook becomes ours",
         Json{{"statusLine", {{"type", "command"}, {"command", "quorvane_bridge statusline --chain x.sh"}}}}, false,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline --chain x.sh"}}}},
         {"updated the status line hook to this app"}},
        {"static status line", Json{{"statusLine", {{"type", "static"}, {"text", "hi"}}}}, false,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}, {"text", "hi"}}}}, {}},
        {"generic OTLP endpoint conflicts",
         Json{{"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}}}}, true,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}},
              {"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}}}},
         {conflictNote, collectorNote}},
        {"a general endpoint at the receiver is left alone, and says so",
         Json{{"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}}}, true,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}},
              {"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}}},
         {"your telemetry settings (OTEL_EXPORTER_OTLP_ENDPOINT) already reach Pellux; leaving them alone"}},
        {"exporter already otlp is no conflict", Json{{"env", {{"OTEL_METRICS_EXPORTER", "otlp"}, {"FOO", "1"}}}}, true,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}},
              {"env", [] {
                   Json e = otelVars();
                   e["FOO"] = "1";
                   return e;
               }()}},
         {}},
        {"empty conflict values are no conflict", Json{{"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}}}, true,
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}},
              {"env", [] {
                   Json e = otelVars();
                   e["OTEL_EXPORTER_OTLP_ENDPOINT"] = "";
                   return e;
               }()}},
         {}},
    };
    for (const auto& c : cases) {
        const auto plan = ClaudeSetup::planInstall(c.settings, cli, c.otel, port);
        EXPECT_EQ(plan.settings, c.expected) << c.desc;
        EXPECT_EQ(plan.notes, c.notes) << c.desc;
    }
}

TEST(ClaudeSetupPlanInstall, ConflictsAreListedInOrder) {
    const Json settings = {{"env",
                            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"},
                             {"OTEL_METRICS_EXPORTER", "prometheus"},
                             {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:9999/v1/metrics"}}}};
    const auto plan = ClaudeSetup::planInstall(settings, cli, true, port);
    // The conflicting keys, then one line per way the metrics miss Pellux.
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "you already export telemetry elsewhere (OTEL_METRICS_EXPORTER, "
                              "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT, OTEL_EXPORTER_OTLP_ENDPOINT); leaving it alone",
                              "OTEL_METRICS_EXPORTER=prometheus: Claude Code sends no OTLP metrics, so Pellux receives "
                              "none; add otlp (OTEL_METRICS_EXPORTER=otlp,prometheus)",
                              "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:9999/v1/metrics sends the metrics "
                              "elsewhere: Pellux receives nothing unless a Collector there passes them on to "
                              "http://127.0.0.1:4318/v1/metrics (see \"Behind an OpenTelemetry Collector\" in "
                              "Pellux's README)",
                          }));
    EXPECT_EQ(plan.settings["env"], settings["env"]);
}

TEST(ClaudeSetupPlanUninstall, Cases) {
    const Json installed = {{"type", "command"}, {"command", cli + " statusline --chain '~/bin/line.sh'"}};
    struct Case {
        const char* desc;
        Json settings;
        std::optional<Json> previous;
        Json expected;
    };
    const Case cases[] = {
        {"restores the previous status line", Json{{"statusLine", installed}},
         Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 2}}}},
         Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 2}}}}},
        {"without a previous copy, the chain comes back", Json{{"statusLine", installed}}, std::nullopt,
         Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}}}}},
        {"previous copy without statusLine falls to the chain", Json{{"statusLine", installed}}, Json::object(),
         Json{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}}}}},
        {"no chain removes the status line",
         Json{{"statusLine", {{"type", "command"}, {"command", cli + " statusline"}}}, {"x", 1}}, std::nullopt,
         Json{{"x", 1}}},
        {"a foreign status line stays", Json{{"statusLine", {{"type", "command"}, {"command", "mine.sh"}}}},
         std::nullopt, Json{{"statusLine", {{"type", "command"}, {"command", "mine.sh"}}}}},
        {"telemetry removed, env dropped when empty", Json{{"env", otelVars()}}, std::nullopt, Json::object()},
        {"changed port keeps the endpoint", Json{{"env", otelVars(5000)}}, std::nullopt,
         Json{{"env", {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:5000/v1/metrics"}}}}},
        {"user's other variables stay", Json{{"env", {{"FOO", "1"}, {"OTEL_METRICS_EXPORTER", "otlp"}}}},
         std::nullopt, Json{{"env", {{"FOO", "1"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeSetup::planUninstall(c.settings, c.previous, port), c.expected) << c.desc;
}

TEST(ClaudeSetupPreview, ChangesAndAddedEnv) {
    const Json settings = {{"env", {{"OTEL_METRICS_EXPORTER", "otlp"}}}};
    const auto p = ClaudeSetup::preview(settings, cli, true, port);
    EXPECT_EQ(p.before, std::nullopt);
    EXPECT_EQ(p.after, cli + " statusline");
    EXPECT_EQ(p.addedEnv, (std::vector<std::string>{"CLAUDE_CODE_ENABLE_TELEMETRY", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                                                    "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL"}));
    EXPECT_TRUE(p.changes());

    Json done = ClaudeSetup::planInstall(settings, cli, true, port).settings;
    const auto again = ClaudeSetup::preview(done, cli, true, port);
    EXPECT_EQ(again.before, cli + " statusline");
    EXPECT_TRUE(again.addedEnv.empty());
    EXPECT_FALSE(again.changes());

    const auto conflict =
        ClaudeSetup::preview(Json{{"env", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}}}}, cli, true, port);
    EXPECT_TRUE(conflict.addedEnv.empty());
    // The conflict, and where the metrics go instead.
    ASSERT_EQ(conflict.notes.size(), 2u);
    EXPECT_TRUE(conflict.notes[1].starts_with("OTEL_EXPORTER_OTLP_ENDPOINT=http://c sends the metrics elsewhere"))
        << conflict.notes[1];
    EXPECT_TRUE(conflict.changes()) << "the hook itself is new";
}

class ClaudeSetupFilesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Env env{dir / "home", dir / "claude", dir / "codex"};

    void writeSettings(const Json& settings) { test::writeFile(env.claudeSettingsPath(), settings.dump(2)); }
    Json settings() { return JSONFile::readDict(env.claudeSettingsPath()).value_or(Json("unreadable")); }
};

TEST_F(ClaudeSetupFilesTest, LoadDistinguishesMissingFromBroken) {
    EXPECT_EQ(ClaudeSetup::load(env), Json::object());
    test::writeFile(env.claudeSettingsPath(), "{ not json");
    EXPECT_EQ(ClaudeSetup::load(env), std::nullopt);
    test::writeFile(env.claudeSettingsPath(), "[]");
    EXPECT_EQ(ClaudeSetup::load(env), std::nullopt);
}

TEST_F(ClaudeSetupFilesTest, FreshInstallCreatesSettingsAndThePreInstallCopy) {
    const auto notes = ClaudeSetup::install(env, cli, true, port);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(settings()["statusLine"]["command"], cli + " statusline");
    EXPECT_EQ(settings()["env"], otelVars());
    const std::string text = test::readFile(env.claudeSettingsPath());
    EXPECT_EQ(text.back(), '\n') << "pretty with a final newline";
    EXPECT_EQ(test::readFile(env.claudeBackupPath()), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(env.claudeBackupPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ClaudeSetup::backups(env).empty()) << "there was no file to copy";
    EXPECT_EQ(ClaudeSetup::state(ClaudeSetup::load(env), cli), State::installed());
}

TEST_F(ClaudeSetupFilesTest, SettingsKeepTheirModeAndEveryCopyIsPrivate) {
    const auto modeOf = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const mode_t mode : {0600u, 0640u, 0644u}) {
        test::TempDir fresh;
        env = Env{fresh / "home", fresh / "claude", fresh / "codex"};
        writeSettings({{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}}},
                       {"env", {{"ANTHROPIC_API_KEY", "sk-ant-secret"}}}});
        ASSERT_EQ(::chmod(env.claudeSettingsPath().c_str(), mode), 0);

        ClaudeSetup::install(env, cli, true, port);
        EXPECT_EQ(modeOf(env.claudeSettingsPath()), mode) << "install keeps the mode " << std::oct << mode;
        EXPECT_EQ(modeOf(env.claudeBackupPath()), 0600u) << std::oct << mode;
        ClaudeSetup::uninstall(env, port);
        EXPECT_EQ(modeOf(env.claudeSettingsPath()), mode) << "uninstall keeps the mode " << std::oct << mode;

        const auto copies = ClaudeSetup::backups(env);
        ASSERT_EQ(copies.size(), 2u) << std::oct << mode;
        for (const auto& copy : copies) EXPECT_EQ(modeOf(copy), 0600u) << copy;
    }
}

TEST_F(ClaudeSetupFilesTest, ALinkedSettingsFileIsWrittenThroughAndStaysALink) {
    // A dotfile manager keeps settings.json as a link into the user's repository.
    const auto repo = dir / "dotfiles/claude";
    const auto target = repo / "settings.json";
    test::writeFile(target, R"({"model": "opus", "env": {"ANTHROPIC_API_KEY": "sk-ant-secret"}})");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::filesystem::create_directories(env.claudeDir);
    std::filesystem::create_symlink("../dotfiles/claude/settings.json", env.claudeSettingsPath());

    for (const bool installing : {true, false}) {
        if (installing)
            ClaudeSetup::install(env, cli, true, port);
        else
            ClaudeSetup::uninstall(env, port);
        EXPECT_TRUE(std::filesystem::is_symlink(env.claudeSettingsPath())) << installing;
        EXPECT_EQ(std::filesystem::read_symlink(env.claudeSettingsPath()), "../dotfiles/claude/settings.json");
        const Json inRepo = JSONFile::readDict(target).value_or(Json());
        EXPECT_EQ(inRepo["model"], "opus") << installing;
        EXPECT_EQ(inRepo.contains("statusLine"), installing) << "the repository's file is the one changed";
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the target keeps its mode";
    }
    std::vector<std::string> inRepo;
    for (const auto& entry : std::filesystem::directory_iterator(repo)) inRepo.push_back(entry.path().filename());
    EXPECT_EQ(inRepo, std::vector<std::string>{"settings.json"}) << "no copies or temporary files in the repository";
    EXPECT_EQ(ClaudeSetup::backups(env).size(), 2u) << "the copies stay beside the link";
    for (const auto& copy : ClaudeSetup::backups(env)) EXPECT_EQ(copy.parent_path(), env.claudeDir);
}

TEST_F(ClaudeSetupFilesTest, ALinkThatCannotBeWrittenThroughChangesNothing) {
    std::filesystem::create_directories(env.claudeDir);
    std::filesystem::create_symlink(dir / "gone/settings.json", env.claudeSettingsPath());
    try {
        ClaudeSetup::install(env, cli, true, port);
        ADD_FAILURE() << "a dangling link was written";
    } catch (const PelluxError& error) {
        EXPECT_EQ(std::string(error.what()), "could not write " + env.claudeSettingsPath().string() +
                                                 ": it is a link to " + (dir / "gone/settings.json").string() +
                                                 ", which does not exist");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(env.claudeSettingsPath()));
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
    EXPECT_TRUE(ClaudeSetup::backups(env).empty());
    EXPECT_FALSE(std::filesystem::exists(env.claudeBackupPath()));
}

TEST_F(ClaudeSetupFilesTest, SecondInstallWritesNothing) {
    writeSettings({{"model", "opus"}});
    ClaudeSetup::install(env, cli, true, port);
    ASSERT_EQ(ClaudeSetup::backups(env).size(), 1u);
    const auto before = std::filesystem::last_write_time(env.claudeSettingsPath());
    const std::string content = test::readFile(env.claudeSettingsPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ClaudeSetup::install(env, cli, true, port);
    EXPECT_EQ(ClaudeSetup::backups(env).size(), 1u) << "no new backup";
    EXPECT_EQ(std::filesystem::last_write_time(env.claudeSettingsPath()), before);
    EXPECT_EQ(test::readFile(env.claudeSettingsPath()), content);
}

TEST_F(ClaudeSetupFilesTest, ForeignCommandChainedAndRestored) {
    const Json original = {{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}}},
                           {"env", {{"FOO", "bar"}}},
                           {"permissions", {{"allow", {"Bash(ls:*)"}}}}};
    writeSettings(original);
    const auto notes = ClaudeSetup::install(env, cli, true, port);
    EXPECT_EQ(notes, std::vector<std::string>{"your existing status line (~/bin/line.sh) keeps working, chained after Pellux"});
    EXPECT_EQ(settings()["statusLine"]["command"], cli + " statusline --chain '~/bin/line.sh'");
    EXPECT_EQ(JSONFile::readDict(env.claudeBackupPath()),
              (Json{{"statusLine", original["statusLine"]}, {"env", original["env"]}}));

    ClaudeSetup::uninstall(env, port);
    EXPECT_EQ(settings(), original);
    EXPECT_FALSE(std::filesystem::exists(env.claudeBackupPath()));
}

TEST_F(ClaudeSetupFilesTest, UninstallAfterThePreInstallCopyWasDeleted) {
    writeSettings({{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 0}}}});
    ClaudeSetup::install(env, cli, false, port);
    std::filesystem::remove(env.claudeBackupPath());
    ClaudeSetup::uninstall(env, port);
    EXPECT_EQ(settings()["statusLine"], (Json{{"type", "command"}, {"command", "~/bin/line.sh"}}));
}

TEST_F(ClaudeSetupFilesTest, PreInstallCopyIsWrittenOnlyOnce) {
    writeSettings({{"statusLine", {{"type", "command"}, {"command", "first.sh"}}}});
    ClaudeSetup::install(env, cli, false, port);
    ClaudeSetup::install(env, "/new/place/pellux", false, port);
    EXPECT_EQ((*JSONFile::readDict(env.claudeBackupPath()))["statusLine"]["command"], "first.sh");
}

TEST_F(ClaudeSetupFilesTest, BrokenSettingsAreNeverWritten) {
    test::writeFile(env.claudeSettingsPath(), "{ broken");
    try {
        ClaudeSetup::install(env, "/Apps/My Tools/pellux", true, port);
        FAIL() << "expected an error";
    } catch (const PelluxError& error) {
        EXPECT_EQ(std::string(error.what()),
                  env.claudeSettingsPath().string() +
                      " is not valid JSON; add the status line by hand:\n\"statusLine\": {\"type\": \"command\", "
                      "\"command\": \"'/Apps/My Tools/pellux' statusline\"}");
    }
    try {
        ClaudeSetup::uninstall(env, port);
        FAIL() << "expected an error";
    } catch (const PelluxError& error) {
        EXPECT_EQ(std::string(error.what()), env.claudeSettingsPath().string() + " is not valid JSON");
    }
    EXPECT_EQ(test::readFile(env.claudeSettingsPath()), "{ broken");
    EXPECT_FALSE(std::filesystem::exists(env.claudeBackupPath()));
    EXPECT_TRUE(ClaudeSetup::backups(env).empty());
}

TEST_F(ClaudeSetupFilesTest, BackupsHoldThePreviousBytesNewestFirst) {
    const std::string original = "{\"statusLine\": {\"type\": \"command\", \"command\": \"a.sh\"}}";
    test::writeFile(env.claudeSettingsPath(), original);
    ClaudeSetup::install(env, cli, false, port);
    const std::string installed = test::readFile(env.claudeSettingsPath());
    ClaudeSetup::uninstall(env, port); // within the same second, most likely

    const auto list = ClaudeSetup::backups(env);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(test::readFile(list[0]), installed) << "newest first";
    EXPECT_EQ(test::readFile(list[1]), original) << "the first copy was not overwritten";
    for (const auto& url : list) {
        const std::string name = url.filename().string();
        EXPECT_TRUE(name.starts_with("settings.json.pellux-backup-")) << name;
        const std::string stamp = name.substr(std::string("settings.json.pellux-backup-").size(), 15);
        EXPECT_TRUE(std::all_of(stamp.begin(), stamp.begin() + 8, ::isdigit) && stamp[8] == '-' &&
                    std::all_of(stamp.begin() + 9, stamp.end(), ::isdigit))
            << name;
    }
}

TEST_F(ClaudeSetupFilesTest, BackupsSortNewestFirst) {
    for (const char* name : {"settings.json.pellux-backup-20250314-093012", "settings.json.pellux-backup-20251201-000000",
                             "settings.json.pellux-backup-20250314-093012-2", "settings.json.other", "notes.txt"})
        test::writeFile(env.claudeDir / name, "{}");
    std::vector<std::string> names;
    for (const auto& url : ClaudeSetup::backups(env)) names.push_back(url.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json.pellux-backup-20251201-000000",
                                               "settings.json.pellux-backup-20250314-093012-2",
                                               "settings.json.pellux-backup-20250314-093012"}));
    EXPECT_TRUE(ClaudeSetup::backups(Env{dir / "h", dir / "missing", dir / "c"}).empty());
}

TEST_F(ClaudeSetupFilesTest, UninstallWithChangedPortKeepsTheEndpoint) {
    ClaudeSetup::install(env, cli, true, 4318);
    ClaudeSetup::uninstall(env, 5000);
    EXPECT_EQ(settings(), (Json{{"env", {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318/v1/metrics"}}}}));
}

TEST_F(ClaudeSetupFilesTest, UnrelatedMembersSurviveUnchanged) {
    const std::string original = R"({"a/b": "x/y", "big": 12345678901234567890, "f": 1.5, "nested": {"k": [1, null, true]}})";
    test::writeFile(env.claudeSettingsPath(), original);
    ClaudeSetup::install(env, cli, false, port);
    Json after = settings();
    after.erase("statusLine");
    EXPECT_EQ(after, Json::parse(original));
    EXPECT_NE(test::readFile(env.claudeSettingsPath()).find("\"a/b\": \"x/y\""), std::string::npos)
        << "slashes are not escaped";
}

TEST(ClaudeSetupState, OutdatedComparesItsCommand) {
    using State = ClaudeSetup::State;
    EXPECT_EQ(State::outdated("a"), State::outdated("a"));
    EXPECT_NE(State::outdated("a"), State::outdated("b"));
    EXPECT_NE(State::outdated(""), State::installed());
    EXPECT_EQ(State(), State::notInstalled());
}

TEST(ClaudeSetupOnboarding, DependsOnHookAndDevice) {
    using State = ClaudeSetup::State;
    struct Case {
        bool onboarded;
        bool deviceSeen;
        State hook;
        bool expected;
    };
    const Case cases[] = {
        {true, false, State::notInstalled(), false},
        {false, false, State::installed(), true},
        {false, true, State::installed(), false},
        {false, true, State::notInstalled(), true},
        {false, true, State::outdated("old"), true},
        {false, true, State::unreadable(), true},
    };
    for (const auto& c : cases) {
        Config config;
        config.onboarded = c.onboarded;
        config.deviceSeen = c.deviceSeen;
        EXPECT_EQ(ClaudeSetup::needsOnboarding(config, c.hook), c.expected)
            << c.onboarded << c.deviceSeen << static_cast<int>(c.hook.kind);
    }
}

} // namespace
} // namespace pellux
