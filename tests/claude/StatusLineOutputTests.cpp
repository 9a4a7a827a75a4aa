#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "claude/StatusLine.hpp"
#include "foundation/JSONFile.hpp"
#include "support/HookInput.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::HookInput;

constexpr double now = 1791799200;
const StatusLine::ChainLimits quick{0.5, 1.0};

TEST(DefaultLine, Segments) {
    struct Case {
        const char* desc;
        std::optional<Json> rec;
        std::string expected;
    };
    const Json future = now + 3600;
    const Case cases[] = {
        {"no record", std::nullopt, "pellux"},
        {"empty record", Json::object(), ""},
        {"model only", Json{{"model", "Opus 4.1"}}, "Opus 4.1"},
        {"the example",
         Json{{"model", "Opus 4.1"},
              {"limits", {{"five_hour", {{"pct", 41.6}, {"reset", future}}}, {"seven_day", {{"pct", 12.4}, {"reset", future}}}}},
              {"ctx", 37.2}},
         "Opus 4.1 \xC2\xB7 5h 42% \xC2\xB7 wk 12% \xC2\xB7 ctx 37%"},
        {"past reset left out, reset 0 kept",
         Json{{"limits", {{"five_hour", {{"pct", 50}, {"reset", now - 1}}}, {"seven_day", {{"pct", 20}, {"reset", 0}}}}}},
         "wk 20%"},
        {"reset exactly now has passed", Json{{"limits", {{"five_hour", {{"pct", 50}, {"reset", now}}}}}}, ""},
        {"no reset at all", Json{{"limits", {{"seven_day", {{"pct", 3}}}}}}, "wk 3%"},
        {"halves round to even", Json{{"limits", {{"five_hour", {{"pct", 12.5}}}, {"seven_day", {{"pct", 13.5}}}}}},
         "5h 12% \xC2\xB7 wk 14%"},
        {"pct as text still reads", Json{{"limits", {{"five_hour", {{"pct", "7"}}}}}}, "5h 7%"},
        {"pct missing", Json{{"limits", {{"five_hour", {{"reset", 0}}}}}}, ""},
        {"empty model skipped", Json{{"model", ""}, {"ctx", 0.5}}, "ctx 0%"},
        {"wrong types ignored", Json{{"model", 5}, {"limits", "x"}, {"ctx", "n/a"}}, ""},
    };
    for (const auto& c : cases) {
        const auto rec = c.rec ? std::optional<SessionRecord>(SessionRecord(*c.rec)) : std::nullopt;
        EXPECT_EQ(StatusLine::defaultLine(rec, now), c.expected) << c.desc;
    }
}

TEST(RunChain, Output) {
    struct Case {
        const char* desc;
        std::string command;
        std::string input;
        std::string expected;
    };
    const std::string hook = HookInput().session("s").cost(1).text() + "\n\n";
    const Case cases[] = {
        {"cat echoes the input byte for byte", "cat", "a\x01\xC3\xA9 b", "a\x01\xC3\xA9 b"},
        {"cat of hook input less trailing newlines", "cat", hook, hook.substr(0, hook.size() - 2)},
        {"trailing newlines removed", "printf 'a\\n\\n\\n'", "", "a"},
        {"inner newline kept", "printf 'x\\n y'", "", "x\n y"},
        {"trailing blanks kept", "printf 'x  \\n'", "", "x  "},
        {"failing command prints what it wrote", "echo partial; exit 3", "", "partial"},
        {"failing command without output", "false", "", ""},
        {"unknown command", "no-such-command-pellux", "", ""},
        {"stderr is discarded", "echo oops >&2; echo ok", "", "ok"},
        {"empty input is empty", "wc -c | tr -d ' '", "", "0"},
        {"command ignoring its input", "echo fine", std::string(1 << 20, 'x'), "fine"},
        {"large input and output both ways", "cat", std::string(3 << 20, 'y'), std::string(3 << 20, 'y')},
        {"invalid UTF-8 replaced", "printf 'a\\377b'", "", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusLine::runChain(c.command, c.input, quick), c.expected) << c.desc;
}

double secondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RunChain, NothingKeepsTheHookPastTheKillDeadline) {
    struct Case {
        const char* desc;
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {"slow command is terminated", "sleep 30", ""},
        {"background child holding the pipe", "sleep 60 & echo hi", "hi"},
        {"command ignoring SIGTERM", "trap '' TERM; echo started; sleep 60", "started"},
        {"detached grandchild ignoring SIGTERM holding the pipe", "(trap '' TERM; sleep 60) & echo x", "x"},
        {"shell closes output but keeps running", "echo early; exec >&-; sleep 60", "early"},
        {"command never reading a large input", "sleep 60", ""},
    };
    for (const auto& c : cases) {
        std::string output;
        const std::string input = c.desc == std::string("command never reading a large input")
                                      ? std::string(4 << 20, 'z')
                                      : std::string("{}");
        const double seconds = secondsOf([&] { output = StatusLine::runChain(c.command, input, quick); });
        EXPECT_EQ(output, c.expected) << c.desc;
        EXPECT_LT(seconds, quick.killAfter + 1.0) << c.desc;
    }
}

TEST(RunChain, ChainDiesWithTheHook) {
    test::TempDir dir;
    const auto pidFile = dir / "pid";
    // A hook process runs a chain whose grandchild records its pid, then
    // the hook is terminated the way Claude Code cancels a stale one.
    const pid_t hook = ::fork();
    if (hook == 0) {
        StatusLine::runChain("sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 60'; sleep 60", "", {30, 31});
        ::_exit(0);
    }
    pid_t grandchild = 0;
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
        ::usleep(10000);
        std::ifstream in(pidFile);
        in >> grandchild;
    }
    ASSERT_GT(grandchild, 0);
    ::kill(hook, SIGTERM);
    int status = 0;
    ::waitpid(hook, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the hook still dies of the signal";
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) {
            // A zombie waiting for init counts as gone.
            std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            gone = state == "Z" || !stat;
        }
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "the chained command was orphaned";
    if (!gone) ::kill(grandchild, SIGKILL);
}

class StatusLineMainTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Env env{dir / "home", dir / "claude", dir / "codex"};

    std::string run(const std::optional<std::string>& chain, const std::string& input) {
        std::string printed;
        int calls = 0;
        StatusLine::main(chain, env, input, [&](std::string_view text) {
            printed += text;
            ++calls;
        }, quick);
        EXPECT_EQ(calls, 1);
        return printed;
    }
};

TEST_F(StatusLineMainTest, BuiltInLineAfterRecording) {
    const auto input = HookInput().session("s1").model("Opus 4.1").ctx(40).fiveHour(37, now + 99999999).text();
    EXPECT_EQ(run(std::nullopt, input), "Opus 4.1 \xC2\xB7 5h 37% \xC2\xB7 ctx 40%\n");
    EXPECT_TRUE(std::filesystem::exists(env.sessionsDir() / "s1.json"));
}

TEST_F(StatusLineMainTest, BadInputStillPrintsALine) {
    for (const std::string input : {"", "not json", "[1]", "\"s\"", "{}", "{\"session_id\":\"\"}"})
        EXPECT_EQ(run(std::nullopt, input), "pellux\n") << input;
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir()));
}

TEST_F(StatusLineMainTest, ChainGetsTheUnalteredInputAndTheRecordIsStillWritten) {
    const std::string input = HookInput().session("s2").cost(0.5).text();
    EXPECT_EQ(run(std::string("cat"), input), input + "\n");
    const auto rec = JSONFile::readDict(env.sessionsDir() / "s2.json");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["cost_total"], 0.5);
}

TEST_F(StatusLineMainTest, EmptyInputWithChain) {
    EXPECT_EQ(run(std::string("wc -c | tr -d ' '"), ""), "0\n");
    EXPECT_EQ(run(std::string("no-such-command-pellux"), ""), "\n");
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir()));
}

} // namespace
} // namespace pellux
