/*
 * Checks how Env works out the program's home folder and the two tool configuration folders, and
 * how it derives fixed file paths from them. Each folder comes from a Config override, an
 * environment variable or a default under HOME. The fixture fixes HOME and clears the other three
 * variables through a ScopedEnv. Each table loop then sets or unsets the variables itself before
 * it calls Env, so no row depends on the one before it. Tilde expansion is checked on its own,
 * against real and unknown user names.
 */
#include "foundation/Env.hpp"

#include <gtest/gtest.h>

#include "foundation/Config.hpp"
#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

class EnvTest : public ::testing::Test {
protected:
    // HOME is fixed so that every expected default below can be written as an absolute path.
    void SetUp() override {
        vars.set("HOME", "/home/ada");
        vars.unset("PELLUX_HOME");
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
    }
    test::ScopedEnv vars;
};

TEST_F(EnvTest, DefaultHome) {
    struct Case {
        const char* desc;
        std::optional<std::string> pelluxHome;
        std::string expected;
    };
    // An empty PELLUX_HOME falls back to HOME/.pellux. Any other value is used exactly as written,
    // even a lone blank, a leading tilde or a relative path; none of them is expanded.
    const Case cases[] = {
        {"unset", std::nullopt, "/home/ada/.pellux"},
        {"empty behaves as unset", std::string(), "/home/ada/.pellux"},
        {"absolute", std::string("/data/pellux"), "/data/pellux"},
        {"tilde kept literally", std::string("~/p"), "~/p"},
        {"relative kept", std::string("rel/dir"), "rel/dir"},
        {"blanks count as set", std::string(" "), " "},
    };
    // Every row sets or unsets PELLUX_HOME explicitly, so a value from the previous row never
    // carries over.
    for (const auto& c : cases) {
        if (c.pelluxHome)
            vars.set("PELLUX_HOME", *c.pelluxHome);
        else
            vars.unset("PELLUX_HOME");
        EXPECT_EQ(Env::defaultHome(), std::filesystem::path(c.expected)) << c.desc;
    }
    // The loop leaves PELLUX_HOME set to a blank, yet legacyHome still lies under HOME, so it does
    // not follow PELLUX_HOME.
    EXPECT_EQ(Env::legacyHome(), std::filesystem::path("/home/ada/.quorvane"));
}

TEST_F(EnvTest, StandardDirectoriesFollowOverrideThenVariableThenDefault) {
    struct Case {
        const char* desc;
        std::optional<std::string> override; // paths.claudeDir / codexDir
        std::optional<std::string> variable; // CLAUDE_CONFIG_DIR / CODEX_HOME
        std::string claudeDir;
        std::string codexDir;
    };
    // Precedence is this: a non-empty override wins and has its tilde expanded; failing that, a
    // non-empty variable is used verbatim; failing that, HOME/.claude and HOME/.codex. For
    // example, override "~/cfg" with variable "/v" gives /home/ada/cfg for both folders.
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, "/home/ada/.claude", "/home/ada/.codex"},
        {"variable", std::nullopt, std::string("/v"), "/v", "/v"},
        {"variable taken verbatim", std::nullopt, std::string("~/v"), "~/v", "~/v"},
        {"empty variable ignored", std::nullopt, std::string(), "/home/ada/.claude", "/home/ada/.codex"},
        {"override with tilde wins over variable", std::string("~/cfg"), std::string("/v"), "/home/ada/cfg",
         "/home/ada/cfg"},
        {"bare tilde", std::string("~"), std::nullopt, "/home/ada", "/home/ada"},
        {"empty override is none", std::string(), std::string("/v"), "/v", "/v"},
        {"absolute override", std::string("/etc/x"), std::nullopt, "/etc/x", "/etc/x"},
    };
    for (const auto& c : cases) {
        // Both variables always get the same value, so one row checks both folders.
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
            if (c.variable)
                vars.set(name, *c.variable);
            else
                vars.unset(name);
        }
        Config config;
        // The same override string goes into both entries of config.paths. A Config is passed only
        // when the row has an override, so the nullptr branch of standard is covered too.
        if (c.override) config.paths = {*c.override, *c.override};
        // The second argument becomes env.home unchanged, whatever the variables hold.
        const Env env = Env::standard(c.override ? &config : nullptr, "/h");
        EXPECT_EQ(env.home, std::filesystem::path("/h")) << c.desc;
        EXPECT_EQ(env.claudeDir, std::filesystem::path(c.claudeDir)) << c.desc;
        EXPECT_EQ(env.codexDir, std::filesystem::path(c.codexDir)) << c.desc;
    }
}

TEST_F(EnvTest, DerivedPaths) {
    // PELLUX_HOME was cleared in SetUp, so the home here is HOME/.pellux.
    const Env env = Env::standard(nullptr, Env::defaultHome());
    EXPECT_EQ(env.claudeSettingsPath(), std::filesystem::path("/home/ada/.claude/settings.json"));
    // sessionsDir and costDaysPath lie in a claude subfolder of the program's own home, not under
    // claudeDir.
    EXPECT_EQ(env.sessionsDir(), std::filesystem::path("/home/ada/.pellux/claude/sessions"));
    EXPECT_EQ(env.configPath(), std::filesystem::path("/home/ada/.pellux/config.json"));
    EXPECT_EQ(env.logPath(), std::filesystem::path("/home/ada/.pellux/bridge.log"));
    EXPECT_EQ(env.historyPath(), std::filesystem::path("/home/ada/.pellux/history.jsonl"));
    EXPECT_EQ(env.limitHitsPath(), std::filesystem::path("/home/ada/.pellux/limit-hits.json"));
    EXPECT_EQ(env.otelStatePath(), std::filesystem::path("/home/ada/.pellux/otel_state.json"));
    EXPECT_EQ(env.resetNoticesPath(), std::filesystem::path("/home/ada/.pellux/reset-notices.json"));
    EXPECT_EQ(env.costDaysPath(), std::filesystem::path("/home/ada/.pellux/claude/cost-days.json"));
    EXPECT_EQ(env.claudeBackupPath(), std::filesystem::path("/home/ada/.pellux/claude_previous_settings.json"))
        << "the backup lies in our home, not Claude Code's";
}

// Only a leading tilde is expanded. "~name" takes that user's home from the system. An unknown
// user leaves the text unchanged, and a tilde later in the path is left alone.
TEST_F(EnvTest, ExpandTilde) {
    EXPECT_EQ(Env::expandTilde("~/x/y"), "/home/ada/x/y");
    EXPECT_EQ(Env::expandTilde("/abs/~"), "/abs/~");
    EXPECT_EQ(Env::expandTilde("~root/z"), "/root/z");
    EXPECT_EQ(Env::expandTilde("~no-such-user-pellux/z"), "~no-such-user-pellux/z");
}

} // namespace
} // namespace pellux
