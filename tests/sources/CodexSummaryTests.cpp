#include "sources/CodexSummary.hpp"

#include <gtest/gtest.h>

#include "support/CodexLog.hpp"
#include "support/CodexPrinters.hpp"
#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

using test::CodexLog;

constexpr double day = 86400;
// Wednesday 2024-05-15 12:00:00 UTC.
constexpr double noon = 1715774400;

Json window(double pct, double minutes, double resetsIn) {
    return {{"used_percent", pct}, {"window_minutes", minutes}, {"resets_in_seconds", resetsIn}};
}

/// Days are local days: the tests read them in UTC.
class CodexSummaryTest : public ::testing::Test {
protected:
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
};

TEST_F(CodexSummaryTest, OlderReadingNeverReplacesANewerOne) {
    CodexSummary summary;
    summary.apply(CodexLog::tokenCount(noon, 10, {{"primary", window(50, 300, 0)}}), 0);
    summary.apply(CodexLog::tokenCount(noon - 100, 20, {{"primary", window(80, 300, 0)}}), 0);
    EXPECT_EQ(summary.limits, (std::vector<Limit>{Limit("5h", "5-hour", 50.0, noon, 18000)}));
    EXPECT_EQ(summary.limitsTS, noon);
    EXPECT_EQ(summary.tokens, 20) << "its tokens still count";

    summary.apply(CodexLog::tokenCount(noon + 50, 30), 0);
    EXPECT_EQ(summary.limitsTS, noon) << "an event without readings keeps the last ones";

    summary.apply(CodexLog::tokenCount(noon, 40, {{"primary", window(60, 300, 0)}}), 0);
    EXPECT_EQ(summary.limits.at(0).pct, 60.0) << "an equally old reading is the later word";
}

TEST_F(CodexSummaryTest, AModelsOwnBucketNeverReplacesTheAccountsLimits) {
    // A model with a bucket of its own interleaves its readings with the
    // account's in the same log; the account's windows must not jump to it.
    const auto reading = [](const Json& id, double five, double week) {
        Json limits = {{"primary", window(five, 300, 600)}, {"secondary", window(week, 10080, 6000)}};
        if (!id.is_null()) limits["limit_id"] = id;
        return limits;
    };
    CodexSummary summary;
    summary.apply(CodexLog::tokenCount(noon, 10, reading("codex", 12, 30)), 0);
    summary.apply(CodexLog::tokenCount(noon + 10, 20, reading("codex_bengalfox", 80, 90)), 0);
    summary.apply(CodexLog::tokenCount(noon + 20, 30, reading(nullptr, 14, 31)), 0);
    summary.apply(CodexLog::tokenCount(noon + 30, 40, reading("codex_bengalfox", 85, 91)), 0);
    EXPECT_EQ(summary.limits, (std::vector<Limit>{Limit("5h", "5-hour", 14.0, noon + 620, 18000),
                                                  Limit("7d", "Week", 31.0, noon + 6020, 604800)}))
        << "the default bucket's newest reading";
    EXPECT_EQ(summary.limitsTS, noon + 20);
}

TEST_F(CodexSummaryTest, ApplyReadsOnlyTheEventsItKnows) {
    struct Case {
        const char* desc;
        std::vector<std::string> lines;
        CodexSummary expected;
    };
    const Case cases[] = {
        {"session meta nested under meta",
         {R"({"type":"session_meta","payload":{"meta":{"cwd":"/w/a","model":"gpt-5"}}})"},
         {.cwd = "/w/a", .model = "gpt-5"}},
        {"session meta in the payload", {CodexLog::sessionMeta(noon, "/w/b", "o3")}, {.cwd = "/w/b", .model = "o3"}},
        {"turn context replaces both",
         {CodexLog::sessionMeta(noon, "/w/a", "o3"), CodexLog::turnContext(noon, "/w/c", "gpt-5-codex")},
         {.cwd = "/w/c", .model = "gpt-5-codex"}},
        {"empty texts and other types replace nothing",
         {CodexLog::sessionMeta(noon, "/w/a", "o3"), CodexLog::turnContext(noon, "", ""),
          R"({"type":"turn_context","payload":{"cwd":5,"model":["x"]}})"},
         {.cwd = "/w/a", .model = "o3"}},
        {"the payload's kind makes a token event",
         {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":5}}}})"},
         {.tokens = 5, .lastByDay = {{"2024-05-15", 5}}}},
        {"without a payload the object's own kind counts",
         {R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":3,"output_tokens":4}}})"},
         {.tokens = 7, .lastByDay = {{"2024-05-15", 7}}}},
        {"the day comes from the timestamp, else the fallback time",
         {CodexLog::tokenCount(noon - day, 10),
          R"({"timestamp":"soon","type":"event_msg",)"
          R"("payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":20}}}})"},
         {.tokens = 20, .lastByDay = {{"2024-05-14", 10}, {"2024-05-15", 20}}}},
        {"an event without a total keeps the last one",
         {CodexLog::tokenCount(noon, 10), CodexLog::tokenCount(noon, std::nullopt)},
         {.tokens = 10, .lastByDay = {{"2024-05-15", 10}}}},
        {"text naming an event that is no JSON object",
         {"token_count", R"({"type":"token_count")", R"(["session_meta"])", R"("turn_context")", ""},
         {}},
        {"a reply that mentions an event is no event", {CodexLog::response(noon, 300, "token_count")}, {}},
        {"names are matched in the raw bytes, before parsing",
         {R"({"type":"event_msg",)"
          R"("payload":{"type":"token\u005fcount","info":{"total_token_usage":{"total_tokens":9}}}})"},
         {}},
    };
    for (const auto& c : cases) {
        CodexSummary summary;
        for (const auto& line : c.lines) summary.apply(line, noon);
        EXPECT_EQ(summary, c.expected) << c.desc;
    }
}

TEST_F(CodexSummaryTest, TotalTokens) {
    struct Case {
        const char* desc;
        Json payload;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"total_tokens wins", {{"info", {{"total_token_usage", {{"total_tokens", 1500}, {"input_tokens", 1}}}}}}, 1500},
        {"numeric text", {{"info", {{"total_token_usage", {{"total_tokens", "1500"}}}}}}, 1500},
        {"input plus output",
         {{"info", {{"total_token_usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}}}},
         1500},
        {"output alone", {{"info", {{"total_token_usage", {{"output_tokens", 300}}}}}}, 300},
        {"no counts", {{"info", {{"total_token_usage", {{"cached_input_tokens", 3}}}}}}, std::nullopt},
        {"info null", {{"info", nullptr}}, std::nullopt},
        {"usage not an object", {{"info", {{"total_token_usage", 1500}}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CodexSummary::totalTokens(c.payload), c.expected) << c.desc;
}

TEST_F(CodexSummaryTest, RateLimits) {
    constexpr double T = 1700000000;
    struct Case {
        const char* desc;
        Json rateLimits;
        std::vector<Limit> expected;
        bool flatToo = true; // the same windows written as prefixed members read the same
    };
    const Case cases[] = {
        {"flat members, reset relative to the event",
         {{"primary_used_percent", 42}, {"primary_window_minutes", 300}, {"primary_resets_in_seconds", 600}},
         {Limit("5h", "5-hour", 42.0, T + 600, 18000)},
         false},
        {"both windows, absolute resets",
         {{"primary", {{"used_percent", 10}, {"window_minutes", 300}, {"resets_at", "2023-11-14T23:13:20Z"}}},
          {"secondary", {{"used_percent", 55.5}, {"window_minutes", 10080}, {"resets_at", 1700400000}}}},
         {Limit("5h", "5-hour", 10.0, T + 3600, 18000), Limit("7d", "Week", 55.5, 1700400000, 604800)}},
        {"reset_after_seconds, cut to whole seconds",
         {{"primary", {{"used_percent", 1}, {"window_minutes", 1440}, {"reset_after_seconds", 90.9}}}},
         {Limit("24h", "24-hour", 1.0, T + 90, 86400)}},
        {"a zero resets_at gives way to a relative one",
         {{"primary", {{"used_percent", 3}, {"resets_at", 0}, {"resets_in_seconds", 60}}}},
         {Limit("lim", "Limit", 3.0, T + 60, 0)}},
        {"no reset and no window known", {{"primary", {{"used_percent", 3}}}}, {Limit("lim", "Limit", 3.0, 0, 0)}},
        {"a window without a used percentage is left out",
         {{"primary", {{"window_minutes", 300}}}, {"secondary", {{"used_percent", "7"}, {"window_minutes", 10080}}}},
         {Limit("7d", "Week", 7.0, 0, 604800)}},
        {"a nested window hides prefixed members",
         {{"primary", {{"used_percent", 1}}}, {"primary_used_percent", 99}},
         {Limit("lim", "Limit", 1.0, 0, 0)},
         false},
        {"not an object", Json::array({1, 2}), {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodexSummary::parseRateLimits({{"rate_limits", c.rateLimits}}, T), c.expected) << c.desc;
        if (c.flatToo) {
            EXPECT_EQ(CodexSummary::parseRateLimits({{"rate_limits", CodexLog::flattened(c.rateLimits)}}, T),
                      c.expected)
                << c.desc << ", written flat";
        }
    }
    EXPECT_TRUE(CodexSummary::parseRateLimits(Json::object(), T).empty()) << "no rate_limits";
}

TEST_F(CodexSummaryTest, WindowLabels) {
    struct Case {
        std::optional<double> minutes;
        std::string key;
        std::string label;
    };
    const Case cases[] = {
        {std::nullopt, "lim", "Limit"}, {0, "lim", "Limit"},      {-300, "lim", "Limit"},   {300, "5h", "5-hour"},
        {270, "5h", "5-hour"},          {330, "5h", "5-hour"},    {10080, "7d", "Week"},    {9360, "7d", "Week"},
        {10800, "7d", "Week"},          {1440, "24h", "24-hour"}, {2880, "2d", "2-day"},    {60, "1h", "1-hour"},
        {90, "2h", "2-hour"},           {3600, "3d", "3-day"},    {43200, "30d", "30-day"},
    };
    for (const auto& c : cases) {
        const auto minutes = c.minutes ? std::to_string(*c.minutes) : "absent";
        EXPECT_EQ(CodexSummary::windowLabel(c.minutes), (CodexSummary::WindowLabel{c.key, c.label}))
            << "minutes " << minutes;
    }
}

TEST_F(CodexSummaryTest, ManyLinesAtOnceReadAsEachAlone) {
    const std::string meta = CodexLog::sessionMeta(noon - 60, "/w/app", "o3");
    const std::string context = CodexLog::turnContext(noon - 50, "/w/lib", "gpt-5-codex");
    const std::string tokens = CodexLog::tokenCount(noon - 40, 100, {{"primary", window(20, 300, 60)}});
    const std::string later = CodexLog::tokenCount(noon - 30, 250);
    const std::string reply = CodexLog::response(noon - 45, 3000);
    const std::string mention = CodexLog::response(noon - 44, 300, "token_count");
    struct Case {
        const char* desc;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"events first and last", {meta, reply, tokens, reply, later}},
        {"events side by side", {meta, context, tokens, later}},
        {"empty lines and replies between", {"", reply, "", tokens, "", "", mention, later, ""}},
        {"a reply that only mentions an event", {reply, mention, reply}},
        {"one line", {tokens}},
        {"nothing but replies", {reply, reply}},
    };
    for (const auto& c : cases) {
        CodexSummary each;
        std::string block;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            each.apply(c.lines[i], noon);
            block += (i == 0 ? "" : "\n") + c.lines[i];
        }
        CodexSummary together;
        together.applyLines(block, noon);
        EXPECT_EQ(together, each) << c.desc;
    }
}

} // namespace
} // namespace pellux
