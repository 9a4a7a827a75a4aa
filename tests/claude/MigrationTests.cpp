#include "claude/Migration.hpp"

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

const std::string cli = "/opt/tools/pellux";

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.unset("PELLUX_HOME");
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
    }

    std::vector<std::string> run() {
        return Migration::run(cli, [this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return std::optional<int>(0);
        });
    }

    std::filesystem::path settingsURL() const { return dir / ".claude/settings.json"; }

    test::TempDir dir;
    test::ScopedEnv vars;
    std::vector<std::vector<std::string>> started;
};

TEST_F(MigrationTest, NothingToMigrate) {
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written";
}

TEST_F(MigrationTest, RemovesTheBackgroundService) {
    const auto unit = dir / ".config/systemd/user/com.quorvane.bridge.service";
    test::writeFile(unit, "[Service]\n");
    EXPECT_EQ(Migration::legacyAgentURL(), unit);
    EXPECT_EQ(run(), std::vector<std::string>{"removed the Python bridge's background service"});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"/usr/bin/systemctl", "--user", "disable", "--now",
                                                    "com.quorvane.bridge.service"}));
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_TRUE(run().empty()) << "idempotent";
}

TEST_F(MigrationTest, UnstartableServiceControlStillRemovesTheUnit) {
    const auto unit = Migration::legacyAgentURL();
    test::writeFile(unit, "[Service]\n");
    const auto messages = Migration::run(cli, [](const std::vector<std::string>&) { return std::optional<int>(); });
    EXPECT_EQ(messages, std::vector<std::string>{"removed the Python bridge's background service"});
    EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(MigrationTest, MovesTheEarlierHome) {
    test::writeFile(dir / ".quorvane/config.json", "{\"profile\":\"Ada\"}");
    EXPECT_EQ(run(), std::vector<std::string>{"moved " + (dir / ".quorvane").string() + " to " +
                                              (dir / ".pellux").string()});
    EXPECT_EQ(test::readFile(dir / ".pellux/config.json"), "{\"profile\":\"Ada\"}");
    EXPECT_FALSE(std::filesystem::exists(dir / ".quorvane"));
    EXPECT_TRUE(run().empty());
}

TEST_F(MigrationTest, LeavesTheEarlierHomeWhenOursExists) {
    test::writeFile(dir / ".quorvane/a", "old");
    test::writeFile(dir / ".pellux/b", "new");
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(test::readFile(dir / ".quorvane/a"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / ".pellux/a"));
}

TEST_F(MigrationTest, PelluxHomeIsHonoured) {
    const auto home = dir / "elsewhere/deeper/home";
    vars.set("PELLUX_HOME", home.string());
    test::writeFile(dir / ".quorvane/a", "old");
    test::writeFile(home.parent_path() / "sibling", "x"); // the parent exists already
    EXPECT_EQ(run(), std::vector<std::string>{"moved " + (dir / ".quorvane").string() + " to " + home.string()});
    EXPECT_EQ(test::readFile(home / "a"), "old");
}

TEST_F(MigrationTest, FailedMoveIsReported) {
    // Moving a directory into itself fails and must leave it where it was.
    vars.set("PELLUX_HOME", (dir / ".quorvane/inside").string());
    test::writeFile(dir / ".quorvane/a", "old");
    const auto messages = run();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("could not move " + (dir / ".quorvane").string() + ": ")) << messages[0];
    EXPECT_EQ(test::readFile(dir / ".quorvane/a"), "old");
}

TEST_F(MigrationTest, RepointsTheEarlierHookKeepingItsChain) {
    test::writeFile(settingsURL(),
                    R"({"statusLine":{"type":"command","command":"python3 -m quorvane_bridge statusline --chain '~/line.sh'"}})");
    test::writeFile(dir / ".pellux/config.json", R"({"otel":{"enabled":true,"port":4999}})");
    EXPECT_EQ(run(), std::vector<std::string>{"pointed the Claude Code status line at " + cli});
    const auto settings = JSONFile::readDict(settingsURL());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], cli + " statusline --chain '~/line.sh'");
    EXPECT_EQ((*settings)["env"]["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"], "http://127.0.0.1:4999/v1/metrics")
        << "the settings' receiver switch and port are used";
    EXPECT_EQ(ClaudeSetup::state(settings, cli), ClaudeSetup::State::installed());
    EXPECT_TRUE(run().empty()) << "already this tool's exact command";
}

TEST_F(MigrationTest, LeavesOtherHookStatesAlone) {
    struct Case {
        const char* desc;
        std::string content;
    };
    const Case cases[] = {
        {"installed", R"({"statusLine":{"type":"command","command":"/opt/tools/pellux statusline"}})"},
        {"foreign", R"({"statusLine":{"type":"command","command":"~/line.sh"}})"},
        {"unreadable", "{ nope"},
    };
    for (const auto& c : cases) {
        test::writeFile(settingsURL(), c.content);
        EXPECT_TRUE(run().empty()) << c.desc;
        EXPECT_EQ(test::readFile(settingsURL()), c.content) << c.desc;
    }
}

TEST_F(MigrationTest, FailedHookUpdateIsReported) {
    test::writeFile(settingsURL(), R"({"statusLine":{"type":"command","command":"/old/pellux statusline"}})");
    // The pre-install copy cannot be written when the home is a plain file.
    test::writeFile(dir / ".pellux", "not a directory");
    const auto messages = run();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("could not update the Claude Code hook: ")) << messages[0];
}

} // namespace
} // namespace pellux
