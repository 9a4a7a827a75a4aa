// Runs the built `pellux` as Claude Code and users do: arguments, standard
// input, environment, exit status, and the files it leaves.

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/HookInput.hpp"
#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::HookInput;

// The exact usage text printed on standard error for every invocation the program does not
// recognise. The size check at the end of VersionAndUsage pins it at 65 bytes, so the constant
// cannot be edited alone without that test noticing.
const std::string usage = "usage: pellux statusline [--chain CMD] | doctor | demo | version\n";

// Gives each test its own temporary directory. That directory serves as HOME, and its "home"
// subdirectory serves as PELLUX_HOME, so no run reads or writes the real user's files.
class CommandLineTest : public ::testing::Test {
protected:
    test::TempDir dir;

    // Runs the built binary with the given arguments and standard input. Defaults are added with
    // try_emplace, which never replaces an entry, so a test can override any of them by passing
    // its own value. RecordsStayInPelluxHome... does this to give CLAUDE_CONFIG_DIR a value.
    test::ProgramResult pellux(const std::vector<std::string>& args, const std::string& input = "",
                               std::map<std::string, std::optional<std::string>> environment = {}) {
        environment.try_emplace("HOME", dir.path().string());
        environment.try_emplace("PELLUX_HOME", (dir / "home").string());
        environment.try_emplace("CLAUDE_CONFIG_DIR", std::nullopt);
        environment.try_emplace("CODEX_HOME", std::nullopt);
        // With TZ pinned, any local day or time the program derives comes out the same on every
        // machine.
        environment.try_emplace("TZ", "UTC");
        return test::runProgram(PELLUX_CLI_PATH, args, input, environment);
    }

    // Reads the session record that statusline writes under PELLUX_HOME/claude/sessions. The tests
    // take an empty optional to mean no record was written.
    std::optional<Json> recordOf(const std::string& file) { return JSONFile::readDict(dir / "home/claude/sessions" / file); }
};

// Only the exact lowercase "version" or "--version" prints the version, and anything after it is
// ignored. No arguments, a wrong case, "help", or a --chain without statusline all exit with
// status 2, print nothing on standard output and print usage on standard error.
TEST_F(CommandLineTest, VersionAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"version"}, 0, "0.2.0\n", ""},
        {{"--version"}, 0, "0.2.0\n", ""},
        {{"version", "extra"}, 0, "0.2.0\n", ""},
        {{}, 2, "", usage},
        {{"Version"}, 2, "", usage},
        {{"help"}, 2, "", usage},
        {{"--chain", "x"}, 2, "", usage},
    };
    for (const auto& c : cases) {
        const auto r = pellux(c.args);
        // Each failure is labelled by the first argument only, or "(none)" for an empty argument
        // list.
        const std::string joined = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitStatus, c.status) << joined;
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
    EXPECT_EQ(usage.size(), 65u);
}

TEST_F(CommandLineTest, DoctorOnAFreshMachine) {
    // PELLUX_SKIP_APP_CHECK is passed with no value so the app section is really checked. On an
    // empty home all four sections fail, yet the exit status is 1, not the problem count of 4.
    const auto r = pellux({"doctor"}, "", {{"PELLUX_SKIP_APP_CHECK", std::nullopt}});
    EXPECT_EQ(r.exitStatus, 1);
    // The header names the executable by its canonical path, so the expected text is built from
    // the canonical form of the built binary's path.
    const std::string self = std::filesystem::canonical(PELLUX_CLI_PATH).string();
    EXPECT_EQ(r.out, "pellux 0.2.0 (" + self + ")\n"
                     "Claude Code hook:\n"
                     "  XX  status line hook not installed"
                     " (run pellux-app --install-hook, or install it in the control panel at http://127.0.0.1:8788/)\n"
                     "Usage data from Claude Code:\n"
                     "  XX  no sessions recorded yet: send a message in Claude Code after installing the hook\n"
                     "Device on USB:\n"
                     "  XX  no ESP32 USB serial port: check the cable carries data\n"
                     "Pellux app:\n"
                     "  XX  not running: start pellux-app (it serves the control panel at http://127.0.0.1:8788/)\n"
                     "4 problem(s).\n");
    // Skipping the app check makes that section report ok, naming bridge.log under PELLUX_HOME,
    // and lowers the count from 4 to 3.
    const auto skipped = pellux({"doctor"}, "", {{"PELLUX_SKIP_APP_CHECK", "1"}});
    EXPECT_NE(skipped.out.find("  ok  running (log: " + (dir / "home/bridge.log").string() + ")"), std::string::npos);
    EXPECT_NE(skipped.out.find("3 problem(s)."), std::string::npos);
}

TEST_F(CommandLineTest, DoctorNamesTheRealPathWhenStartedThroughPath) {
    const std::string self = std::filesystem::canonical(PELLUX_CLI_PATH).string();
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(self, dir / "bin/pellux");
    // The environment is built here rather than through pellux() so that PATH finds the symlink.
    // The shell starts the program from / by its bare name, yet the header must still name the
    // resolved target.
    const auto r = test::runProgram("/bin/sh", {"-c", "cd / && pellux doctor"}, "",
                                    {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                     {"HOME", dir.path().string()},
                                     {"PELLUX_HOME", (dir / "home").string()}});
    EXPECT_TRUE(r.out.starts_with("pellux 0.2.0 (" + self + ")\n")) << r.out;
}

TEST_F(CommandLineTest, DemoPrintsOneDisplayDocument) {
    const auto r = pellux({"demo"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The only newline is the last byte: find returns size()-1 only when no earlier newline
    // exists.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["v"], 1);
    EXPECT_EQ(doc["host"], "demo");
    ASSERT_EQ(doc["acc"].size(), 2u);
    EXPECT_EQ(doc["acc"][0]["id"], "claude:juno");
    EXPECT_EQ(doc["acc"][1]["id"], "claude:pim");
    EXPECT_FALSE(std::filesystem::exists(dir / "home")) << "the demo touches no file";
}

TEST_F(CommandLineTest, StatuslineRecordsAndPrintsItsLine) {
    const auto input = HookInput()
                           .session("abc-123")
                           .model("Opus 4.1")
                           .projectDir("/Users/x/code/app/")
                           .cost(0.42)
                           .ctx(40)
                           .fiveHour(37, 4102444800)
                           .sevenDay(12.4, 4102444800)
                           .text();
    const auto r = pellux({"statusline"}, input);
    EXPECT_EQ(r.exitStatus, 0);
    // The project is the last path component even with a trailing slash, so "/Users/x/code/app/"
    // gives "app". The weekly 12.4 is shown as 12%, and the five-hour value is stored as the
    // number 37.0.
    EXPECT_EQ(r.out, "Opus 4.1 \xC2\xB7 5h 37% \xC2\xB7 wk 12% \xC2\xB7 ctx 40%\n");
    EXPECT_EQ(r.err, "");
    const auto rec = recordOf("abc-123.json");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["project"], "app");
    EXPECT_EQ((*rec)["cost_total"], 0.42);
    EXPECT_EQ((*rec)["limits"]["five_hour"], (Json{{"pct", 37.0}, {"reset", 4102444800}}));

    // The second input carries only the session and a cost. The line still shows the model and
    // both limits, taken from the stored record, but the context share is gone because this input
    // has none.
    const auto second = pellux({"statusline"}, HookInput().session("abc-123").cost(0.5).text());
    EXPECT_EQ(second.out, "Opus 4.1 \xC2\xB7 5h 37% \xC2\xB7 wk 12%\n") << "the record carries model and limits";
    EXPECT_EQ((*recordOf("abc-123.json"))["replies"], 1);
}

// Every bad input still exits with status 0 and prints exactly one line. The fallback text is
// "pellux", but invalid UTF-8 prints an empty line instead. A --chain with no command after it
// counts as no chain, and unknown arguments are ignored.
TEST_F(CommandLineTest, StatuslineNeverFails) {
    struct Case {
        const char* desc;
        std::string input;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"empty input", "", {"statusline"}, "pellux\n"},
        {"not JSON", "garbage", {"statusline"}, "pellux\n"},
        {"invalid UTF-8", "{\"session_id\":\"\xFF\"}", {"statusline"}, "\n"},
        {"no session id", HookInput().model("Opus").text(), {"statusline"}, "pellux\n"},
        {"trailing --chain means none", "{}", {"statusline", "--chain"}, "pellux\n"},
        {"other arguments ignored", "{}", {"statusline", "--verbose", "x"}, "pellux\n"},
    };
    for (const auto& c : cases) {
        const auto r = pellux(c.args, c.input);
        EXPECT_EQ(r.exitStatus, 0) << c.desc;
        EXPECT_EQ(r.out, c.out) << c.desc;
    }
}

// The --chain argument runs as a shell command, as the quotes, pipe and ";" in these cases show,
// with the hook input on its standard input. Trailing newlines collapse to one and inner newlines
// stay. A failing command's partial output is still used, a command that cannot start prints an
// empty line, and only the first --chain counts.
TEST_F(CommandLineTest, ChainCases) {
    const std::string hook = HookInput().session("s").cost(1.5).text();
    struct Case {
        const char* desc;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"cat echoes the input byte for byte", {"statusline", "--chain", "cat"}, hook, hook + "\n"},
        {"trailing newlines removed", {"statusline", "--chain", "printf 'a\\n\\n\\n'"}, hook, "a\n"},
        {"inner newline kept", {"statusline", "--chain", "printf 'x\\n y'"}, hook, "x\n y\n"},
        {"failing command", {"statusline", "--chain", "echo half; exit 7"}, hook, "half\n"},
        {"command that cannot run", {"statusline", "--chain", "/nonexistent/tool"}, hook, "\n"},
        {"empty input reaches the command empty", {"statusline", "--chain", "wc -c | tr -d ' '"}, "", "0\n"},
        {"the first --chain wins, kept as one string",
         {"statusline", "foo", "--chain", "echo two words", "--chain", "qux"}, hook, "two words\n"},
    };
    for (const auto& c : cases) {
        const auto r = pellux(c.args, c.input);
        EXPECT_EQ(r.exitStatus, 0) << c.desc;
        EXPECT_EQ(r.out, c.out) << c.desc;
    }
    // The same session was sent cost 1.5 on every run above, yet cost_total stays 1.5, so
    // repeating a cost does not add it up again.
    EXPECT_EQ((*recordOf("s.json"))["cost_total"], 1.5) << "the record is written with a chain too";
}

TEST_F(CommandLineTest, HungChainIsCutOffAtTheDeadline) {
    // Real limits: SIGTERM to the group at 10 s, SIGKILL and stop reading at 11 s.
    const auto r = pellux({"statusline", "--chain", "sleep 60 & echo hi"}, "{}");
    // The background sleep keeps the output pipe open for 60 s. The program must give up at its
    // deadline rather than wait for the sleep, while keeping the "hi" it already read.
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_LT(r.seconds, 12.0);
}

TEST_F(CommandLineTest, RecordsStayInPelluxHomeWhateverTheClaudeDirOverride) {
    // Both the settings file and CLAUDE_CONFIG_DIR point elsewhere, and neither may move where
    // session records go.
    test::writeFile(dir / "home/config.json",
                    R"({"paths":{"claude_dir":"~/custom-claude","codex_dir":""}})");
    const auto r = pellux({"statusline"}, HookInput().session("p").text(),
                          {{"CLAUDE_CONFIG_DIR", (dir / "ignored").string()}});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(recordOf("p.json").has_value()) << "records still go to PELLUX_HOME";
}

TEST_F(CommandLineTest, BrokenSettingsDoNotStopTheHook) {
    // An unparsable config.json must not stop the hook; the model from the input is still printed.
    test::writeFile(dir / "home/config.json", "{ broken");
    const auto r = pellux({"statusline"}, HookInput().session("b").model("Opus").text());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Opus\n");
}

} // namespace
} // namespace pellux
