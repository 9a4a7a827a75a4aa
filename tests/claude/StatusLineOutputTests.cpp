/*
 * Tests the output side of StatusLine. defaultLine builds the built-in line from a session record
 * at a given time. runChain runs a shell command with the hook input on its standard input, under
 * Watchdog limits, and returns what it printed. main ties these together: it records the session,
 * picks the chained or built-in line and prints it through a callback exactly once. Time comes
 * from a fixed value throughout, so reset checks do not depend on the clock.
 */
#include <gtest/gtest.h>

#include "claude/StatusLine.hpp"
#include "foundation/JSONFile.hpp"
#include "support/HookInput.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::HookInput;

// Every test in this file reads time from this value.
constexpr double now = 1791799200;
// Short Watchdog limits so a command that keeps running ends the call quickly; the last RunChain
// case relies on them.
constexpr Watchdog::Limits quick{0.5, 1.0};

TEST(DefaultLine, Segments) {
    struct Case {
        const char* desc;
        std::optional<Json> rec;
        std::string expected;
    };
    // A reset one hour ahead keeps a window in the line.
    const Json future = now + 3600;
    // Percentages are printed as whole numbers, for example 41.6 as 42 and 37.2 as 37. No record
    // prints the tool's name, while an empty record prints nothing. A reset at or before now drops
    // the window, and a reset of 0 keeps it.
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
        // Each case's JSON becomes a SessionRecord the way a stored record would.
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
    // Two trailing newlines are added so the cat case shows that they are stripped from the
    // output.
    const std::string hook = HookInput().session("s").cost(1).text() + "\n\n";
    // A failing or unknown command still returns what it wrote, possibly nothing, and output that
    // arrived before the limit is kept.
    const Case cases[] = {
        {"cat of hook input less trailing newlines", "cat", hook, hook.substr(0, hook.size() - 2)},
        {"trailing newlines removed", "printf 'a\\n\\n\\n'", "", "a"},
        {"inner newline kept", "printf 'x\\n y'", "", "x\n y"},
        {"trailing blanks kept", "printf 'x  \\n'", "", "x  "},
        {"failing command prints what it wrote", "echo partial; exit 3", "", "partial"},
        {"failing command without output", "false", "", ""},
        {"unknown command", "no-such-command-pellux", "", ""},
        {"invalid UTF-8 replaced", "printf 'a\\377b'", "", "a\xEF\xBF\xBD" "b"},
        {"what arrived before the limit", "sleep 60 & echo hi", "", "hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusLine::runChain(c.command, c.input, quick), c.expected) << c.desc;
}

class StatusLineMainTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Home, claude and codex directories all sit in the temporary directory, so session files stay
    // there.
    Env env{dir / "home", dir / "claude", dir / "codex"};

    std::string run(const std::optional<std::string>& chain, const std::string& input) {
        std::string printed;
        int calls = 0;
        // The callback counts its calls; main must print exactly once, whatever the input.
        StatusLine::main(chain, env, input, [&](std::string_view text) {
            printed += text;
            ++calls;
        }, quick, Clock([] { return now; }));
        EXPECT_EQ(calls, 1);
        return printed;
    }
};

TEST_F(StatusLineMainTest, BuiltInLineAfterRecordingAtTheClocksTime) {
    const auto input = HookInput().session("s1").model("Opus 4.1").ctx(40).fiveHour(37, now + 1).sevenDay(12, now).text();
    // The weekly reset equals now, so it counts as passed and its segment is left out.
    EXPECT_EQ(run(std::nullopt, input), "Opus 4.1 \xC2\xB7 5h 37% \xC2\xB7 ctx 40%\n") << "the weekly window has just reset";
    const auto rec = JSONFile::readDict(env.sessionsDir() / "s1.json");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["seen"], now);
}

TEST_F(StatusLineMainTest, BadInputStillPrintsALine) {
    // Each input either fails to parse, is not an object or has no usable session id, so only the
    // fallback line is printed and no session directory is made.
    for (const std::string input : {"", "not json", "[1]", "\"s\"", "{}", "{\"session_id\":\"\"}"})
        EXPECT_EQ(run(std::nullopt, input), "pellux\n") << input;
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir()));
}

TEST_F(StatusLineMainTest, ChainGetsTheUnalteredInputAndTheRecordIsStillWritten) {
    const std::string input = HookInput().session("s2").cost(0.5).text();
    // The chained command gets the input unchanged, and main adds the newline after the command's
    // output.
    EXPECT_EQ(run(std::string("cat"), input), input + "\n");
    const auto rec = JSONFile::readDict(env.sessionsDir() / "s2.json");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["cost_total"], 0.5);
}

TEST_F(StatusLineMainTest, EmptyInputWithChain) {
    // An empty input still runs the chain, which sees zero bytes; an unknown command prints an
    // empty line.
    EXPECT_EQ(run(std::string("wc -c | tr -d ' '"), ""), "0\n");
    EXPECT_EQ(run(std::string("no-such-command-pellux"), ""), "\n");
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir()));
}

} // namespace
} // namespace pellux
