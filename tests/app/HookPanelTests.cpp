/*
 * Exercises HookPanel's state, act, preview and telemetry against a Claude settings file in a
 * temporary folder, pointing the hook at a stub `pellux` shell script. Each test writes the
 * settings first, then compares HookPanel's JSON reports with what ClaudeSetup's command and
 * backups helpers produce for the same folder. act is the only call here that changes the settings
 * and takes backup copies. failure() turns a thrown PelluxError into its message, so refused
 * actions can be checked by text. The tests also check that those refusals leave the file and the
 * backup list untouched.
 */
#include "panel/HookPanel.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/PelluxError.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

/// A Claude folder of its own and an executable `pellux` to point the hook at.
class HookPanelTest : public ::testing::Test {
protected:
    // install and repair refuse a program that is not an executable file, so the stub script is
    // made executable with mode 0755.
    HookPanelTest() {
        std::filesystem::create_directories(env.claudeDir);
        std::filesystem::create_directories(env.home);
        test::writeFile(cli, "#!/bin/sh\nexit 0\n");
        ::chmod(cli.c_str(), 0755);
    }

    // Overwrites the settings file with compact JSON.
    void writeSettings(const Json& settings) { test::writeFile(env.claudeSettingsPath(), settings.dump()); }
    // Gives a null Json when readDict returns nothing, for example when the file is missing.
    Json settings() const { return JSONFile::readDict(env.claudeSettingsPath()).value_or(Json()); }

    /// The message `act` throws, or "" when it throws none.
    std::string failure(const std::string& action, const std::string& program) {
        // Only a PelluxError is caught. Any other exception escapes and fails the test, and a
        // successful act gives "".
        try {
            HookPanel::act(env, config, action, program);
        } catch (const PelluxError& error) {
            return error.what();
        }
        return "";
    }

    test::TempDir dir;
    // Built from `dir`, which is declared first. The home, Claude and Codex folders all sit inside
    // it.
    Env env{dir / "home", dir / "claude", dir / "codex"};
    std::string cli = (dir / "bin/pellux").string();
    // Default settings. Individual tests change only the otel fields.
    Config config;
};

TEST_F(HookPanelTest, InstallChainsTheUsersStatusLineAndUninstallBringsItBack) {
    const Json own = {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 1}};
    writeSettings({{"statusLine", own}, {"model", "opus"}});
    // Before installing, the report shows the user's own command, no previous command and no
    // backups.
    const Json before = HookPanel::state(env, cli);
    EXPECT_EQ(before, (Json{{"state", "missing"},
                            {"settingsPath", env.claudeSettingsPath().string()},
                            {"command", "~/bin/line.sh"},
                            {"cli", cli},
                            {"previous", nullptr},
                            {"backups", Json::array()}}));

    // With the receiver on at port 4999, install also writes the OTEL environment pointing at that
    // port, as checked below.
    config.otel = {true, 4999};
    const Json installed = HookPanel::act(env, config, "install", cli);
    EXPECT_EQ(installed.at("ok"), true);
    EXPECT_EQ(installed.at("notes"),
              Json{"your existing status line (~/bin/line.sh) keeps working, chained after Pellux"});
    const Json& hook = installed.at("hook");
    // The hook report returned by act matches a fresh state() read of the file just written.
    EXPECT_EQ(hook, HookPanel::state(env, cli));
    EXPECT_EQ(hook.at("state"), "installed");
    EXPECT_EQ(hook.at("command"), ClaudeSetup::command(cli, std::string("~/bin/line.sh")));
    EXPECT_EQ(hook.at("previous"), "~/bin/line.sh");
    // Install copied the existing file once. Its time is in Unix seconds.
    ASSERT_EQ(hook.at("backups").size(), 1u);
    const auto copies = ClaudeSetup::backups(env);
    EXPECT_EQ(hook.at("backups")[0].at("path"), copies.at(0).string());
    EXPECT_GT(hook.at("backups")[0].at("time").get<double>(), 1.6e9);
    EXPECT_EQ(settings().at("env").at("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"), "http://127.0.0.1:4999/v1/metrics");

    // Uninstall puts back the original statusLine exactly and takes away the added env block.
    const Json removed = HookPanel::act(env, config, "uninstall", cli);
    EXPECT_EQ(removed.at("notes"), Json::array());
    EXPECT_EQ(removed.at("hook").at("state"), "missing");
    EXPECT_EQ(removed.at("hook").at("command"), "~/bin/line.sh");
    EXPECT_EQ(removed.at("hook").at("previous"), nullptr);
    EXPECT_EQ(settings(), (Json{{"statusLine", own}, {"model", "opus"}}));
    // Newest first, as ClaudeSetup lists them.
    std::vector<std::string> listed;
    for (const auto& backup : removed.at("hook").at("backups")) listed.push_back(backup.at("path"));
    std::vector<std::string> expected;
    for (const auto& path : ClaudeSetup::backups(env)) expected.push_back(path.string());
    EXPECT_EQ(listed, expected);
    // One copy was taken by install and one by uninstall.
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(HookPanelTest, NoSettingsYet) {
    const Json before = HookPanel::state(env, cli);
    EXPECT_EQ(before.at("state"), "missing");
    EXPECT_EQ(before.at("command"), "");
    // With no settings file, install writes a hook with nothing chained.
    const Json hook = HookPanel::act(env, config, "install", cli).at("hook");
    EXPECT_EQ(hook.at("state"), "installed");
    EXPECT_EQ(hook.at("command"), ClaudeSetup::command(cli, std::nullopt));
    EXPECT_EQ(hook.at("previous"), nullptr);
    EXPECT_EQ(hook.at("backups"), Json::array()) << "there was no file to copy";
}

TEST_F(HookPanelTest, RepairPointsAHookThatRunsElsewhereHere) {
    const std::string old = "/old/place/pellux statusline --chain '~/bin/line.sh'";
    writeSettings({{"statusLine", {{"type", "command"}, {"command", old}}}});
    const Json before = HookPanel::state(env, cli);
    // The hook runs a pellux at another path. The state reports "elsewhere", and `previous` is
    // taken from its --chain argument.
    EXPECT_EQ(before.at("state"), "elsewhere");
    EXPECT_EQ(before.at("command"), old);
    EXPECT_EQ(before.at("previous"), "~/bin/line.sh") << "the chained command is what comes back";

    // Repair keeps the chained command but points the hook at `cli`.
    const Json repaired = HookPanel::act(env, config, "repair", cli);
    EXPECT_EQ(repaired.at("notes"), Json{"updated the status line hook to this app"});
    EXPECT_EQ(repaired.at("hook").at("state"), "installed");
    EXPECT_EQ(repaired.at("hook").at("command"), ClaudeSetup::command(cli, std::string("~/bin/line.sh")));
}

TEST_F(HookPanelTest, InvalidSettingsAreReportedAndLeftAlone) {
    // Truncated JSON, which the file must still contain, byte for byte, after both refused
    // actions.
    test::writeFile(env.claudeSettingsPath(), "{\"statusLine\": ");
    const Json state = HookPanel::state(env, cli);
    EXPECT_EQ(state.at("state"), "invalid");
    EXPECT_EQ(state.at("command"), "");
    EXPECT_EQ(state.at("previous"), nullptr);

    const std::string path = env.claudeSettingsPath().string();
    // Only the install refusal includes a statusLine snippet naming `cli`, so it can be added by
    // hand.
    EXPECT_EQ(failure("install", cli), path +
                                           " is not valid JSON; add the status line by hand:\n"
                                           "\"statusLine\": {\"type\": \"command\", \"command\": \"" +
                                           cli + " statusline\"}");
    EXPECT_EQ(failure("uninstall", cli), path + " is not valid JSON");
    EXPECT_EQ(test::readFile(env.claudeSettingsPath()), "{\"statusLine\": ");
    EXPECT_TRUE(ClaudeSetup::backups(env).empty());
}

TEST_F(HookPanelTest, RefusesAProgramThatCannotRun) {
    const auto plain = dir / "bin/plain";
    test::writeFile(plain, "not a program");
    ::chmod(plain.c_str(), 0644);
    writeSettings({{"model", "opus"}});
    // A missing path, a file without execute bits (0644) and a directory are all refused the same
    // way by both install and repair.
    for (const std::string& program : {(dir / "bin/missing").string(), plain.string(), (dir / "bin").string()}) {
        EXPECT_EQ(failure("install", program),
                  program + " is not an executable file: install pellux beside pellux-app first");
        EXPECT_EQ(failure("repair", program),
                  program + " is not an executable file: install pellux beside pellux-app first");
    }
    EXPECT_EQ(settings(), (Json{{"model", "opus"}}));
}

TEST_F(HookPanelTest, UnknownActionChangesNothing) {
    writeSettings({{"model", "opus"}});
    for (const std::string action : {"reinstall", "", "INSTALL"})
        EXPECT_EQ(failure(action, cli), "unknown hook action \"" + action + "\": use install, repair or uninstall");
    EXPECT_EQ(settings(), (Json{{"model", "opus"}}));
    EXPECT_TRUE(ClaudeSetup::backups(env).empty());
}

TEST_F(HookPanelTest, ThePreviewSaysWhatInstallingWouldWrite) {
    const std::string hook = ClaudeSetup::command(cli, std::nullopt);
    struct Case {
        const char* desc;
        std::optional<std::string> settings;
        bool otel;
        Json expected;
    };
    const Json none = Json::array();
    // The env names are listed in alphabetical order. A hook that is already installed gives
    // "changes" false, and unreadable JSON gives null instead of a preview.
    const Case cases[] = {
        {"no settings file",
         std::nullopt,
         false,
         {{"changes", true}, {"before", nullptr}, {"after", hook}, {"addedEnv", none}, {"notes", none}}},
        {"the receiver on",
         "{}",
         true,
         {{"changes", true},
          {"before", nullptr},
          {"after", hook},
          {"addedEnv",
           {"CLAUDE_CODE_ENABLE_TELEMETRY", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
            "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_METRICS_EXPORTER"}},
          {"notes", none}}},
        {"installed already",
         JSONFile::line(Json{{"statusLine", {{"type", "command"}, {"command", hook}}}}),
         false,
         {{"changes", false}, {"before", hook}, {"after", hook}, {"addedEnv", none}, {"notes", none}}},
        {"a file Claude Code cannot read", "{ broken", false, nullptr},
    };
    for (const auto& c : cases) {
        // Removed on every pass because earlier cases leave a file behind, and the first case
        // needs none.
        std::filesystem::remove(env.claudeSettingsPath());
        if (c.settings) test::writeFile(env.claudeSettingsPath(), *c.settings);
        // Only `enabled` changes. The port keeps its default.
        config.otel.enabled = c.otel;
        EXPECT_EQ(HookPanel::preview(env, config, cli), c.expected) << c.desc;
        if (c.settings) {
            // preview is read only, so the file must keep the exact text written before it.
            EXPECT_EQ(test::readFile(env.claudeSettingsPath()), *c.settings) << c.desc << ": read only";
        } else {
            EXPECT_FALSE(std::filesystem::exists(env.claudeSettingsPath())) << c.desc << ": read only";
        }
    }
}

TEST_F(HookPanelTest, TelemetryLinesForTheClaudeCodeTab) {
    // A missing or unreadable settings file gives an empty list, not an error.
    EXPECT_EQ(HookPanel::telemetry(env, config), Json::array()) << "no settings file";
    test::writeFile(env.claudeSettingsPath(), "{ broken");
    EXPECT_EQ(HookPanel::telemetry(env, config), Json::array()) << "unreadable settings";

    // The endpoint below uses this port, so it is judged to reach Pellux's receiver ("works"). The
    // gRPC protocol is judged "fails".
    config.otel.port = 4319;
    writeSettings({{"env",
                    {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
                     {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4319/v1/metrics"}}}});
    EXPECT_EQ(HookPanel::telemetry(env, config),
              (Json{{{"variable", "OTEL_EXPORTER_OTLP_PROTOCOL"},
                     {"value", "grpc"},
                     {"verdict", "fails"},
                     {"text", "OTEL_EXPORTER_OTLP_PROTOCOL=grpc: Pellux does not serve gRPC; set "
                              "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"}},
                    {{"variable", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"},
                     {"value", "http://127.0.0.1:4319/v1/metrics"},
                     {"verdict", "works"},
                     {"text", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4319/v1/metrics: Pellux's "
                              "receiver"}}}));
}

} // namespace
} // namespace pellux
