// What users ask of their limits, end to end as users run it: the real
// `pellux statusline` fed Claude Code's hook input, pellux-app reading what it
// wrote and feeding the virtual display, its panel and its /metrics.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "PanelProcess.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/RunProgram.hpp"
#include "support/JsonFields.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

using test::field;
using test::list;

class LimitsEndToEnd : public ::testing::Test {
protected:
    // HOME points into the temporary directory, and CLAUDE_CONFIG_DIR and CODEX_HOME are cleared,
    // so nothing in the environment names those folders. TZ and PATH are fixed for both programs.
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", home.string());
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
        vars.set("TZ", "UTC");
        vars.set("PATH", "/usr/bin:/bin");
        // The virtual display has to start before the config is written, because the config names
        // its serial path. Port 0 on the web side lets the system pick a free port.
        display.emplace(std::vector<std::string>{"--serial", "--web", "127.0.0.1:0"});
        JSONFile::write({{"profile", "Ada"}, {"transport", "serial"}, {"serial_port", display->serialPath()}},
                        home / "config.json", true, true);
    }

    /// Claude Code calling the hook with `input`, as it does after a reply.
    void hook(const Json& input) const {
        // Runs the real CLI with the hook input on standard input. A non-zero exit fails the test
        // and shows its standard error.
        const auto result = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input.dump());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
    }

    void startEngine() {
        engine.emplace();
        // Keeps everything after the first "token=" in the link and sends it as the Bearer token
        // in get().
        token = engine->link().substr(engine->link().find("token=") + 6);
    }

    test::HttpReply get(const std::string& path) const {
        std::string hostPort = engine->url().substr(std::string("http://").size());
        hostPort.pop_back();
        return test::httpExchange(hostPort, "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
    }

    Json panel(const std::string& path) const {
        const auto reply = get(path);
        // A non-200 reply or a body that is not JSON gives null, so callers' checks fail instead
        // of throwing.
        return reply.status == 200 ? JSONFile::parse(reply.body).value_or(Json()) : Json();
    }

    std::string log() const {
        std::ifstream in(home / "bridge.log");
        // Reads the whole bridge.log, or gives "" when it does not exist yet.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::optional<test::DisplayProcess> display;
    std::optional<test::PanelProcess> engine;
    std::string token;
};

std::vector<std::string> keysOf(const Json& limits, const char* key) {
    std::vector<std::string> keys;
    if (limits.is_array())
        for (const auto& limit : limits) keys.push_back(stringMember(limit, key).value_or("?"));
    return keys;
}


/// The hook input of the README's fixture, its reset times moved to just
/// ahead of `now` so that every window is current.
Json everyWindow(double now) {
    std::ifstream in(PELLUX_EVERY_WINDOW_FIXTURE);
    // An unreadable fixture gives null, which the test's is_object check reports.
    Json hook = JSONFile::parse(std::string(std::istreambuf_iterator<char>(in), {})).value_or(Json());
    // Truncates to whole seconds. For now = 1000000000.7 and three hours ahead, this gives
    // 1000010800.
    const auto at = [&](double ahead) { return static_cast<std::int64_t>(now + ahead); };
    hook["rate_limits"]["five_hour"]["resets_at"] = at(3 * 3600);
    hook["rate_limits"]["seven_day"]["resets_at"] = at(4 * 86400);
    hook["rate_limits"]["seven_day_opus"]["resets_at"] = at(4 * 86400);
    hook["rate_limits"]["spend_limit"]["resets_at"] = at(20 * 86400);
    return hook;
}

TEST_F(LimitsEndToEnd, AnExtraWindowAndASpendLimitReachTheBoardThePanelAndMetrics) {
    const Json input = everyWindow(currentTime());
    ASSERT_TRUE(input.is_object()) << "the fixture reads as JSON";
    hook(input);
    startEngine();

    Json board;
    const std::vector<std::string> expected = {"5h", "7d", "7d-op", "spend"};
    // Polls the virtual display for up to 20 seconds until it shows one account with the four
    // limits in this order.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            board = display->state();
            const Json accounts = list(field(board, "document"), "acc");
            return accounts.size() == 1 && keysOf(list(accounts[0], "lim"), "k") == expected;
        },
        20))
        << board.dump();
    const Json& limits = board["document"]["acc"][0]["lim"];
    ASSERT_EQ(keysOf(limits, "k"), expected);
    EXPECT_EQ(limits[2]["l"], "Opus week");
    EXPECT_EQ(limits[2]["p"], 48.0);
    EXPECT_EQ(limits[3]["l"], "Spend limit");
    // "p" is a percentage: 12.40 / 50 = 24.8.
    EXPECT_EQ(limits[3]["p"], 24.8) << "$12.40 of $50";

    Json shown;
    for (const auto& account : list(panel("/api/state"), "accounts"))
        if (field(account, "id") == "claude:ada") shown = account;
    ASSERT_TRUE(shown.is_object()) << panel("/api/state").dump();
    EXPECT_EQ(keysOf(shown["limits"], "key"), expected);
    const Json& spend = shown["limits"][3];
    EXPECT_EQ(spend["spentUsd"], 12.4);
    EXPECT_EQ(spend["limitUsd"], 50.0);
    EXPECT_EQ(spend["period"], "month");

    const auto metrics = get("/metrics");
    ASSERT_EQ(metrics.status, 200);
    // Metrics give ratios from 0 to 1 (48 % gives 0.48, 24.8 % gives 0.248). Each line has to end
    // with a newline.
    for (const std::string line : {
             R"(pellux_limit_used_ratio{account="claude:ada",provider="Claude",window="7d-op"} 0.48)",
             R"(pellux_limit_used_ratio{account="claude:ada",provider="Claude",window="spend"} 0.248)",
             R"(pellux_spend_limit_usd{account="claude:ada",provider="Claude",window="spend"} 50)",
             R"(pellux_spend_limit_used_usd{account="claude:ada",provider="Claude",window="spend"} 12.4)",
         })
        EXPECT_NE(metrics.body.find(line + "\n"), std::string::npos) << line << "\n" << metrics.body;
    const std::string promtool = "/usr/bin/promtool";
    // When promtool is missing, the test is skipped only after the checks above have already run.
    if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";
    const auto checked = test::runProgram(promtool, {"check", "metrics"}, metrics.body);
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
}

TEST_F(LimitsEndToEnd, AResetIsAnnouncedWithoutANewReadingAndOnlyOnce) {
    const double now = currentTime();
    // Nearly used up, resetting in a few seconds (room for a slow start under
    // the sanitizers: a reset that passed before the engine's first look is
    // rightly never announced); the week is full for days.
    hook(Json{{"session_id", "s1"},
              {"model", {{"display_name", "Opus 4.1"}}},
              {"cost", {{"total_cost_usd", 0.5}}},
              {"rate_limits",
               {{"five_hour", {{"used_percentage", 97}, {"resets_at", static_cast<std::int64_t>(now) + 15}}},
                {"seven_day", {{"used_percentage", 100}, {"resets_at", static_cast<std::int64_t>(now) + 2 * 86400}}}}}});
    startEngine();
    const std::string notice = "alert: Claude 5-hour limit has reset but Week is still at 100 % until ";
    // Allows up to 60 seconds for the reset, due about 15 seconds after the hook call, to be
    // announced in the log.
    EXPECT_TRUE(test::waitUntil([&] { return log().find(notice) != std::string::npos; }, 60)) << log();

    // A restart after the reset says nothing more about it.
    ASSERT_TRUE(engine->stop().has_value());
    engine.reset();
    startEngine();
    (void)panel("/api/state");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string text = log();
    // The notice was found earlier, so first and last positions being equal means it appears
    // exactly once.
    EXPECT_EQ(text.find(notice), text.rfind(notice)) << text;
}

} // namespace
} // namespace pellux
