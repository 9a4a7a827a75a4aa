/*
 * Checks CodexSummary, which folds session log lines into a running summary: cwd and model, the
 * last token total per day, the account's rate-limit windows, per-model buckets, credits and plan.
 * The tests build lines with CodexLog and feed them through apply or applyLines, or call the
 * static parsers parseRateLimits, totalTokens and windowLabel directly, then compare whole values.
 * Each reading carries its own timestamp, and most expectations turn on that ordering: a strictly
 * older reading never overwrites newer state, while an equally old one does. Export through
 * toJSON, fromJSON and shifted is checked for round trips and for lenient reading of older or
 * malformed data.
 */
#include "sources/CodexSummary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/CodexLog.hpp"
#include "support/CodexPrinters.hpp"
#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

using test::CodexLog;

// Seconds in one day; subtracting it from noon moves a token event onto the previous calendar day
// in UTC.
constexpr double day = 86400;
// Wednesday 2024-05-15 12:00:00 UTC.
constexpr double noon = 1715774400;

// Builds one nested rate-limit window. window_minutes becomes seconds (300 gives 18000), and
// resets_in_seconds is counted from the event's own timestamp.
Json window(double pct, double minutes, double resetsIn) {
    return {{"used_percent", pct}, {"window_minutes", minutes}, {"resets_in_seconds", resetsIn}};
}

/// Days are local days: the tests read them in UTC.
class CodexSummaryTest : public ::testing::Test {
protected:
    // Setting TZ here makes day keys like "2024-05-15" the same on every machine that runs the
    // tests.
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
};

TEST_F(CodexSummaryTest, OlderReadingNeverReplacesANewerOne) {
    CodexSummary summary;
    // A 50 percent reading of a 300-minute window that resets 0 seconds after noon yields
    // Limit("5h", "5-hour", 50, noon, 18000).
    summary.apply(CodexLog::tokenCount(noon, 10, {{"primary", window(50, 300, 0)}}), 0);
    // This event is 100 seconds older, so its 80 percent is ignored for limits, but its token
    // total of 20 still replaces 10.
    summary.apply(CodexLog::tokenCount(noon - 100, 20, {{"primary", window(80, 300, 0)}}), 0);
    EXPECT_EQ(summary.limits, (std::vector<Limit>{Limit("5h", "5-hour", 50.0, noon, 18000)}));
    EXPECT_EQ(summary.limitsTS, noon);
    EXPECT_EQ(summary.tokens, 20) << "its tokens still count";

    summary.apply(CodexLog::tokenCount(noon + 50, 30), 0);
    EXPECT_EQ(summary.limitsTS, noon) << "an event without readings keeps the last ones";

    // This reading has the same timestamp as the stored one, so the later call wins the tie and 60
    // replaces 50.
    summary.apply(CodexLog::tokenCount(noon, 40, {{"primary", window(60, 300, 0)}}), 0);
    EXPECT_EQ(summary.limits.at(0).pct, 60.0) << "an equally old reading is the later word";
}

TEST_F(CodexSummaryTest, AModelsOwnBucketNeverReplacesTheAccountsLimits) {
    // A model with a bucket of its own interleaves its readings with the
    // account's in the same log; the account's windows must not jump to it.
    const auto reading = [](const Json& id, double five, double week) {
        // Each reading has a 5-hour window that resets 600 s after its event. It also has a week
        // window of 10080 minutes (604800 s) that resets 6000 s after the event.
        Json limits = {{"primary", window(five, 300, 600)}, {"secondary", window(week, 10080, 6000)}};
        if (!id.is_null()) limits["limit_id"] = id;
        return limits;
    };
    CodexSummary summary;
    summary.apply(CodexLog::tokenCount(noon, 10, reading("codex", 12, 30)), 0);
    summary.apply(CodexLog::tokenCount(noon + 10, 20, reading("codex_bengalfox", 80, 90)), 0);
    // With no limit_id this reading belongs to the account. At noon + 20 its resets land at noon +
    // 620 and noon + 6020, which the expectation below checks.
    summary.apply(CodexLog::tokenCount(noon + 20, 30, reading(nullptr, 14, 31)), 0);
    // Although this bucketed reading is the newest, it must leave the account's limits and
    // limitsTS at the noon + 20 reading.
    summary.apply(CodexLog::tokenCount(noon + 30, 40, reading("codex_bengalfox", 85, 91)), 0);
    EXPECT_EQ(summary.limits, (std::vector<Limit>{Limit("5h", "5-hour", 14.0, noon + 620, 18000),
                                                  Limit("7d", "Week", 31.0, noon + 6020, 604800)}))
        << "the default bucket's newest reading";
    EXPECT_EQ(summary.limitsTS, noon + 20);
}

// Builds a reading tagged with a bucket id and, when non-empty, a display name; only a primary
// 5-hour window is set.
Json bucketReading(const std::string& id, const std::string& name, double five) {
    Json limits = {{"limit_id", id}, {"primary", window(five, 300, 600)}};
    if (!name.empty()) limits["limit_name"] = name;
    return limits;
}

TEST_F(CodexSummaryTest, EachBucketKeepsItsOwnNewestReading) {
    CodexSummary summary;
    summary.apply(CodexLog::tokenCount(noon, 10, bucketReading("codex_bengalfox", "GPT-5.1-Codex-Max", 40)), 0);
    // An empty id counts as the account's own bucket, not as a new one.
    summary.apply(CodexLog::tokenCount(noon + 10, 10, bucketReading("", "", 5)), 0);
    summary.apply(CodexLog::tokenCount(noon + 20, 10, bucketReading("codex_bengalfox", "", 45)), 0);
    // noon + 5 is older than the bucket's noon + 20 reading, so 99 never replaces 45.
    summary.apply(CodexLog::tokenCount(noon + 5, 10, bucketReading("codex_bengalfox", "", 99)), 0);
    // This reading has no id but does have a name, and the expectation shows the bucket keyed by
    // the name "Other". Its 60 minutes give "1h", with a reset at noon + 30 + 60 = noon + 90.
    summary.apply(CodexLog::tokenCount(noon + 30, 10, {{"limit_name", "Other"}, {"primary", window(7, 60, 60)}}), 0);
    // The name "Codex" marks the account itself, so 6 percent becomes the account's limit,
    // resetting at noon + 40 + 60 = noon + 100.
    summary.apply(CodexLog::tokenCount(noon + 40, 10, {{"limit_name", "Codex"}, {"primary", window(6, 300, 60)}}), 0);

    EXPECT_EQ(summary.limits, std::vector<Limit>{Limit("5h", "5-hour", 6.0, noon + 100, 18000)})
        << "an empty id and a name of \"Codex\" are the account's own bucket";
    EXPECT_EQ(summary.limitsTS, noon + 40);
    // The bengalfox bucket keeps the name from its first reading, even though later readings sent
    // none. It also keeps 45 from noon + 20.
    const std::vector<CodexSummary::Bucket> expected = {
        {"codex_bengalfox", "GPT-5.1-Codex-Max", {Limit("5h", "5-hour", 45.0, noon + 620, 18000)}, noon + 20},
        {"Other", "Other", {Limit("1h", "1-hour", 7.0, noon + 90, 3600)}, noon + 30},
    };
    EXPECT_EQ(summary.buckets, expected) << "an older reading changes nothing; a name once sent is kept";
}

TEST_F(CodexSummaryTest, BucketsAreBounded) {
    // Hundreds of distinct ids: the newest ones stand, never more than the bound.
    CodexSummary summary;
    // Ids m0 to m299 arrive one second apart at noon + i. The newest maxBuckets of them are
    // therefore those stamped noon + 300 - maxBuckets or later.
    for (int i = 0; i < 300; ++i)
        summary.apply(CodexLog::tokenCount(noon + i, 10, bucketReading("m" + std::to_string(i), "", i % 100)), 0);
    ASSERT_EQ(summary.buckets.size(), CodexSummary::maxBuckets);
    for (const auto& bucket : summary.buckets) EXPECT_GE(bucket.ts, noon + 300 - CodexSummary::maxBuckets) << bucket.id;
    // noon - 1 predates every kept bucket once the list is full, so this new id must not evict any
    // of them.
    summary.apply(CodexLog::tokenCount(noon - 1, 10, bucketReading("late", "", 1)), 0);
    const auto late = [](const auto& b) { return b.id == "late"; };
    EXPECT_FALSE(std::any_of(summary.buckets.begin(), summary.buckets.end(), late))
        << "a reading older than every kept bucket takes no place";
}

TEST_F(CodexSummaryTest, CreditsAndPlanComeFromTheNewestEventThatCarriedThem) {
    // Builds a reading whose credits and plan_type members are present only when given non-null
    // values.
    const auto withCredits = [](const Json& credits, const Json& plan) {
        Json limits = {{"primary", window(1, 300, 60)}};
        if (!credits.is_null()) limits["credits"] = credits;
        if (!plan.is_null()) limits["plan_type"] = plan;
        return limits;
    };
    CodexSummary summary;
    EXPECT_FALSE(summary.credits);
    // The balance arrives as the text "12.50" and is read as the number 12.5.
    summary.apply(CodexLog::tokenCount(noon, 10, withCredits({{"has_credits", true}, {"balance", "12.50"}}, "pro")), 0);
    summary.apply(CodexLog::tokenCount(noon + 10, 10, withCredits(nullptr, nullptr)), 0);
    EXPECT_EQ(summary.credits, (Account::Credits{true, false, 12.5})) << "an event without them keeps them";
    EXPECT_EQ(summary.creditsTS, noon);
    EXPECT_EQ(summary.planType, "pro");
    // This event is ten seconds older than the stored credits and plan, so neither "plus" nor
    // unlimited credits take effect.
    summary.apply(CodexLog::tokenCount(noon - 10, 10, withCredits({{"unlimited", true}}, "plus")), 0);
    EXPECT_EQ(summary.planType, "pro") << "an older event changes nothing";
    // This newer event replaces credits, but its empty plan_type leaves planType and planTS
    // untouched.
    summary.apply(CodexLog::tokenCount(noon + 20, 10, withCredits({{"has_credits", true}, {"balance", "abc"}}, "")), 0);
    EXPECT_EQ(summary.credits, (Account::Credits{true, false, std::nullopt})) << "an unreadable balance is none";
    EXPECT_EQ(summary.planType, "pro") << "an empty plan names none";
    EXPECT_EQ(summary.planTS, noon);
}

TEST_F(CodexSummaryTest, BadReadingsTable) {
    // A fixed event time; the expected resets below are written relative to it.
    constexpr double T = 1700000000;
    struct Case {
        const char* desc;
        Json window;
        std::vector<Limit> expected;
    };
    // Each case pairs a primary window with the limits it should produce; an empty vector means
    // the window is dropped. Numeric text counts, while negative percents and NaN are rejected,
    // and values over 100 pass unchanged. A window without window_minutes keys as "lim" with
    // length 0. Millisecond resets are scaled to seconds, and an unreadable resets_at falls back
    // to resets_in_seconds.
    const Case cases[] = {
        {"used percent as text",
         {{"used_percent", "12.5"}, {"window_minutes", 300}},
         {Limit("5h", "5-hour", 12.5, 0, 18000)}},
        {"used percent as other text", {{"used_percent", "lots"}, {"window_minutes", 300}}, {}},
        {"a negative used percent is no reading", {{"used_percent", -5}, {"window_minutes", 300}}, {}},
        {"over a hundred, as reported",
         {{"used_percent", 130}, {"window_minutes", 300}},
         {Limit("5h", "5-hour", 130.0, 0, 18000)}},
        {"NaN as text", {{"used_percent", "NaN"}}, {}},
        {"resets_at in milliseconds",
         {{"used_percent", 1}, {"resets_at", (T + 60) * 1000}},
         {Limit("lim", "Limit", 1.0, T + 60, 0)}},
        {"resets_at as an internet date-time",
         {{"used_percent", 1}, {"resets_at", "2023-11-14T22:14:20Z"}},
         {Limit("lim", "Limit", 1.0, T + 60, 0)}},
        {"resets_at as other text falls back to the relative reset",
         {{"used_percent", 1}, {"resets_at", "soon"}, {"resets_in_seconds", 30}},
         {Limit("lim", "Limit", 1.0, T + 30, 0)}},
        {"an empty window", Json::object(), {}},
        {"a window that is no object", "full", {}},
    };
    for (const auto& c : cases) {
        // parseRateLimits takes the event object holding rate_limits, plus the event time that
        // relative resets are added to.
        EXPECT_EQ(CodexSummary::parseRateLimits({{"rate_limits", {{"primary", c.window}}}}, T), c.expected) << c.desc;
        // The same window in a log: nothing read from a bad one, nothing broken.
        CodexSummary summary;
        // The limit_id "codex" makes the reading the account's own, so summary.limits should match
        // the direct parse exactly.
        summary.apply(CodexLog::tokenCount(T, 10, {{"limit_id", "codex"}, {"primary", c.window}}), 0);
        EXPECT_EQ(summary.limits, c.expected) << c.desc << ", in a log";
        // A bad window must not stop the token total in the same event from being counted.
        EXPECT_EQ(summary.tokens, 10) << c.desc;
    }
}

TEST_F(CodexSummaryTest, ExportRoundTripKeepsTheOldMembersMeaning) {
    CodexSummary summary;
    summary.cwd = "/w/app";
    summary.tokens = 10;
    summary.limits = {Limit("5h", "5-hour", 12.0, noon + 600, 18000)};
    summary.limitsTS = noon;
    summary.last = noon + 5;
    // The bucket, credits and plan get timestamps that differ from limitsTS, so the shift below
    // shows each one moves on its own.
    summary.buckets = {
        {"codex_bengalfox", "GPT-5.1-Codex-Max", {Limit("5h", "5-hour", 80.0, noon + 700, 18000)}, noon - 5}};
    summary.credits = Account::Credits{true, false, 12.5};
    summary.creditsTS = noon - 1;
    summary.planType = "pro";
    summary.planTS = noon - 2;

    const Json json = summary.toJSON();
    EXPECT_EQ(CodexSummary::fromJSON(json), summary);
    // The account's windows stay in the top-level limits member, so readers that know nothing of
    // buckets still find them.
    EXPECT_EQ(json.at("limits").size(), 1u) << "the account's own windows where older readers look";
    EXPECT_EQ(json.at("limits").at(0).at("pct"), 12.0);
    EXPECT_EQ(json.at("limits_ts"), noon);

    // shifted adds the offset to every stored timestamp: noon - 5 becomes noon + 95, noon - 1
    // becomes noon + 99, and noon - 2 becomes noon + 98.
    const CodexSummary moved = summary.shifted(100);
    EXPECT_EQ(moved.limitsTS, noon + 100);
    EXPECT_EQ(moved.buckets.at(0).ts, noon + 95);
    EXPECT_EQ(moved.creditsTS, noon + 99);
    EXPECT_EQ(moved.planTS, noon + 98);

    // What an older writer sent reads as before: no buckets, no credits, no plan.
    Json old = json;
    // Dropping the newer members gives the shape an earlier writer produced; fromJSON must still
    // succeed and fill in defaults.
    for (const char* key : {"buckets", "credits", "credits_ts", "plan_type", "plan_ts"}) old.erase(key);
    const auto fromOld = CodexSummary::fromJSON(old);
    ASSERT_TRUE(fromOld);
    EXPECT_EQ(fromOld->limits, summary.limits);
    EXPECT_TRUE(fromOld->buckets.empty());
    EXPECT_FALSE(fromOld->credits);
    EXPECT_EQ(fromOld->planType, "");
}

TEST_F(CodexSummaryTest, ExportedBucketsAreReadLeniently) {
    Json json = CodexSummary{}.toJSON();
    // Stored limits carry key and label directly. With no window length or reset stored, both read
    // back as 0.
    const Json reading = Json::array({{{"key", "5h"}, {"label", "5-hour"}, {"pct", 5}}});
    // Each entry tests one rule of fromJSON. The id "codex" and an empty id are skipped as the
    // account's own, and an empty limits list is skipped. A non-string name becomes empty and an
    // unreadable ts becomes 0. A repeated id is kept once, and a non-object entry is ignored.
    Json buckets = Json::array({
        {{"id", "codex"}, {"limits", reading}},   // the account's own: not a bucket
        {{"id", ""}, {"limits", reading}},        // no id
        {{"id", "a"}, {"limits", Json::array()}}, // nothing to show
        {{"id", "b"}, {"name", 5}, {"limits", reading}, {"ts", "x"}},
        {{"id", "b"}, {"limits", reading}}, // once only
        {{"id", std::string(5000, 'z')}, {"limits", Json::array({reading[0], reading[0], reading[0]})}},
        "junk",
    });
    // Forty more valid buckets push the count past maxBuckets, so the result holds exactly
    // maxBuckets, with b and the long id first.
    for (int i = 0; i < 40; ++i) buckets.push_back({{"id", "m" + std::to_string(i)}, {"limits", reading}});
    json["buckets"] = buckets;
    // has_credits is the number 1 rather than a boolean and reads as false; the balance text "NaN"
    // gives no balance.
    json["credits"] = {{"has_credits", 1}, {"unlimited", true}, {"balance", "NaN"}};
    // A plan_type that is not a string reads as no plan.
    json["plan_type"] = Json::array();
    const auto summary = CodexSummary::fromJSON(json);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->buckets.size(), CodexSummary::maxBuckets);
    EXPECT_EQ(summary->buckets[0], (CodexSummary::Bucket{"b", "", {Limit("5h", "5-hour", 5.0, 0, 0)}, 0}));
    // The 5000-character id is cut to EventFields::maxNameLength characters.
    EXPECT_EQ(summary->buckets[1].id, std::string(EventFields::maxNameLength, 'z'));
    EXPECT_EQ(summary->buckets[1].limits.size(), 2u) << "no more windows than a reading has";
    EXPECT_EQ(summary->credits, (Account::Credits{false, true, std::nullopt}));
    EXPECT_EQ(summary->planType, "");
}

TEST_F(CodexSummaryTest, ApplyReadsOnlyTheEventsItKnows) {
    struct Case {
        const char* desc;
        std::vector<std::string> lines;
        CodexSummary expected;
    };
    // Each case runs its lines through apply and compares the whole summary against
    // designated-initializer defaults. Lines that are not JSON objects leave the summary empty,
    // and so do replies that merely mention token_count. A name spelled with an escape sequence
    // does too, because event names are matched in the raw text before any parsing.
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
        // The second argument is the time used when a line's timestamp is missing or unreadable,
        // as with "soon" in one case above.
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
    // total_tokens wins over the parts. Otherwise the total is input_tokens plus output_tokens,
    // 1200 + 300 = 1500, and a single part counts alone. cached_input_tokens alone, a null info or
    // a non-object usage give no total.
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
    // resets_in_seconds and reset_after_seconds are added to T, and the latter is truncated, so
    // 90.9 gives T + 90. A zero resets_at counts as absent, and a date-time string is converted to
    // epoch seconds.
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
            // flattened rewrites nested windows as prefixed members such as primary_used_percent.
            // Cases marked false are either already flat or depend on nested members winning.
            EXPECT_EQ(CodexSummary::parseRateLimits({{"rate_limits", CodexLog::flattened(c.rateLimits)}}, T),
                      c.expected)
                << c.desc << ", written flat";
        }
    }
    // With no rate_limits member at all, the parser returns no windows.
    EXPECT_TRUE(CodexSummary::parseRateLimits(Json::object(), T).empty()) << "no rate_limits";
}

TEST_F(CodexSummaryTest, WindowLabels) {
    struct Case {
        std::optional<double> minutes;
        std::string key;
        std::string label;
    };
    // Lengths near 300 and 10080 minutes map to "5h" and "Week": 270 and 330, and 9360 and 10800.
    // 90 minutes gives "2h" and 3600 gives "3d". Absent, zero and negative lengths fall back to
    // "lim" and "Limit".
    const Case cases[] = {
        {std::nullopt, "lim", "Limit"}, {0, "lim", "Limit"},      {-300, "lim", "Limit"},   {300, "5h", "5-hour"},
        {270, "5h", "5-hour"},          {330, "5h", "5-hour"},    {10080, "7d", "Week"},    {9360, "7d", "Week"},
        {10800, "7d", "Week"},          {1440, "24h", "24-hour"}, {2880, "2d", "2-day"},    {60, "1h", "1-hour"},
        {90, "2h", "2-hour"},           {3600, "3d", "3-day"},    {43200, "30d", "30-day"},
    };
    for (const auto& c : cases) {
        // Puts the input in the failure message, since these cases carry no description.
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
    // The cases place events at the start and end, next to each other, and between empty lines and
    // replies, including a reply that only mentions token_count. This exercises how applyLines
    // splits the block.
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
            // Lines are joined by single newlines with no trailing one, so applyLines must split
            // the block into exactly the lines the separate apply calls saw.
            block += (i == 0 ? "" : "\n") + c.lines[i];
        }
        CodexSummary together;
        together.applyLines(block, noon);
        EXPECT_EQ(together, each) << c.desc;
    }
}

} // namespace
} // namespace pellux
