/*
 * Tests Migration::run, which cleans up after the earlier tool: it removes the background service
 * unit, moves the .quorvane home to this tool's home and repoints the status line hook at the
 * given program. It returns one message per action and an empty list when nothing needed doing.
 * The fixture points HOME at a fresh directory and clears the home overrides, so every path
 * resolves inside it. It also writes an executable script outside that home. The run helper passes
 * a launcher that records each argv and reports exit 0, so tests can check which commands would be
 * started without starting any. Many tests call run a second time to show it does nothing once
 * migrated.
 */
#include "claude/Migration.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

/// Sets or clears a file's immutable flag, which even root cannot remove
/// past; false when the file system or the process cannot.
bool setImmutable(const std::filesystem::path& path, bool on) {
    // The flags are read and written through one descriptor, which is closed on every path after
    // the open succeeds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The write is attempted only if the read worked, so a failed read never writes back a flag
    // word that was left at zero.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Only the immutable bit changes; every other flag the file had is written back as it was.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Each test gets its own temporary home, its own tools directory and a restored environment
// afterwards.
class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With HOME here, Migration::legacyAgentPath, the earlier home and the settings file all
        // land inside the temporary directory.
        vars.set("HOME", dir.path().string());
        // Cleared so the default home under HOME is used; tests that need another home set
        // PELLUX_HOME themselves.
        vars.unset("PELLUX_HOME");
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
        // The program the hook is pointed at exists, outside the home.
        test::writeFile(cli, "#!/bin/sh\n");
        // Owner read, write and execute make the script count as an executable file, which the
        // hook repointing requires.
        std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    }

    // Every command the migration starts is recorded in started and reported as exiting with 0.
    std::vector<std::string> run() {
        return Migration::run(cli, [this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return std::optional<int>(0);
        });
    }

    std::filesystem::path settingsPath() const { return dir / ".claude/settings.json"; }

    test::TempDir dir;
    test::TempDir tools;
    // Lies under tools, not dir, so the emptiness check on the home in NothingToMigrate is not
    // upset by it.
    const std::string cli = (tools / "bin/pellux").string();
    // Declared after dir, so it is destroyed first and the environment is restored before the
    // temporary home is removed.
    test::ScopedEnv vars;
    std::vector<std::vector<std::string>> started;
};

// An empty home yields no message and no command, and not even a directory is created in it.
TEST_F(MigrationTest, NothingToMigrate) {
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written";
}

TEST_F(MigrationTest, RemovesTheBackgroundService) {
    // The unit sits in the per-user systemd directory under HOME.
    const auto unit = dir / ".config/systemd/user/com.quorvane.bridge.service";
    test::writeFile(unit, "[Service]\n");
    EXPECT_EQ(Migration::legacyAgentPath(), unit);
    EXPECT_EQ(run(), std::vector<std::string>{"removed the Python bridge's background service"});
    ASSERT_EQ(started.size(), 1u);
    // The service is stopped and disabled by its unit name only, through systemctl at an absolute
    // path.
    EXPECT_EQ(started[0], (std::vector<std::string>{"/usr/bin/systemctl", "--user", "disable", "--now",
                                                    "com.quorvane.bridge.service"}));
    EXPECT_FALSE(std::filesystem::exists(unit));
    // With the unit file gone, a second run finds nothing to do.
    EXPECT_TRUE(run().empty()) << "idempotent";
}

TEST_F(MigrationTest, UnstartableServiceControlStillRemovesTheUnit) {
    const auto unit = Migration::legacyAgentPath();
    test::writeFile(unit, "[Service]\n");
    // A launcher returning an empty optional means the command could not be started; the unit file
    // is removed anyway and the message is the same.
    const auto messages = Migration::run(cli, [](const std::vector<std::string>&) { return std::optional<int>(); });
    EXPECT_EQ(messages, std::vector<std::string>{"removed the Python bridge's background service"});
    EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(MigrationTest, MovesTheEarlierHome) {
    // The home holds a file so the move can be checked by reading it back at the new place.
    test::writeFile(dir / ".quorvane/config.json", "{\"profile\":\"Ada\"}");
    EXPECT_EQ(run(), std::vector<std::string>{"moved " + (dir / ".quorvane").string() + " to " +
                                              (dir / ".pellux").string()});
    EXPECT_EQ(test::readFile(dir / ".pellux/config.json"), "{\"profile\":\"Ada\"}");
    EXPECT_FALSE(std::filesystem::exists(dir / ".quorvane"));
    EXPECT_TRUE(run().empty());
}

// When both homes exist, neither is touched and no message is given, so nothing in the new home is
// overwritten.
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
    // The parent of PELLUX_HOME already exists, and the move must still go to the exact path
    // given.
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
    // The message names the directory that stayed and is followed by the reason after the colon.
    EXPECT_TRUE(messages[0].starts_with("could not move " + (dir / ".quorvane").string() + ": ")) << messages[0];
    EXPECT_EQ(test::readFile(dir / ".quorvane/a"), "old");
}

// An earlier hook that runs a Python module is rewritten to run cli. The arguments after the
// module name are kept, and the metrics endpoint is taken from the config's otel settings.
TEST_F(MigrationTest, RepointsTheEarlierHookKeepingItsChain) {
    test::writeFile(settingsPath(),
                    R"({"statusLine":{"type":"command","command":"python3 -m quorvane_bridge statusline --chain '~/line.sh'"}})");
    test::writeFile(dir / ".pellux/config.json", R"({"otel":{"enabled":true,"port":4999}})");
    EXPECT_EQ(run(), std::vector<std::string>{"pointed the Claude Code status line at " + cli});
    const auto settings = JSONFile::readDict(settingsPath());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], cli + " statusline --chain '~/line.sh'");
    EXPECT_EQ((*settings)["env"]["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"], "http://127.0.0.1:4999/v1/metrics")
        << "the settings' receiver switch and port are used";
    // After the rewrite, ClaudeSetup sees the hook as installed for this cli.
    EXPECT_EQ(ClaudeSetup::state(settings, cli), ClaudeSetup::State::installed());
    EXPECT_TRUE(run().empty()) << "already this tool's exact command";
}

// A hook already pointing at cli, a foreign command and a settings file that does not parse are
// all left byte for byte.
TEST_F(MigrationTest, LeavesOtherHookStatesAlone) {
    struct Case {
        const char* desc;
        std::string content;
    };
    const Case cases[] = {
        {"installed", R"({"statusLine":{"type":"command","command":")" + cli + R"( statusline"}})"},
        {"foreign", R"({"statusLine":{"type":"command","command":"~/line.sh"}})"},
        {"unreadable", "{ nope"},
    };
    for (const auto& c : cases) {
        test::writeFile(settingsPath(), c.content);
        EXPECT_TRUE(run().empty()) << c.desc;
        EXPECT_EQ(test::readFile(settingsPath()), c.content) << c.desc;
    }
}

// A program path that is missing, not executable or a directory gives a message instead of a
// rewritten hook.
TEST_F(MigrationTest, NeverPointsTheHookAtAProgramThatCannotRun) {
    struct Case {
        const char* desc;
        std::filesystem::path program;
        std::string content; // written there first; empty for nothing
        bool makeDirectory;
    };
    const Case cases[] = {
        {"missing (a build tree's sibling)", tools / "build/PelluxApp/pellux", "", false},
        {"not executable", tools / "plain/pellux", "#!/bin/sh\n", false},
        {"a directory", tools / "folder/pellux", "", true},
    };
    const std::string installed =
        R"({"statusLine":{"type":"command","command":")" + cli + R"( statusline --chain '~/line.sh'"}})";
    for (const auto& c : cases) {
        // An empty content writes nothing, so the missing case leaves the path absent.
        if (!c.content.empty()) test::writeFile(c.program, c.content);
        if (c.makeDirectory) std::filesystem::create_directories(c.program);
        test::writeFile(settingsPath(), installed);
        EXPECT_EQ(Migration::run(c.program.string(), {}),
                  std::vector<std::string>{"left the Claude Code status line as it is: " + c.program.string() +
                                           " is not an executable file"})
            << c.desc;
        // The settings, which point at the fixture's cli, stay as they were.
        EXPECT_EQ(test::readFile(settingsPath()), installed) << c.desc;
    }
}

// With Hook::leaveAlone the hook is not rewritten, while the move of the earlier home still
// happens.
TEST_F(MigrationTest, LeavingTheHookAloneWritesNoSettings) {
    const std::string earlier = R"({"statusLine":{"type":"command","command":"/old/pellux statusline"}})";
    test::writeFile(settingsPath(), earlier);
    test::writeFile(dir / ".quorvane/a", "old");
    const auto messages = Migration::run(cli, {}, Migration::Hook::leaveAlone);
    EXPECT_EQ(messages, std::vector<std::string>{"moved " + (dir / ".quorvane").string() + " to " +
                                                 (dir / ".pellux").string()})
        << "the rest of the migration still happens";
    EXPECT_EQ(test::readFile(settingsPath()), earlier);
    // Leaving the hook alone also means no copy of the settings from before is saved.
    EXPECT_FALSE(std::filesystem::exists(dir / ".pellux/claude_previous_settings.json"));
}

TEST_F(MigrationTest, MoveAcrossFileSystemsSaysWhatHappened) {
    // The home on another file system than the earlier one: copied, then removed.
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // mkdtemp replaces the X characters in place, so pattern then holds the created directory's
    // path.
    char pattern[] = "/dev/shm/pellux-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path other = pattern;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    // Equal device numbers mean a rename would not cross file systems, so the copy path could not
    // be reached and the test is skipped.
    if (a.st_dev == b.st_dev) {
        std::filesystem::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    const auto home = other / "home";
    vars.set("PELLUX_HOME", home.string());
    const auto legacy = dir / ".quorvane";

    test::writeFile(legacy / "config.json", "{}");
    EXPECT_EQ(run(), std::vector<std::string>{"moved " + legacy.string() + " to " + home.string()});
    EXPECT_EQ(test::readFile(home / "config.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(legacy));

    // An original that cannot be removed is reported as copied, not moved.
    std::filesystem::remove_all(home);
    test::writeFile(legacy / "config.json", "{}");
    test::writeFile(legacy / "logs/kept.log", "x");
    // Setting the immutable flag usually needs privileges; when it fails, the second half is
    // skipped after cleanup.
    const bool pinned = setImmutable(legacy / "logs/kept.log", true);
    if (pinned) {
        const auto messages = run();
        // The flag is cleared before any assertion, so a failing ASSERT cannot leave a file behind
        // that nothing can remove.
        setImmutable(legacy / "logs/kept.log", false);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with("copied " + legacy.string() + " to " + home.string() +
                                            ", but could not remove it: "))
            << messages[0];
        EXPECT_EQ(test::readFile(home / "logs/kept.log"), "x");
    }
    // Removes the directory on the other file system in every outcome, since TempDir does not own
    // it.
    std::filesystem::remove_all(other);
    if (!pinned) GTEST_SKIP() << "this file system cannot pin a file";
}

// A hook pointing at another program would normally be rewritten, so the write failure is the only
// reason for the message.
TEST_F(MigrationTest, FailedHookUpdateIsReported) {
    test::writeFile(settingsPath(), R"({"statusLine":{"type":"command","command":"/old/pellux statusline"}})");
    // The pre-install copy cannot be written when the home is a plain file.
    test::writeFile(dir / ".pellux", "not a directory");
    const auto messages = run();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("could not update the Claude Code hook: ")) << messages[0];
}

} // namespace
} // namespace pellux
